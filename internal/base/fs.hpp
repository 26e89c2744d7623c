// File-system helpers shared by both programs; errno is turned into an
// Error here, once.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace velmor::base {

// Creates `path` and its missing ancestors with `mode` (less the umask).
// Existing directories keep their mode; an existing non-directory fails.
[[nodiscard]] Status mkdirAll(const std::string& path, unsigned mode);

// The directory part of `path` ("." when there is none).
std::string dirName(const std::string& path);

}  // namespace velmor::base
