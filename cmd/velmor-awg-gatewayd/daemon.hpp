// The daemon's entry: start-up, the control socket, serving and shut-down,
// and the -reload client.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/listener.hpp"

namespace velmor::gatewayd {

// Listens at `path`, owned by root and group `gid` with mode 0660. A stale
// socket is replaced; anything else at the path is left alone.
[[nodiscard]] base::Result<std::unique_ptr<base::Listener>> openSocket(const std::string& path, long long gid);

// Asks the daemon listening at `path` to reapply its configuration.
[[nodiscard]] base::Status requestReload(const std::string& path);

// The whole life of the process; `args` excludes the program name.
[[nodiscard]] base::Status run(int argc, char** argv);

}  // namespace velmor::gatewayd
