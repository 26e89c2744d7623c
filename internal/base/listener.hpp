// A listening socket that both programs own the same way: closing it
// closes the descriptor and, for a Unix socket, removes its path.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.hpp"

namespace velmor::base {

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }

  // A Unix stream socket listening at `path` (which must not exist).
  [[nodiscard]] static Result<std::unique_ptr<Listener>> unix(const std::string& path);
  // An IPv4 TCP socket listening on "host:port" (an empty host means every
  // address); errors read "listen tcp4 <address>: <why>".
  [[nodiscard]] static Result<std::unique_ptr<Listener>> tcp4(const std::string& address);

 private:
  Listener(int fd, std::string unlinkPath) : fd_(fd), unlinkPath_(std::move(unlinkPath)) {}

  int fd_;
  std::string unlinkPath_;
};

}  // namespace velmor::base
