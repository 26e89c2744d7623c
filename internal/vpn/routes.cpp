// Endpoint and default routes of uplinks. Every route carries protocol 242
// so that the system can tell its own routes from the router's; what was
// installed is kept in a route state file per uplink, which is written
// before the endpoint route goes in and removed only once every recorded
// route is verified gone, so that an interrupted removal can be retried.
#include "internal/vpn/routes.hpp"

#include <algorithm>
#include <set>

#include "internal/base/netaddr.hpp"
#include "internal/base/text.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/vpn/input.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn {

using base::Context;
using base::fail;
using base::Result;
using base::Status;

namespace {

constexpr const char* kRouteFailed = "VPN_ROUTE_FAILED";
const std::string kProto(kUplinkRouteProtocol);
const std::string kMetric(kDefaultRouteMetric);

// One entry of `ip -j route get/show`. ip leaves out what a route lacks
// (and what the listing filtered on), so absent fields stay empty.
struct IpRoute {
  std::string dst;
  std::string gateway;
  std::string dev;
  // A number as text from iproute2, but a plain number from other builds.
  base::json::Value protocol;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("dst", &IpRoute::dst), field("gateway", &IpRoute::gateway),
                      field("dev", &IpRoute::dev), field("protocol", &IpRoute::protocol)};
  }

  std::string protocolText() const {
    if (protocol.is_string()) return std::string(protocol.get_string());
    if (protocol.is_int64()) return std::to_string(protocol.get_int64());
    if (protocol.is_uint64()) return std::to_string(protocol.get_uint64());
    return "";
  }
  bool ours() const { return protocolText() == kProto; }
};

std::optional<std::vector<IpRoute>> decodeRoutes(const std::string& output) {
  std::vector<IpRoute> routes;
  if (!base::json::decode(output, routes, base::json::Mode::Lenient)) return std::nullopt;
  return routes;
}

base::CommandOutput ip(UplinkRoutes& m, const Context& ctx, std::vector<std::string> args) {
  return m.runner().Run(ctx, "ip", std::move(args));
}

// What a route listing found: nothing ("[]"), something, or it failed.
enum class Listing { Failed, Empty, Found };

Listing list(UplinkRoutes& m, const Context& ctx, std::vector<std::string> args) {
  auto out = ip(m, ctx, std::move(args));
  if (!out.ok()) return Listing::Failed;
  return base::trimSpace(out.output) == "[]" ? Listing::Empty : Listing::Found;
}

bool validFamily(const std::string& family) { return family == "-4" || family == "-6"; }

// The family and text ip is given for an allowed network. An IPv4-mapped
// network is written as the IPv4 network it stands for: ip -4 refuses the
// mapped notation, so the route could never be installed otherwise.
TunnelRoute canonicalRoute(const base::IPPrefix& parsed) {
  base::IPPrefix net = parsed.masked();
  if (net.addr().is4In6() && net.bits() >= 96)
    net = base::IPPrefix(net.addr().unmap(), net.bits() - 96);
  return TunnelRoute{net.addr().is4() ? "-4" : "-6", net.toString()};
}

// "address/32" for IPv4 (mapped addresses included), "address/128" else.
std::string hostPrefix(const base::IPAddr& address) {
  base::IPAddr a = address.unmap();
  return a.toString() + (a.is4() ? "/32" : "/128");
}

// Whether a saved endpoint route still fits the configuration: an address
// literal must be the saved address (routes prepared for another endpoint
// were left by an update cut short); a host name is not resolved again.
bool sameEndpointAddress(const std::string& endpoint, const std::string& savedPrefix) {
  auto hp = base::splitHostPort(base::trimSpace(endpoint));
  if (!hp) return true;
  std::string host = hp->host;
  std::erase(host, '[');
  std::erase(host, ']');
  auto addr = base::IPAddr::parse(host);
  return !addr || hostPrefix(*addr) == savedPrefix;
}

bool isTunnel(const std::set<std::string>& tunnels, const std::string& dev) {
  return tunnels.count(dev) > 0;
}

