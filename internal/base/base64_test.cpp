/*
 * Checks encoding against fixed strings, decoding against accepted and refused ones, and finally
 * both together in a round trip.
 */
#include "internal/base/base64.hpp"

#include <gtest/gtest.h>

namespace velmor::base::base64 {
namespace {

TEST(Base64, EncodeBothAlphabets) {
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  // These bytes split into the sextets 62, 63, 62, 63, the two values on which the alphabets
  // differ.
  EXPECT_EQ(encode("\xfb\xff\xbf"), "+/+/");
  EXPECT_EQ(encode("\xfb\xff\xbf", Alphabet::Url), "-_-_");
  EXPECT_EQ(encode("fo", Alphabet::Url, Padding::Without), "Zm8");
}

TEST(Base64, DecodeIsStrictAboutAlphabetAndPadding) {
  EXPECT_EQ(decode("Zm8="), "fo");
  EXPECT_EQ(decode("+/+/"), "\xfb\xff\xbf");
  EXPECT_EQ(decode("-_-_", Alphabet::Url), "\xfb\xff\xbf");
  EXPECT_EQ(decode("Zm8", Alphabet::Url, Padding::Without), "fo");
  // "Z===" has a valid length, but only two '=' are stripped and the third fails the lookup.
  for (const char* bad : {"Zm8", "Zm8==", "Z===", "Zm=8", "-_-_", "Zm 8", "Zg=\n"}) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
  EXPECT_FALSE(decode("Zm8=", Alphabet::Url, Padding::Without));
  EXPECT_FALSE(decode("Z", Alphabet::Url, Padding::Without));
  EXPECT_FALSE(decode("+/+/", Alphabet::Url, Padding::Without));
  // 256 bytes leave a remainder of one, so the padded form ends in "==".
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (auto a : {Alphabet::Standard, Alphabet::Url}) {
    for (auto p : {Padding::With, Padding::Without}) EXPECT_EQ(decode(encode(all, a, p), a, p), all);
  }
}

}  // namespace
}  // namespace velmor::base::base64
