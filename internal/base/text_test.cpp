#include "internal/base/text.hpp"

#include <gtest/gtest.h>

namespace velmor::base {
namespace {

TEST(Text, TrimSpaceKnowsUnicodeSpaces) {
  EXPECT_EQ(trimSpace("  a b \t\r\n"), "a b");
  EXPECT_EQ(trimSpace("\xC2\xA0" "x" "\xE2\x80\x83\xE3\x80\x80"), "x");
  EXPECT_EQ(trimSpace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero width space is not white space
  EXPECT_EQ(trimSpace(" \xC3\xA9 "), "\xC3\xA9");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("\xff "), "\xff");
}

TEST(Text, Utf8Validation) {
  for (const char* ok : {"", "ascii", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    EXPECT_TRUE(isValidUtf8(ok)) << ok;
  }
  for (const char* bad : {"\xff", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3",
                          "a\x80"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  }
}

TEST(Text, SplitJoinReplace) {
  EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(replaceAll("x, $D, $D", ", $D", ""), "x");
  EXPECT_EQ(toLower("AbC-9"), "abc-9");
  EXPECT_TRUE(allDigits("0123"));
  EXPECT_FALSE(allDigits(""));
  EXPECT_FALSE(allDigits("+1"));
}

}  // namespace
}  // namespace velmor::base
