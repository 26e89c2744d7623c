// The daemon's half of the web console's password recovery: once the web
// console has applied a pending recovery, the daemon (which may write /etc)
// switches the recovery setting off again.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace velmor::awggateway {

// Replaces the settings file at `path` with the single line
// "reset_password = false" (mode 0644), atomically: other lines are gone.
[[nodiscard]] base::Status consumePasswordRecovery(const std::string& path);

}  // namespace velmor::awggateway
