/*
 * Checks the text form in both directions: exact output for known points, parsing followed by
 * formatting, and refusal of malformed input.
 */
#include "internal/base/timestamp.hpp"

#include <gtest/gtest.h>

namespace velmor::base {
namespace {

using namespace std::chrono;

SystemTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(Timestamp, FormatDropsTrailingZeros) {
  EXPECT_EQ(formatTimestamp(at(2026, 3, 1, 10, 15, 30, 500000000)), "2026-03-01T10:15:30.5Z");
  EXPECT_EQ(formatTimestamp(at(2026, 3, 1, 10, 15, 30, 0)), "2026-03-01T10:15:30Z");
  // A single nanosecond must keep its eight leading zeros; only trailing ones go.
  EXPECT_EQ(formatTimestamp(at(1999, 12, 31, 23, 59, 59, 1)), "1999-12-31T23:59:59.000000001Z");
  EXPECT_EQ(formatTimestamp(at(2024, 2, 29, 0, 0, 0, 120000)), "2024-02-29T00:00:00.00012Z");
}

TEST(Timestamp, ParseAcceptsOffsetsAndRoundTrips) {
  auto t = parseTimestamp("2026-03-01T12:15:30.5+02:00");
  ASSERT_TRUE(t);
  // The offset is applied and then forgotten: output is in UTC.
  EXPECT_EQ(formatTimestamp(*t), "2026-03-01T10:15:30.5Z");
  for (const char* s : {"2026-03-01T10:15:30Z", "2026-03-01T10:15:30.123456789Z"}) {
    auto p = parseTimestamp(s);
    ASSERT_TRUE(p) << s;
    EXPECT_EQ(formatTimestamp(*p), s);
  }
}

TEST(Timestamp, ParseRefusesMalformed) {
  // 30 February has well-formed digits and fails only the calendar check; "+0200" fails for its
  // missing colon, and the ten-digit fraction for its length.
  for (const char* s : {"", "2026-03-01", "2026-03-01 10:15:30Z", "2026-02-30T10:15:30Z",
                        "2026-03-01T24:00:00Z", "2026-03-01T10:15:30.Z", "2026-03-01T10:15:30.1234567890Z",
                        "2026-03-01T10:15:30", "2026-03-01T10:15:30+0200", "2026-03-01T10:15:30Zx"}) {
    EXPECT_FALSE(parseTimestamp(s)) << s;
  }
}

}  // namespace
}  // namespace velmor::base
