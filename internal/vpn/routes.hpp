// The routes the manager installs for uplinks itself (every WireGuard-family
// file says "Table = off"): a host route to the endpoint through the router's
// own network, the allowed networks into the tunnel, and for a route-all
// uplink a default route at metric 5; all with protocol 242, and recorded
// in a route state file per uplink so that they are re-applied after a
// restart and removed exactly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/command_runner.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/vpn/record.hpp"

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

// The routes of every uplink: this class decides each `ip route` command
// the manager runs for them. The caller serialises the calls.
class UplinkRoutes {
 public:
  struct Options {
    std::shared_ptr<base::CommandRunner> runner;
    Resolver resolve;
    // Where the route state files live, one per uplink.
    std::string dir;
    // Every stored uplink record: a second route-all uplink is refused, and
    // an endpoint route shared with another uplink stays.
    std::function<base::Result<std::vector<Record>>()> records;
  };

  UplinkRoutes() = default;
  explicit UplinkRoutes(Options options) : options_(std::move(options)) {}

  // The preferred next hop and device of endpoint routes (trimmed): with
  // both set, an IPv4 endpoint route follows them without a lookup.
  void setPreference(std::string_view gateway, std::string_view device);
  const std::string& preferredGateway() const { return gateway_; }
  const std::string& preferredDevice() const { return device_; }

  // The uplink's route state file.
  std::string statePath(const Record& record) const;

  // Refuses a second route-all uplink ("VPN_DEFAULT_CONFLICT"), records
  // the prefixes and default families and installs the endpoint route. A
  // state file of another configuration is "VPN_ROUTE_STATE_MISMATCH"; one
  // of the same follows a changed underlying route.
  [[nodiscard]] base::Status prepareDefaultRoute(const base::Context& ctx, const Record& record);
  // Installs the recorded prefixes and default routes into the running
  // tunnel device ("VPN_ROUTE_CONFLICT", "VPN_DEFAULT_CONFLICT" when
  // someone else's route holds the place).
  [[nodiscard]] base::Status activateDefaultRoute(const base::Context& ctx, const Record& record);
  // Removes everything recorded for the uplink, verifies it gone, and
  // deletes the route state file; nothing to do without one.
  [[nodiscard]] base::Status removeDefaultRoute(const base::Context& ctx, const Record& record);
  // Whether another uplink's route state holds the same endpoint route.
  bool endpointRouteShared(const Record& record, const EndpointRoute& endpoint);

  // The underlying route for an endpoint host prefix: the preference, the
  // kernel's choice unless it leads into an uplink, or the router's default.
  [[nodiscard]] base::Result<EndpointRoute> selectEndpointRoute(const base::Context& ctx,
                                                                const std::vector<Record>& records,
                                                                const std::string& hostPrefix, bool allowConnected);
  bool endpointDirectlyConnected(const base::Context& ctx, const std::string& family, const std::string& address,
                                 const std::string& device);
  [[nodiscard]] base::Status installEndpointRoute(const base::Context& ctx, bool replace, const EndpointRoute& route);
  [[nodiscard]] base::Status deleteEndpointRoute(const base::Context& ctx, const EndpointRoute& route);
  // Moves the saved endpoint route to `fresh` and records it; the saved
  // one stays when anything fails.
  [[nodiscard]] base::Status replaceSavedEndpointRoute(const base::Context& ctx, const Record& record,
                                                       const RouteState& saved, const EndpointRoute& fresh);

  base::CommandRunner& runner() { return *options_.runner; }
  base::Result<std::vector<std::string>> resolve(const base::Context& ctx, const std::string& host) {
    return options_.resolve(ctx, host);
  }

 private:
  Options options_;
  std::string gateway_;
  std::string device_;
};

}  // namespace velmor::vpn
