// Telling the service manager how the program is doing, as systemd's
// sd_notify does, without its library: one datagram to the socket that the
// manager named in NOTIFY_SOCKET when it started the program.
#pragma once

#include <string_view>

#include "internal/base/error.hpp"

namespace velmor::base {

// Sends `state` (for example "READY=1") to the Unix datagram socket named by
// `socketName`: a path, or an abstract name written with a leading "@". An
// empty name means that no manager asked: nothing is sent and that is no
// error. A name of another form, or one too long for a socket address, is
// refused; a failed send is the system's error.
[[nodiscard]] Status notifyServiceManager(std::string_view socketName, std::string_view state);

}  // namespace velmor::base