std::set<std::string> uplinkNames(const std::vector<Record>& records) {
  std::set<std::string> names;
  for (const auto& r : records) names.insert(r.name);
  return names;
}

// Whether another enabled uplink already carries the default route.
bool anotherRouteAll(const std::vector<Record>& records, const Record& record) {
  return std::any_of(records.begin(), records.end(), [&](const Record& r) {
    return (r.name != record.name || r.transport != record.transport) && r.enabled &&
           r.routeAllTraffic;
  });
}

// The families that get a default route into the tunnel.
Result<std::vector<std::string>> routeFamilies(const Record& record,
                                               const std::vector<std::string>& allowed) {
  if (!record.routeAllTraffic) return std::vector<std::string>{};
  std::vector<std::string> families;
  if (record.transport == "openvpn" || record.transport == "pptp" || record.transport == "l2tp") {
    families = {"-4"};
  } else {
    families = defaultFamilies(allowed);
  }
  if (families.empty()) return fail("VPN_ROUTE_ALL_UNSUPPORTED");
  return families;
}

// A state file's words end up as ip arguments ("-4" as an option among
// them), so only the shapes this file writes are used.
bool usableState(const RouteState& st) {
  auto prefixOk = [](const std::string& family, const std::string& prefix) {
    auto p = base::IPPrefix::parse(prefix);
    return validFamily(family) && p && p->addr().is4() == (family == "-4");
  };
  const EndpointRoute& e = st.endpoint;
  if (!prefixOk(e.family, e.prefix) || e.device.empty() ||
      (!e.gateway.empty() && !base::IPAddr::parse(e.gateway))) {
    return false;
  }
  for (const auto& p : st.prefixes) {
    if (!prefixOk(p.family, p.prefix)) return false;
  }
  const auto families = st.defaultFamilies.value_or(std::vector<std::string>{});
  return std::all_of(families.begin(), families.end(), validFamily);
}

// Reads the route state file; a missing schema counts as a wrong one.
Status readState(const std::string& path, RouteState& out) {
  out.schema = 0;
  return statefile::Read(path, out);
}

std::vector<std::string> endpointArgs(const char* verb, const EndpointRoute& route) {
  std::vector<std::string> args{route.family, "route", verb, route.prefix};
  if (!route.gateway.empty()) {
    args.push_back("via");
    args.push_back(route.gateway);
  }
  for (const auto& w : {std::string("dev"), route.device, std::string("proto"), kProto})
    args.push_back(w);
  return args;
}

}  // namespace

// ------------------------------------------------------------ prefixes --

Result<std::vector<TunnelRoute>> managedPrefixes(const std::vector<std::string>& allowed) {
  std::vector<TunnelRoute> out;
  for (const auto& entry : allowed) {
    auto parsed = base::IPPrefix::parse(base::trimSpace(entry));
    if (!parsed) return fail(kRouteFailed);
    TunnelRoute route = canonicalRoute(*parsed);
    // The default networks become default routes at their own metric,
    // never a metric-0 route that would silently take the router's place.
    if (route.prefix == "0.0.0.0/0" || route.prefix == "::/0") continue;
    if (std::find(out.begin(), out.end(), route) == out.end()) out.push_back(std::move(route));
  }
  return out;
}

std::vector<std::string> defaultFamilies(const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  for (const auto& entry : allowed) {
    auto trimmed = base::trimSpace(entry);
    std::string family = trimmed == "0.0.0.0/0" ? "-4" : trimmed == "::/0" ? "-6" : "";
    if (!family.empty() && std::find(out.begin(), out.end(), family) == out.end())
      out.push_back(family);
  }
  return out;
}

// ------------------------------------------------------ endpoint route --

