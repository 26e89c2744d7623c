// File-system helpers shared by both programs; errno is turned into an
// Error here, once.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace velmor::base {

// Creates `path` and its missing ancestors with `mode` (less the umask).
// Existing directories keep their mode; an existing non-directory fails.
[[nodiscard]] Status mkdirAll(const std::string& path, unsigned mode);

// The directory part of `path` ("." when there is none).
std::string dirName(const std::string& path);

// Writes all of `data` to `fd`, retrying short writes; errors name `path`.
[[nodiscard]] Status writeAll(int fd, std::string_view data, const std::string& path);
// The whole content of the file at `path`; a missing file's error answers
// isNotExist().
[[nodiscard]] Result<std::string> readFile(const std::string& path);

}  // namespace velmor::base
