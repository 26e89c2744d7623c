/*
 * Keeps the named system uplinks in the gateway's state and builds and installs the host routes
 * that lead to tunnel endpoints. A system uplink is a stored name that servers select through a
 * prefixed egress string, so the code that builds this string and the code that takes it apart
 * must agree on the prefix. For tunnels, an endpoint text is reduced to a plain IPv4 address,
 * joined with the router's gateway and device into a record, and later turned into ip commands.
 * Changes to the state load it, check it and write it back whole, so a refused change writes
 * nothing.
 */
#include "internal/awggateway/system_uplinks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/awggateway/service.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/base/text.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::awggateway {

using base::fail;

// The name "backup" becomes the prefix followed by "backup". validateSystemEgress cuts the same
// prefix off to find the name again, and deletion compares whole strings built here.
std::string systemUplinkEgress(std::string_view name) { return fmt::format("{}{}", kSystemEgressPrefix, name); }

// Surrounding spaces are refused, not removed; a caller that wants to tolerate them trims first,
// as SystemUplinkCreate does.
bool validSystemUplinkName(std::string_view name) {
  // "." and ".." are refused on this rule's own account, whatever the
  // interface name rule lets through: a name must never be a path step.
  return base::trimSpace(name) == name && vpn::validName(name) && name != "." && name != "..";
}

std::vector<SystemUplink> sortedSystemUplinks(const DiskState& state) {
  // The map is ordered by its keys in byte order; an entry's stored name
  // may differ from its key in a hand-edited file, so sort by what is shown.
  std::vector<SystemUplink> out;
  out.reserve(state.systemUplinks.size());
  for (const auto& [key, uplink] : state.systemUplinks) out.push_back(uplink);
  std::sort(out.begin(), out.end(),
            [](const SystemUplink& a, const SystemUplink& b) { return a.name < b.name; });
  return out;
}

// Takes "host:port" and returns the bare address without the port. No name lookup is made, so a
// host name is refused just like a real IPv6 address.
base::Result<std::string> endpointIPv4(std::string_view endpoint) {
  auto hostPort = base::splitHostPort(base::trimSpace(endpoint));
  if (!hostPort) return fail(hostPort.error().wrap("VPN_ENDPOINT_INVALID"));
  std::string_view host = hostPort->host;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  auto addr = base::IPAddr::parse(host);
  // unmap() turns an IPv4 address written in IPv6-mapped form back into plain IPv4, so that form
  // is accepted and returned in dotted notation.
  if (!addr || !addr->unmap().is4()) {
    return fail(fmt::format("AWG_GATEWAY_UPLINK_ENDPOINT_IPV4_REQUIRED: {}", host));
  }
  return addr->unmap().toString();
}

namespace {

// Dereferences out.error, so call it only for a command that did not succeed.
base::Error commandError(std::string_view code, const base::CommandOutput& out) {
  return base::Error(fmt::format("{}: {}: {}", code, out.error->text(), base::trimSpace(out.output)));
}

}  // namespace

// Installs or removes the route that carries a tunnel's own packets to its endpoint through the
// given gateway and device. The parameters are checked in both directions, so even a removal fails
// on a damaged record; past that check a removal always succeeds.
base::Status reconcileUplinkRoute(const base::Context& ctx, base::CommandRunner& runner, bool enable,
                                  std::string_view name, std::string_view transport, std::string_view endpoint,
                                  std::string_view gateway, std::string_view device) {
  if (!base::IPAddr::parse(endpoint) || !base::IPAddr::parse(gateway) || base::trimSpace(device).empty()) {
    return fail(fmt::format("AWG_GATEWAY_STATE_INVALID: uplink route of {}/{}", transport, name));
  }
  // A /32 covers the endpoint alone; other destinations keep the routes they have.
  const std::string destination = fmt::format("{}/32", endpoint);
  // Removal and replacement use the same full description. On removal the gateway, device and
  // protocol narrow the match, so a route to the same endpoint with another next hop or protocol
  // stays.
  const std::vector<std::string> route = {destination,      "via",       std::string(gateway), "dev",
                                          std::string(device), "protocol", std::string(kGatewayRouteProtocol)};
  auto ip = [&](std::vector<std::string> args) {
    args.insert(args.end(), route.begin(), route.end());
    return runner.Run(ctx, "ip", args);
  };
  if (!enable) {
    // Already gone is what removal wants; anything else would only be
    // reported to a caller that is undoing something itself.
    (void)ip({"-4", "route", "del"});
    return {};
  }
  // Asked first so that a missing device gets its own error code, apart from a route the kernel
  // refused.
  auto link = runner.Run(ctx, "ip", {"link", "show", "dev", std::string(device)});
  if (!link.ok()) return fail(commandError("AWG_GATEWAY_UPLINK_ROUTE_UNAVAILABLE", link));
  // "replace" adds the route or overwrites the existing one, so repeating the call is harmless
  // where "add" would fail on the second run.
  auto replaced = ip({"-4", "route", "replace"});
  if (!replaced.ok()) return fail(commandError("AWG_GATEWAY_UPLINK_ROUTE_FAILED", replaced));
  return {};
}