namespace {

// IPv4 lookups never say which protocol installed the route they found.
// When our own host route to the endpoint leads through the same device, it
// is the one found: taking its next hop would keep a stale one forever, so
// it counts as ours.
bool ownHostRoute(UplinkRoutes& m, const Context& ctx, const EndpointRoute& route, const std::string& dev) {
  auto out = ip(m, ctx, {"-j", route.family, "route", "show", "exact", route.prefix, "proto", kProto});
  if (!out.ok()) return false;
  auto found = decodeRoutes(out.output);
  if (!found) return false;
  for (const auto& r : *found) {
    if (r.dev.empty() || r.dev == dev) return true;
  }
  return false;
}

// The route the kernel picks for the endpoint, unless it leads into a
// managed tunnel; a route of ours only when the endpoint sits on the
// device's own network (a reapply of a directly connected endpoint).
std::optional<EndpointRoute> routeGet(UplinkRoutes& m, const Context& ctx,
                                      const std::set<std::string>& tunnels, EndpointRoute route,
                                      const std::string& address, bool allowConnected) {
  auto out = ip(m, ctx, {"-j", route.family, "route", "get", address});
  if (!out.ok()) return std::nullopt;
  auto found = decodeRoutes(out.output);
  if (!found || found->size() != 1) return std::nullopt;
  const IpRoute& r = found->front();
  if (r.dev.empty() || isTunnel(tunnels, r.dev)) return std::nullopt;
  if (!r.ours() && !(r.protocol.is_null() && ownHostRoute(m, ctx, route, r.dev))) {
    route.gateway = r.gateway;
    route.device = r.dev;
    return route;
  }
  if (allowConnected && m.endpointDirectlyConnected(ctx, route.family, address, r.dev)) {
    route.device = r.dev;
    return route;
  }
  return std::nullopt;
}

// The router's own default route, for when the lookup leads into a tunnel.
std::optional<EndpointRoute> routerDefault(UplinkRoutes& m, const Context& ctx,
                                           const std::set<std::string>& tunnels,
                                           EndpointRoute route) {
  auto out = ip(m, ctx, {"-j", route.family, "route", "show", "default"});
  if (!out.ok()) return std::nullopt;
  auto found = decodeRoutes(out.output);
  if (!found) return std::nullopt;
  for (const auto& r : *found) {
    if (r.dev.empty() || isTunnel(tunnels, r.dev) || r.ours()) continue;
    route.gateway = r.gateway;
    route.device = r.dev;
    return route;
  }
  return std::nullopt;
}

}  // namespace

Result<EndpointRoute> UplinkRoutes::selectEndpointRoute(const Context& ctx,
                                                   const std::vector<Record>& records,
                                                   const std::string& hostPrefixText,
                                                   bool allowConnected) {
  auto prefix = base::IPPrefix::parse(hostPrefixText);
  if (!prefix || prefix->masked() != *prefix) return fail(kRouteFailed);
  EndpointRoute route{prefix->addr().is4() ? "-4" : "-6", prefix->toString(), "", ""};
  // An operator's preference is followed without looking at the tables:
  // the uplink may be the only way out while a tunnel holds the default.
  if (route.family == "-4" && base::IPAddr::parse(gateway_) &&
      !device_.empty()) {
    if (!ip(*this, ctx, {"link", "show", "dev", device_}).ok())
      return fail(kRouteFailed);
    route.gateway = gateway_;
    route.device = device_;
    return route;
  }
  const auto tunnels = uplinkNames(records);
  const std::string address = prefix->addr().toString();
  if (auto r = routeGet(*this, ctx, tunnels, route, address, allowConnected)) return *r;
  if (auto r = routerDefault(*this, ctx, tunnels, route)) return *r;
  return fail(kRouteFailed);
}

bool UplinkRoutes::endpointDirectlyConnected(const Context& ctx, const std::string& family,
                                        const std::string& address, const std::string& device) {
  auto addr = base::IPAddr::parse(address);
  if (!addr) return false;
  auto out = ip(*this, ctx, {"-j", family, "route", "show", "table", "main", "dev", device});
  if (!out.ok()) return false;
  auto found = decodeRoutes(out.output);
  if (!found) return false;
  return std::any_of(found->begin(), found->end(), [&](const IpRoute& r) {
    if (!r.gateway.empty() || (!r.dev.empty() && r.dev != device) || r.ours()) return false;
    if (r.dst.empty() || r.dst == "default") return false;
    auto net = base::IPPrefix::parse(r.dst);
    return net && net->contains(*addr);
  });
}

