// Per-server policy routing: a routing table and a source rule numbered
// from the server's name, holding a default route through the egress, a
// fail-closed unreachable default behind it and throw routes for the
// corporate networks; all with route protocol 243.
#pragma once

#include <string>
#include <string_view>

#include "internal/awggateway/gateway_state.hpp"
#include "internal/base/command_runner.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace velmor::awggateway {

inline constexpr std::string_view kRouteProtocol = "243";

// 20000 + (first two bytes of SHA-256(name), big-endian) % 10000: the table
// number and the rule priority of the server.
int routePriority(std::string_view name);

// The IPv4 network of a CIDR text, host bits cleared (10.70.0.1/24 ->
// 10.70.0.0/24); "VPN_SERVER_NETWORK_INVALID" otherwise.
[[nodiscard]] base::Result<std::string> networkPrefix(std::string_view text);

// "@system" or "@system:<name>": the router's own routing, no table.
bool systemEgress(std::string_view egress);

// Removes the server's rule and table contents, then (when enabling on an
// interface egress) installs them afresh.
[[nodiscard]] base::Status reconcileRoute(const base::Context& ctx, base::CommandRunner& runner, bool enable,
                                          const ServerRoute& route);

// Corrects only what differs from the wanted setup of an enabled server;
// runs no command and logs nothing when it is all in place.
[[nodiscard]] base::Status repairRoute(const base::Context& ctx, base::CommandRunner& runner,
                                       const ServerRoute& route);

}  // namespace velmor::awggateway
