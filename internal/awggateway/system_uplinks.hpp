// System uplinks (named egress choices through the router's own routing)
// and the host routes to uplink endpoints. The Service operations that use
// these are declared in service.hpp.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/awggateway/gateway_state.hpp"
#include "internal/base/command_runner.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace velmor::awggateway {

// Egress values: "@system" alone is the router's own routes; with a name
// after the colon it is a system uplink.
inline constexpr std::string_view kSystemEgress = "@system";
inline constexpr std::string_view kSystemEgressPrefix = "@system:";
// The protocol number of every route the gateway installs.
inline constexpr std::string_view kGatewayRouteProtocol = "243";

// The reply of a system uplink preview or create.
struct SystemUplinkCreated {
  SystemUplink uplink;
  std::string egressInterface;  // "@system:<name>"

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("uplink", &SystemUplinkCreated::uplink),
                      field("egress_interface", &SystemUplinkCreated::egressInterface)};
  }
};

// "@system:<name>".
std::string systemUplinkEgress(std::string_view name);

// A system uplink name, given already trimmed: the interface name rule
// (1 to 15 of letters, digits, ".", "_", "-") and not "." or "..".
bool validSystemUplinkName(std::string_view name);

// The state's system uplinks, by name in byte order.
std::vector<SystemUplink> sortedSystemUplinks(const DiskState& state);

// The IPv4 address of an endpoint "host:port" ("[v6]:port" for IPv6), in
// dotted form; an IPv4-mapped IPv6 address counts as IPv4, host names are
// not resolved. "VPN_ENDPOINT_INVALID" when it does not split into host and
// port, "AWG_GATEWAY_UPLINK_ENDPOINT_IPV4_REQUIRED" when the host is not an
// IPv4 address.
[[nodiscard]] base::Result<std::string> endpointIPv4(std::string_view endpoint);

// Installs (enable) or removes the host route "<endpoint>/32 via <gateway>
// dev <device> protocol 243" in the main table.
// "AWG_GATEWAY_STATE_INVALID" before running anything when the endpoint or
// gateway is not an address or the device is blank;
// "AWG_GATEWAY_UPLINK_ROUTE_UNAVAILABLE" when the device does not exist;
// "AWG_GATEWAY_UPLINK_ROUTE_FAILED" when the route is refused. Removal
// ignores what `ip` says: an absent route is the wanted state.
[[nodiscard]] base::Status reconcileUplinkRoute(const base::Context& ctx, base::CommandRunner& runner, bool enable,
                                                std::string_view name, std::string_view transport,
                                                std::string_view endpoint, std::string_view gateway,
                                                std::string_view device);

}  // namespace velmor::awggateway