Status UplinkRoutes::installEndpointRoute(const Context& ctx, bool replace, const EndpointRoute& route) {
  if (!ip(*this, ctx, endpointArgs(replace ? "replace" : "add", route)).ok())
    return fail(kRouteFailed);
  return {};
}

Status UplinkRoutes::deleteEndpointRoute(const Context& ctx, const EndpointRoute& route) {
  if (!ip(*this, ctx, endpointArgs("del", route)).ok()) return fail(kRouteFailed);
  return {};
}

Status UplinkRoutes::replaceSavedEndpointRoute(const Context& ctx, const Record& record,
                                          const RouteState& saved, const EndpointRoute& fresh) {
  const bool samePrefix = fresh.prefix == saved.endpoint.prefix;
  if (!samePrefix &&
      list(*this, ctx, {"-j", fresh.family, "route", "show", "exact", fresh.prefix}) !=
          Listing::Empty) {
    return fail("VPN_ENDPOINT_ROUTE_CONFLICT");
  }
  VELMOR_TRY(installEndpointRoute(ctx, samePrefix, fresh));
  RouteState next = saved;
  next.endpoint = fresh;
  if (!statefile::Write(statePath(record), next)) {
    // The file still names the saved route, so the router must too.
    Context undo = Context::background();
    (void)installEndpointRoute(undo, samePrefix, saved.endpoint);
    if (!samePrefix) (void)deleteEndpointRoute(undo, fresh);
    return fail(kRouteFailed);
  }
  if (!samePrefix) return deleteEndpointRoute(ctx, saved.endpoint);
  return {};
}

// ------------------------------------------------------------- prepare --

namespace {

// Resolves the endpoint and takes the first address with a usable route.
Result<EndpointRoute> chooseEndpointRoute(UplinkRoutes& m, const Context& ctx,
                                          const std::vector<Record>& records,
                                          const std::string& endpoint) {
  auto hp = base::splitHostPort(base::trimSpace(endpoint));
  if (!hp) return fail(kRouteFailed);
  std::string host = hp->host;
  std::erase(host, '[');
  std::erase(host, ']');
  if (host.empty()) return fail(kRouteFailed);
  std::vector<std::string> addresses{host};
  if (!base::IPAddr::parse(host)) {
    auto resolved = m.resolve(ctx, host);
    if (!resolved || resolved->empty()) return fail(kRouteFailed);
    addresses = std::move(*resolved);
  }
  for (const auto& text : addresses) {
    auto addr = base::IPAddr::parse(text);
    if (!addr) continue;
    if (auto route = m.selectEndpointRoute(ctx, records, hostPrefix(*addr), false)) return *route;
  }
  return fail(kRouteFailed);
}

// Whether the endpoint prefix is free (add) or holds exactly the route the
// operator configured as preference, which is taken over (replace).
Result<bool> endpointTakeover(UplinkRoutes& m, const Context& ctx, const EndpointRoute& route) {
  auto out = ip(m, ctx, {"-j", route.family, "route", "show", "exact", route.prefix});
  if (!out.ok()) return fail("VPN_ENDPOINT_ROUTE_CONFLICT");
  if (base::trimSpace(out.output) == "[]") return false;
  auto found = decodeRoutes(out.output);
  bool preferred = !route.device.empty() && route.device == m.preferredDevice() &&
                   route.gateway == m.preferredGateway();
  if (preferred && found && found->size() == 1 && found->front().dev == route.device &&
      found->front().gateway == route.gateway) {
    return true;
  }
  return fail("VPN_ENDPOINT_ROUTE_CONFLICT");
}

}  // namespace

