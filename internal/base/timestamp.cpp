/*
 * Converts between nanosecond UTC time points and their text form. Formatting splits a point into
 * a date and a time of day; parsing checks the fixed 19-character date and time first, then an
 * optional fraction, then the zone, which must end the text.
 */
#include "internal/base/timestamp.hpp"

#include <cctype>

#include <fmt/format.h>

namespace velmor::base {

using namespace std::chrono;

std::string formatTimestamp(SystemTime t) {
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: one
  // nanosecond before the epoch is 1969-12-31, 23:59:59.999999999.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  auto nanos = tod.subseconds().count();
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // 500000000 becomes "5". A nonzero value guarantees a digit to stop at.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  return out + "Z";
}

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<SystemTime> parseTimestamp(std::string_view s) {
  auto bad = [&] { return fail(fmt::format("invalid time stamp \"{}\"", s)); };
  int y, mo, d, h, mi, sec;
  // The size test must precede the direct indexing; it also makes s[19] readable below.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  size_t pos = 19;
  long long nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    // Pads to nine digits: ".5" gives 5 and eight zeros, 500000000 ns.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  int offsetMinutes = 0;
  if (pos + 1 == s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    offsetMinutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return bad();
  }
  SystemTime t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos};
  // Local time is ahead of UTC by the offset, so 12:15:30+02:00 loses 120 minutes and becomes
  // 10:15:30Z.
  return t - minutes{offsetMinutes};
}

}  // namespace velmor::base
