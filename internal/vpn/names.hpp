// The name check of new tunnels. A name becomes a network interface, a
// systemd instance and an argument of `ip`, `awg` and `systemctl`, so a new
// uplink or server may take it only when it is nobody else's on the router:
// the manager decides that (names.cpp) and hands its check to the
// lifecycles.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace velmor::vpn {

// What a name is given for: a new uplink, a tunnel taken over as an
// uplink, or a new server.
enum class NewName { Uplink, AdoptedUplink, Server };

// Whether `name` may become a new tunnel of `transport`: the manager's name
// check, which looks at every record, provider file and interface.
using NameCheck = std::function<base::Status(const base::Context&, const std::string& name,
                                             std::string_view transport, NewName)>;

}  // namespace velmor::vpn
