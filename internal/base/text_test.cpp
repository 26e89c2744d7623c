/*
 * Pins down the edge cases of the text helpers: Unicode white space, malformed UTF-8, leading
 * zeros and characters that may end a line. Inputs are spelled as byte escapes so that the exact
 * encoding under test is visible.
 */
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
  // The invalid byte stops the trimming from either side, but the blank after it still goes.
  EXPECT_EQ(trimSpace("\xff "), "\xff");
}

TEST(Text, Utf8Validation) {
  for (const char* ok : {"", "ascii", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    EXPECT_TRUE(isValidUtf8(ok)) << ok;
  }
  // In order: a byte that never occurs in UTF-8, overlong forms of two and three bytes, the
  // surrogate U+D800, the value 0x110000, a cut-off sequence and a stray continuation byte.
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

TEST(Text, Uint16AllowsAnyLeadingZeros) {
  // "0065536" passes the length check once its zeros are stripped and fails on its value; "123456"
  // already fails on its length.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"0", 0},         {"65535", 65535}, {"00051820", 51820}, {"0000000000000000000025", 25},
      {"000000", 0},    {"65536", {}},    {"0065536", {}},     {"123456", {}},
      {"", {}},         {"+1", {}},       {"1 ", {}},          {"\xd9\xa1", {}},  // an Arabic-Indic one
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseUint16(text), want) << text;
}

// Whatever some reader of a file or command line takes for a line end, or
// for no text at all.
TEST(Text, ControlsAndSeparators) {
  for (const char* clean : {"", "vpn.example:51820", "caf\xc3\xa9", "\xe2\x80\x8b", "\xc2\xa0"}) {
    EXPECT_FALSE(hasControl(clean)) << clean;
  }
  for (const char* bad : {"a\nb", "a\tb", "\x7f", "a\x1b[", "\xc2\x85", "\xc2\x9f", "\xe2\x80\xa8", "\xe2\x80\xa9",
                          "\xff", "\xc3"}) {
    EXPECT_TRUE(hasControl(bad)) << bad;
  }
  // The length is given because a plain literal would end at the NUL.
  EXPECT_TRUE(hasControl(std::string("a\0b", 3)));
  EXPECT_FALSE(hasControl("a\tb\r\n", "\t\r\n"));
  EXPECT_TRUE(hasControl("a\tb\v", "\t\r\n"));
}

TEST(Text, RemoveSpaceKnowsUnicodeSpaces) {
  // The literal is split before "e" because a hex escape takes in every hex digit that follows it.
  EXPECT_EQ(removeSpace(" a\tb\r\nc\xc2\xa0" "d\xe2\x80\x83" "e\xe3\x80\x80" "f\xc2\x85g\xe2\x80\xa8h "), "abcdefgh");
  EXPECT_EQ(removeSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx") << "zero width space is not white space";
  EXPECT_EQ(removeSpace("\xff \xc3"), "\xff\xc3") << "what is not UTF-8 stays as it was";
}

}  // namespace
}  // namespace velmor::base
