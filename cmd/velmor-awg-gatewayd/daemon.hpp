// The daemon's entry: start-up, the control socket, serving and shut-down,
// and the -reload client.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace velmor::gatewayd {

// A listening Unix socket; closing it removes its path.
class Listener {
 public:
  Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

// Listens at `path`, owned by root and group `gid` with mode 0660. A stale
// socket is replaced; anything else at the path is left alone.
[[nodiscard]] base::Result<std::unique_ptr<Listener>> openSocket(const std::string& path, long long gid);

// Asks the daemon listening at `path` to reapply its configuration.
[[nodiscard]] base::Status requestReload(const std::string& path);

// The whole life of the process; `args` excludes the program name.
[[nodiscard]] base::Status run(int argc, char** argv);

}  // namespace velmor::gatewayd
