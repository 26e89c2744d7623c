/*
 * Builds error texts from an operation, an optional path and the system's message, and carries the
 * errno through wrapping.
 */
#include "internal/base/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velmor::base {

Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)), err);
}

Error Error::fromErrno(std::string_view op, int err) {
  return Error(fmt::format("{}: {}", op, std::strerror(err)), err);
}

std::string Error::code() const {
  auto colon = text_.find(':');
  return colon == std::string::npos ? text_ : text_.substr(0, colon);
}

bool Error::isNotExist() const { return errno_ == ENOENT; }

// The prefix moves to the front, so code() now answers from it, while isNotExist() answers as
// before.
Error Error::wrap(std::string_view prefix) const {
  return Error(fmt::format("{}: {}", prefix, text_), errno_);
}

}  // namespace velmor::base
