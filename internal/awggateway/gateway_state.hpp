// The gateway state file, <state-dir>/gateway.json: per server how its
// clients' traffic is routed and filtered, per uplink the host route to its
// endpoint, and the named system uplinks.
//
// Nothing is cached between requests: every change loads the whole file,
// changes its copy and writes the whole object back (Service::loadState,
// Service::writeState), under the Service mutex.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace velmor::awggateway {

inline constexpr int kStateSchema = 1;

// A named egress through the router's own routing tables.
struct SystemUplink {
  std::string name;

  bool operator==(const SystemUplink&) const = default;

  static constexpr auto jsonFields() { return std::tuple{base::json::field("name", &SystemUplink::name)}; }
};

// How one server's clients are routed and filtered.
struct ServerRoute {
  // Filled by the firewall for servers on a system egress; never stored.
  std::vector<std::string> systemBlockedNetworks = {};
  std::string serverName;  // equals its key in DiskState::routes, and the server's interface
  std::string transport;   // "amneziawg" or "amneziawgv3"
  std::string clientNetwork;
  // The administrator's choice, to which failover returns.
  std::string preferredEgressInterface;
  // The egress in use now: a tunnel interface, "@system" or "@system:<name>".
  std::string egressInterface;
  std::string accessMode;  // "client" or "corporate"
  std::vector<std::string> localNetworks = {};
  std::vector<std::string> pushRoutes = {};

  bool operator==(const ServerRoute&) const = default;

  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::OmitEmpty;
    return std::tuple{field("server_name", &ServerRoute::serverName),
                      field("transport", &ServerRoute::transport),
                      field("client_network", &ServerRoute::clientNetwork),
                      field("preferred_egress_interface", &ServerRoute::preferredEgressInterface, OmitEmpty),
                      field("egress_interface", &ServerRoute::egressInterface),
                      field("access_mode", &ServerRoute::accessMode),
                      field("local_networks", &ServerRoute::localNetworks, OmitEmpty),
                      field("push_routes", &ServerRoute::pushRoutes, OmitEmpty)};
  }
};

// The host route to one uplink's endpoint through the configured uplink
// device and next hop.
struct UplinkRoute {
  std::string name;
  std::string transport;
  std::string endpoint;  // dotted IPv4
  std::string gateway;
  std::string device;

  bool operator==(const UplinkRoute&) const = default;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("name", &UplinkRoute::name), field("transport", &UplinkRoute::transport),
                      field("endpoint", &UplinkRoute::endpoint), field("gateway", &UplinkRoute::gateway),
                      field("device", &UplinkRoute::device)};
  }
};

// The whole of gateway.json. A default-constructed one is the fresh state
// of a router where nothing has been written yet.
struct DiskState {
  std::map<std::string, SystemUplink> systemUplinks;
  int schema = kStateSchema;
  std::map<std::string, ServerRoute> routes;  // by server name
  // by "<transport>/<name>" of the uplink
  std::map<std::string, UplinkRoute> uplinkRoutes;

  bool operator==(const DiskState&) const = default;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("system_uplinks", &DiskState::systemUplinks, base::json::OmitEmpty),
                      field("schema", &DiskState::schema), field("routes", &DiskState::routes),
                      field("uplink_routes", &DiskState::uplinkRoutes)};
  }
};

// The key of an uplink in DiskState::uplinkRoutes.
std::string uplinkRouteKey(std::string_view transport, std::string_view name);

// Loads the state file at `path`. A missing file is the fresh state (and
// nothing is written). A file that cannot be trusted or read, is not JSON
// of this shape, has a schema other than 1 or no "routes" (absent or null)
// is "AWG_GATEWAY_STATE_INVALID". Absent maps come back empty; a route
// without a preferred egress gets its current one, in memory only.
[[nodiscard]] base::Result<DiskState> loadStateFile(const std::string& path);

// Replaces the state file at `path` atomically with `state` (compact JSON,
// mode 0600). A state larger than its reader takes is
// "AWG_GATEWAY_STATE_TOO_LARGE" and nothing is written; the trusted-file
// layer's other errors come back unchanged.
[[nodiscard]] base::Status writeStateFile(const std::string& path, const DiskState& state);

}  // namespace velmor::awggateway
