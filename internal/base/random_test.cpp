#include "internal/base/random.hpp"

#include <gtest/gtest.h>

namespace velmor::base {
namespace {

TEST(RandomBytes, LengthsAndFreshness) {
  for (std::size_t n : {0u, 1u, 16u, 32u, 1000u}) {
    auto bytes = randomBytes(n);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(bytes->size(), n);
  }
  // Two draws of 32 bytes agree only if the source is broken.
  EXPECT_NE(*randomBytes(32), *randomBytes(32));
  EXPECT_NE(*randomBytes(32), std::string(32, '\0'));
}

}  // namespace
}  // namespace velmor::base
