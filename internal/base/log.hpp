// The daemon's few log lines: standard error, each line prefixed with the
// local date and time, for the service manager's journal to collect.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velmor::base {

// Writes "<YYYY/MM/DD HH:MM:SS> <line>\n" to standard error in one write.
void logLine(std::string_view line);

// Tests read what would have been logged: while a sink is set, lines go to
// it (without the time prefix) instead of standard error. Returns the
// previous sink; pass an empty function to restore standard error.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

}  // namespace velmor::base
