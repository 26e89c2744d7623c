// File-system helpers shared by both programs; errno is turned into an
// Error here, once.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace velmor::base {

// Owns a file descriptor and closes it when it leaves scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { close(); }
  int get() const { return fd_; }
  // Closes now, reporting the error that a deferred close would swallow.
  int close();

 private:
  int fd_;
};

// Creates `path` and its missing ancestors with `mode` (less the umask).
// Existing directories keep their mode; an existing non-directory fails.
[[nodiscard]] Status mkdirAll(const std::string& path, unsigned mode);

// The directory part of `path` ("." when there is none).
std::string dirName(const std::string& path);

// Writes all of `data` to `fd`, retrying short writes; errors name `path`.
[[nodiscard]] Status writeAll(int fd, std::string_view data, const std::string& path);
// Replaces the file at `path` by `data` with permission bits `mode`:
// written to path + ".tmp", flushed to disk, then renamed over `path`, so a
// reader (or a crash) sees the old or the new content whole. No temporary
// file stays behind after a failure.
[[nodiscard]] Status replaceFile(const std::string& path, std::string_view data, unsigned mode);
// The whole content of the file at `path`; a missing file's error answers
// isNotExist().
[[nodiscard]] Result<std::string> readFile(const std::string& path);

}  // namespace velmor::base