Status UplinkRoutes::prepareDefaultRoute(const Context& ctx, const Record& record) {
  auto all = options_.records();
  if (!all) return fail(kRouteFailed);
  if (record.routeAllTraffic && anotherRouteAll(*all, record)) return fail("VPN_DEFAULT_CONFLICT");
  if (!ensurePrivateDir(options_.dir)) return fail(kRouteFailed);
  auto parsed = ParseInput(recordInput(record));
  if (!parsed || base::trimSpace(parsed->preview.endpoint).empty()) return fail(kRouteFailed);
  const auto& allowed = parsed->preview.allowedIPs;
  VELMOR_ASSIGN_OR_RETURN(std::vector<std::string> families, routeFamilies(record, allowed));
  VELMOR_ASSIGN_OR_RETURN(std::vector<TunnelRoute> prefixes, managedPrefixes(allowed));

  const std::string path = statePath(record);
  RouteState saved;
  if (auto read = readState(path, saved); read) {
    if (saved.schema != 1 || saved.name != record.name || saved.transport != record.transport ||
        !usableState(saved)) {
      return fail("VPN_STATE_INVALID");
    }
    if (saved.prefixes != prefixes ||
        saved.defaultFamilies.value_or(std::vector<std::string>{}) != families ||
        !sameEndpointAddress(parsed->preview.endpoint, saved.endpoint.prefix)) {
      return fail("VPN_ROUTE_STATE_MISMATCH");
    }
    // The name is not resolved again: the saved address is the one whose
    // route the router holds, and it follows a changed underlying route.
    VELMOR_ASSIGN_OR_RETURN(EndpointRoute fresh,
                            selectEndpointRoute(ctx, *all, saved.endpoint.prefix, true));
    return replaceSavedEndpointRoute(ctx, record, saved, fresh);
  } else if (!read.error().isNotExist()) {
    return fail(kRouteFailed);
  }

  VELMOR_ASSIGN_OR_RETURN(EndpointRoute endpoint,
                          chooseEndpointRoute(*this, ctx, *all, parsed->preview.endpoint));
  VELMOR_ASSIGN_OR_RETURN(bool replace, endpointTakeover(*this, ctx, endpoint));
  RouteState state{.schema = 1,
                   .name = record.name,
                   .transport = record.transport,
                   .endpoint = endpoint,
                   .prefixes = prefixes,
                   .defaultFamilies = families.empty() ? std::nullopt : std::optional(families)};
  // The file comes first: a crash after the route went in must still
  // leave a record from which it can be removed.
  if (!statefile::Write(path, state)) return fail(kRouteFailed);
  if (auto st = installEndpointRoute(ctx, replace, endpoint); !st) {
    (void)base::removeFileAndSync(path);
    return st;
  }
  return {};
}

// ------------------------------------------------------------ activate --

namespace {

// "replace" when our route is there, "add" when nothing is, else `conflict`.
Result<std::string> routeOperation(UplinkRoutes& m, const Context& ctx, std::vector<std::string> ours,
                                   std::vector<std::string> anyone, const char* conflict) {
  switch (list(m, ctx, std::move(ours))) {
    case Listing::Failed:
      return fail(kRouteFailed);
    case Listing::Found:
      return std::string("replace");
    case Listing::Empty:
      break;
  }
  switch (list(m, ctx, std::move(anyone))) {
    case Listing::Failed:
      return fail(kRouteFailed);
    case Listing::Found:
      return fail(conflict);
    case Listing::Empty:
      break;
  }
  return std::string("add");
}

Status activatePrefix(UplinkRoutes& m, const Context& ctx, const std::string& dev,
                      const TunnelRoute& p) {
  VELMOR_ASSIGN_OR_RETURN(
      std::string op,
      routeOperation(
          m, ctx, {"-j", p.family, "route", "show", "exact", p.prefix, "dev", dev, "proto", kProto},
          {"-j", p.family, "route", "show", "exact", p.prefix}, "VPN_ROUTE_CONFLICT"));
  if (!ip(m, ctx, {p.family, "route", op, p.prefix, "dev", dev, "proto", kProto}).ok())
    return fail(kRouteFailed);
  return {};
}

Status activateDefault(UplinkRoutes& m, const Context& ctx, const std::string& dev,
                       const std::string& family) {
  VELMOR_ASSIGN_OR_RETURN(
      std::string op,
      routeOperation(
          m, ctx, {"-j", family, "route", "show", "default", "dev", dev, "proto", kProto},
          {"-j", family, "route", "show", "default", "metric", kMetric}, "VPN_DEFAULT_CONFLICT"));
  if (!ip(m, ctx, {family, "route", op, "default", "dev", dev, "metric", kMetric, "proto", kProto})
           .ok()) {
    return fail(kRouteFailed);
  }
  return {};
}

}  // namespace

