// The gateway's checks of a server input: what its clients may reach
// (access mode and push routes), through which egress, and that its
// networks and listen address fit the router's interfaces.
#include <algorithm>
#include <set>

#include "internal/awggateway/firewall.hpp"
#include "internal/awggateway/routing.hpp"
#include "internal/awggateway/servers.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/base/text.hpp"

namespace velmor::awggateway {

using base::fail;

namespace {

// Spelled the way networkPrefix writes it, so that canonical routes can be compared with it as
// text.
constexpr std::string_view kDefaultRoute = "0.0.0.0/0";

// The canonical IPv4 network of a CIDR text.
std::optional<base::IPPrefix> ipv4Prefix(std::string_view text) {
  // Going through networkPrefix first clears the host bits and turns a mapped IPv6 network into
  // its IPv4 form before parsing.
  auto canonical = networkPrefix(text);
  if (!canonical) return std::nullopt;
  auto p = base::IPPrefix::parse(*canonical);
  if (!p) return std::nullopt;
  return *p;
}

bool overlap(const base::IPPrefix& a, const base::IPPrefix& b) {
  return a.contains(b.addr()) || b.contains(a.addr());
}

// Client mode, also the meaning of an empty mode, overwrites whatever routes and destinations came
// in. Corporate mode keeps its push routes in canonical form and derives internet access and
// destinations from them.
base::Status applyAccessMode(GatewayServerInput& in) {
  if (in.accessMode.empty() || in.accessMode == "client") {
    in.accessMode = "client";
    in.pushRoutes = {std::string(kDefaultRoute)};
    in.accessDestinations.clear();
    in.internetAccess = true;
    return {};
  }
  if (in.accessMode != "corporate") return fail("AWG_GATEWAY_ACCESS_MODE_INVALID");
  if (in.pushRoutes.empty()) in.pushRoutes = {std::string(kDefaultRoute)};
  if (in.pushRoutes.size() > kMaxPushRoutes) return fail("AWG_GATEWAY_PUSH_ROUTE_INVALID");
  std::vector<std::string> canonical;
  std::set<std::string> seen;
  for (const auto& r : in.pushRoutes) {
    auto c = networkPrefix(r);
    if (!c || !seen.insert(*c).second) return fail("AWG_GATEWAY_PUSH_ROUTE_INVALID");
    canonical.push_back(*c);
  }
  in.pushRoutes = std::move(canonical);
  in.internetAccess = std::ranges::find(in.pushRoutes, kDefaultRoute) != in.pushRoutes.end();
  // A default route among the push routes gives internet access, and the destinations become the
  // fixed corporate networks. Without one, the push routes themselves are the destinations.
  in.accessDestinations = in.internetAccess ? kCorporateNetworks : in.pushRoutes;
  return {};
}

base::Status checkNetworks(const std::map<std::string, Interface>& inventory, GatewayServerInput& in) {
  auto client = ipv4Prefix(in.clientNetwork);
  if (!client) return fail("VPN_SERVER_NETWORK_INVALID");
  for (const auto& [name, iface] : inventory) {
    // A server's own interface carries its own network.
    if (!in.currentName.empty() && name == in.currentName) continue;
    for (const auto& address : iface.addresses) {
      auto theirs = ipv4Prefix(address);
      // Addresses that have no IPv4 form, such as plain IPv6 ones, give no network and are passed
      // over.
      if (theirs && overlap(*client, *theirs)) return fail("VPN_SERVER_NETWORK_OVERLAP");
    }
  }
  return {};
}

// An empty or wildcard address listens everywhere and ties the server to no WAN interface. Any
// other must equal, as text, an address the router holds, and the interface carrying it becomes
// the single WAN interface.
base::Status checkListenAddress(const std::map<std::string, Interface>& inventory, GatewayServerInput& in) {
  if (in.listenAddress.empty() || in.listenAddress == "0.0.0.0") {
    in.listenAddress = "0.0.0.0";
    in.wanInterfaces.clear();
    return {};
  }
  for (const auto& [name, iface] : inventory) {
    for (const auto& address : iface.addresses) {
      std::string_view host = address;
      host = host.substr(0, host.find('/'));
      auto ip = base::IPAddr::parse(host);
      if (ip && ip->toString() == in.listenAddress) {
        in.wanInterfaces = {name};
        return {};
      }
    }
  }
  return fail("VPN_SERVER_LISTEN_INVALID");
}

}  // namespace

base::Status normalizeServerInput(const std::map<std::string, Interface>& inventory, GatewayServerInput& input) {
  // The checks below rewrite fields as they go, so they work on a copy that replaces the input
  // once all have passed. Trimming and lowering come first because the comparisons that follow are
  // exact.
  GatewayServerInput in = input;
  in.transport = base::toLower(base::trimSpace(in.transport));
  in.egressInterface = std::string(base::trimSpace(in.egressInterface));
  in.accessMode = base::toLower(base::trimSpace(in.accessMode));
  if (in.transport != "amneziawg" && in.transport != "amneziawgv3") {
    return fail("AWG_GATEWAY_SERVER_PROTOCOL_INVALID");
  }
  VELMOR_TRY(applyAccessMode(in));
  // The system egress names no interface, so there is nothing to look up. Any other egress must be
  // in the inventory, up and a tunnel.
  if (!systemEgress(in.egressInterface)) {
    auto it = inventory.find(in.egressInterface);
    if (it == inventory.end() || !it->second.up || !it->second.tunnel) return fail("AWG_GATEWAY_EGRESS_INVALID");
  }
  VELMOR_TRY(checkNetworks(inventory, in));
  VELMOR_TRY(checkListenAddress(inventory, in));
  input = std::move(in);
  return {};
}

}  // namespace velmor::awggateway
