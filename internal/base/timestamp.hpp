// Time stamps as records and replies write them: UTC, RFC 3339, up to nine
// fraction digits with trailing zeros dropped, and "Z"
// (2026-03-01T10:15:30.5Z).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace velmor::base {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

std::string formatTimestamp(SystemTime t);
// Accepts any RFC 3339 time ("Z" or a numeric offset, any fraction length up
// to nine digits) and returns it as a point in time.
Result<SystemTime> parseTimestamp(std::string_view text);

}  // namespace velmor::base
