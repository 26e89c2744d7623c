/*
 * Checks that the fake runner answers by script and keeps its calls in order.
 */
#include "internal/testing/fake_runner.hpp"

#include <gtest/gtest.h>

namespace velmor::testing {
namespace {

using base::CommandOutput;
using base::Context;
using base::Error;

TEST(FakeRunner, RecordsCallsAndAnswersFromScript) {
  // Only ip succeeds. The failing nft call must be recorded like the other, hence two calls below.
  FakeRunner fake([](const FakeRunner::Call& call) {
    if (call.program == "ip") return CommandOutput{"[]", std::nullopt};
    return CommandOutput{"", Error("exit status 1")};
  });
  EXPECT_EQ(fake.Run(Context::background(), "ip", {"-j", "rule"}).output, "[]");
  EXPECT_FALSE(fake.Run(Context::background(), "nft", {"-f", "-"}).ok());
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].line(), "ip -j rule");
  EXPECT_EQ(calls[1].line(), "nft -f -");
}

}  // namespace
}  // namespace velmor::testing