// --- Service operations ------------------------------------------------

base::Result<SystemUplinkCreated> Service::SystemUplinkCreate(std::string_view rawName, bool store) {
  const std::string name(base::trimSpace(rawName));
  if (!validSystemUplinkName(name)) return fail("VPN_INVALID_NAME");
  VELMOR_ASSIGN_OR_RETURN(DiskState state, loadState());
  if (state.systemUplinks.contains(name)) return fail("AWG_SYSTEM_UPLINK_EXISTS");
  SystemUplink uplink{.name = name};
  // With store false the same checks have run and the reply looks the same, but nothing is
  // written: this is the preview.
  if (store) {
    state.systemUplinks[name] = uplink;
    VELMOR_TRY(writeState(state));
  }
  return SystemUplinkCreated{.uplink = uplink, .egressInterface = systemUplinkEgress(name)};
}

// Refuses while any server's route names this uplink, since that server would be left with an
// egress that no longer exists. The error carries the first such server in name order.
base::Status Service::SystemUplinkDelete(std::string_view name) {
  VELMOR_ASSIGN_OR_RETURN(DiskState state, loadState());
  auto it = state.systemUplinks.find(std::string(name));
  if (it == state.systemUplinks.end()) return fail("AWG_SYSTEM_UPLINK_NOT_FOUND");
  // The preferred egress counts too: failover may have moved the server
  // away for now, but it returns there.
  const std::string egress = systemUplinkEgress(name);
  for (const auto& [server, route] : state.routes) {
    if (route.egressInterface == egress || route.preferredEgressInterface == egress) {
      return fail(fmt::format("AWG_SYSTEM_UPLINK_IN_USE: {}", server));
    }
  }
  state.systemUplinks.erase(it);
  return writeState(state);
}

// An egress without the prefix passes unexamined, because it is not a system uplink;
// checkServerInput tests it against the tunnels afterwards.
base::Status Service::validateSystemEgress(std::string_view egress) const {
  if (!egress.starts_with(kSystemEgressPrefix)) return {};
  VELMOR_ASSIGN_OR_RETURN(DiskState state, loadState());
  std::string name(egress.substr(kSystemEgressPrefix.size()));
  // The prefix with nothing after it is refused as well as a name that is not stored.
  if (name.empty() || !state.systemUplinks.contains(name)) return fail("AWG_GATEWAY_EGRESS_INVALID");
  return {};
}

// Only builds the record; storing it or installing the route is left to the caller. The router's
// gateway and device are copied in, so the record keeps the values of the moment it was made.
base::Result<UplinkRoute> Service::makeUplinkRoute(std::string_view name, std::string_view transport,
                                                   std::string_view endpoint) const {
  auto gateway = base::IPAddr::parse(uplinkGateway_);
  // The gateway has to be IPv4 because the route to the endpoint is an IPv4 route.
  if (uplinkDevice_.empty() || !gateway || !gateway->is4()) {
    return fail("AWG_GATEWAY_UPLINK_ROUTE_UNAVAILABLE");
  }
  VELMOR_ASSIGN_OR_RETURN(std::string address, endpointIPv4(endpoint));
  return UplinkRoute{.name = std::string(name),
                     .transport = std::string(transport),
                     .endpoint = std::move(address),
                     .gateway = uplinkGateway_,
                     .device = uplinkDevice_};
}

}  // namespace velmor::awggateway
