/*
 * Sends each log line either to an installed sink or, with a timestamp, to standard error. One
 * mutex guards both the choice of sink and its replacement.
 */
#include "internal/base/log.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace velmor::base {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

LogSink& sink() {
  static LogSink s;
  return s;
}

}  // namespace

// The sink runs with the mutex held, so it must not call logLine or setLogSink, which would lock
// the same non-recursive mutex again. Output to standard error happens after the lock is released.
void logLine(std::string_view line) {
  {
    std::lock_guard lock(sinkMutex());
    if (sink()) {
      sink()(line);
      return;
    }
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(stamp, n);
  out.append(line);
  out.push_back('\n');
  // One write per line, so that lines of concurrent tasks never interleave.
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) return;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

LogSink setLogSink(LogSink next) {
  std::lock_guard lock(sinkMutex());
  LogSink previous = std::move(sink());
  sink() = std::move(next);
  return previous;
}

}  // namespace velmor::base
