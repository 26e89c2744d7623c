// The routes the manager installs for uplinks itself (every WireGuard-family
// file says "Table = off"): a host route to the endpoint through the router's
// own network, the allowed networks into the tunnel, and for a route-all
// uplink a default route at metric 5; all with protocol 242, and recorded
// in a route state file per uplink so that they are re-applied after a
// restart and removed exactly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace velmor::vpn {

inline constexpr std::string_view kUplinkRouteProtocol = "242";
inline constexpr std::string_view kDefaultRouteMetric = "5";

struct EndpointRoute {
  std::string family;  // "-4" or "-6", used verbatim as ip's option
  std::string prefix;  // address/32 or address/128
  std::string gateway;  // empty: the endpoint is on a connected network
  std::string device;

  bool operator==(const EndpointRoute&) const = default;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("family", &EndpointRoute::family), field("prefix", &EndpointRoute::prefix),
                      field("gateway", &EndpointRoute::gateway, base::json::OmitEmpty),
                      field("device", &EndpointRoute::device)};
  }
};

struct TunnelRoute {
  std::string family;  // "-4" or "-6"
  std::string prefix;  // canonical network

  bool operator==(const TunnelRoute&) const = default;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("family", &TunnelRoute::family), field("prefix", &TunnelRoute::prefix)};
  }
};

// <state-root>/routes/<transport>--<name>.json
struct RouteState {
  int schema = 1;
  std::string name;
  std::string transport;
  EndpointRoute endpoint;
  std::vector<TunnelRoute> prefixes;
  // null in the file when there is none
  std::optional<std::vector<std::string>> defaultFamilies;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("schema", &RouteState::schema), field("name", &RouteState::name),
                      field("transport", &RouteState::transport), field("endpoint", &RouteState::endpoint),
                      field("prefixes", &RouteState::prefixes, base::json::OmitEmpty),
                      field("default_families", &RouteState::defaultFamilies)};
  }
};

// The allowed networks other than the default ones, canonical, each once,
// in order of first appearance; "VPN_ROUTE_FAILED" for one that does not
// parse.
[[nodiscard]] base::Result<std::vector<TunnelRoute>> managedPrefixes(const std::vector<std::string>& allowed);
// "-4" for an exact "0.0.0.0/0", "-6" for an exact "::/0", in order of
// first appearance, each once.
std::vector<std::string> defaultFamilies(const std::vector<std::string>& allowed);

// Turns an endpoint host into its addresses (an address literal into
// itself), in the resolver's order.
using Resolver = std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string& host)>;
// The system's resolver (getaddrinfo), both families.
Resolver systemResolver();

}  // namespace velmor::vpn