Status UplinkRoutes::activateDefaultRoute(const Context& ctx, const Record& record) {
  RouteState state;
  if (!readState(statePath(record), state) || !usableState(state)) return fail(kRouteFailed);
  for (const auto& p : state.prefixes) VELMOR_TRY(activatePrefix(*this, ctx, record.name, p));
  for (const auto& family : state.defaultFamilies.value_or(std::vector<std::string>{})) {
    VELMOR_TRY(activateDefault(*this, ctx, record.name, family));
  }
  return {};
}

// -------------------------------------------------------------- remove --

bool UplinkRoutes::endpointRouteShared(const Record& record, const EndpointRoute& endpoint) {
  auto all = options_.records();
  if (!all) return false;
  for (const auto& other : *all) {
    if (other.name == record.name && other.transport == record.transport) continue;
    RouteState st;
    if (readState(statePath(other), st) && usableState(st) && st.endpoint == endpoint) return true;
  }
  return false;
}

Status UplinkRoutes::removeDefaultRoute(const Context& ctx, const Record& record) {
  const std::string path = statePath(record);
  RouteState state;
  if (auto read = readState(path, state); !read) {
    if (read.error().isNotExist()) return {};
    return fail(kRouteFailed);
  }
  if (!usableState(state)) return fail(kRouteFailed);
  // Each delete may fail because the route already went with its device;
  // only the listing afterwards says whether it is gone.
  auto gone = [&](std::vector<std::string> listing) -> Status {
    if (list(*this, ctx, std::move(listing)) != Listing::Empty) return fail(kRouteFailed);
    return {};
  };
  for (const auto& family : state.defaultFamilies.value_or(std::vector<std::string>{})) {
    (void)ip(*this, ctx,
             {family, "route", "del", "default", "dev", record.name, "metric", kMetric, "proto",
              kProto});
    VELMOR_TRY(
        gone({"-j", family, "route", "show", "default", "metric", kMetric, "proto", kProto}));
  }
  // The same network through another uplink is that uplink's route (an
  // activation refused for it rolls back through here): only a route
  // still on this device means the removal failed.
  auto goneFromDevice = [&](const TunnelRoute& p) -> Status {
    auto out = ip(*this, ctx, {"-j", p.family, "route", "show", "exact", p.prefix, "proto", kProto});
    if (!out.ok()) return fail(kRouteFailed);
    auto routes = decodeRoutes(out.output);
    if (!routes) return fail(kRouteFailed);
    for (const auto& r : *routes) {
      if (r.dev.empty() || r.dev == record.name) return fail(kRouteFailed);
    }
    return {};
  };
  for (const auto& p : state.prefixes) {
    (void)ip(*this, ctx, {p.family, "route", "del", p.prefix, "dev", record.name, "proto", kProto});
    VELMOR_TRY(goneFromDevice(p));
  }
  // Two uplinks at one provider host share one endpoint route; it goes with
  // the last of them, or the other would lose its way to its endpoint.
  if (!endpointRouteShared(record, state.endpoint)) {
    (void)deleteEndpointRoute(ctx, state.endpoint);
    VELMOR_TRY(gone({"-j", state.endpoint.family, "route", "show", "exact", state.endpoint.prefix}));
  }
  if (auto st = base::removeFileAndSync(path); !st && !st.error().isNotExist()) return fail(kRouteFailed);
  return {};
}

std::string UplinkRoutes::statePath(const Record& r) const {
  return options_.dir + "/" + recordFileName(r.transport, r.name);
}

void UplinkRoutes::setPreference(std::string_view gateway, std::string_view device) {
  gateway_ = std::string(base::trimSpace(gateway));
  device_ = std::string(base::trimSpace(device));
}

}  // namespace velmor::vpn
