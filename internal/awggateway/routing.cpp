// Per-server policy routing through `ip`. reconcileRoute rebuilds a
// server's table and rule from nothing; repairRoute reads both back and
// touches only what is wrong, so that a healthy server's established
// traffic never sees its routes disappear for a moment.
#include "internal/awggateway/routing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "internal/base/digest.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/base/text.hpp"

namespace velmor::awggateway {

using base::Context;
using base::fail;
using base::Status;

namespace {

constexpr std::string_view kFailClosedMetric = "32767";
constexpr std::int64_t kFailClosedMetricValue = 32767;

using Args = std::vector<std::string>;

base::CommandOutput ip(const Context& ctx, base::CommandRunner& runner, Args args) {
  return runner.Run(ctx, "ip", args);
}

std::string errorText(const base::CommandOutput& out) { return out.error ? out.error->text() : std::string(); }

// One server's routing objects, as ip is asked to install them.
struct Plan {
  int number = 0;       // table number and rule priority
  std::string table;    // the same in decimal
  std::string network;  // canonical client network
};

Args flushArgs(const Plan& p) { return {"-4", "route", "flush", "table", p.table}; }
Args ruleDelArgs(const Plan& p) { return {"-4", "rule", "del", "priority", p.table}; }
Args defaultArgs(const Plan& p, const std::string& egress) {
  return {"-4", "route", "replace", "default", "dev", egress, "protocol", std::string(kRouteProtocol), "table", p.table};
}
Args failClosedArgs(const Plan& p) {
  return {"-4",     "route", "replace", "unreachable", "default", "metric", std::string(kFailClosedMetric),
          "protocol", std::string(kRouteProtocol), "table", p.table};
}
Args throwArgs(const Plan& p, const std::string& local) {
  return {"-4", "route", "replace", "throw", local, "protocol", std::string(kRouteProtocol), "table", p.table};
}
Args ruleAddArgs(const Plan& p) {
  return {"-4", "rule", "add", "priority", p.table, "from", p.network, "lookup", p.table};
}

base::Result<Plan> planFor(const ServerRoute& route) {
  VELMOR_ASSIGN_OR_RETURN(std::string network, networkPrefix(route.clientNetwork));
  const int number = routePriority(route.serverName);
  return Plan{number, std::to_string(number), std::move(network)};
}

// Installs the table content and the rule after the old ones were removed.
// The rule comes last, and any failure empties the table again, so that
// the clients are never sent to a half-built table. The failure path also
// drops the rule once more: an old rule whose removal failed earlier
// would otherwise point at the emptied table, and clients would fall
// through to the main table.
Status installRoute(const Context& ctx, base::CommandRunner& runner, const Plan& p, const ServerRoute& route) {
  const std::string& egress = route.egressInterface;
  if (!ip(ctx, runner, {"link", "show", "dev", egress}).ok()) return fail("AWG_GATEWAY_EGRESS_UNAVAILABLE");
  if (auto out = ip(ctx, runner, defaultArgs(p, egress)); !out.ok()) {
    return fail("AWG_GATEWAY_ROUTE_FAILED: " + errorText(out));
  }
  auto undo = [&](base::Error e) {
    (void)ip(ctx, runner, flushArgs(p));
    (void)ip(ctx, runner, ruleDelArgs(p));
    return fail(std::move(e));
  };
  if (auto out = ip(ctx, runner, failClosedArgs(p)); !out.ok()) {
    return undo(base::Error("AWG_GATEWAY_ROUTE_FAILED: " + errorText(out)));
  }
  for (const auto& local : route.localNetworks) {
    auto canonical = networkPrefix(local);
    if (!canonical) return undo(canonical.error());
    if (auto out = ip(ctx, runner, throwArgs(p, *canonical)); !out.ok()) {
      return undo(base::Error("AWG_GATEWAY_ROUTE_FAILED: " + errorText(out)));
    }
  }
  if (auto out = ip(ctx, runner, ruleAddArgs(p)); !out.ok()) {
    return undo(base::Error("AWG_GATEWAY_ROUTE_FAILED: " + errorText(out)));
  }
  return {};
}

// ------------------------------------------------------------ read-back --

std::string tableText(const base::json::Value& v);

std::string tableText(const base::json::Value& v) {
  if (v.is_string()) {
    std::string s(v.get_string());
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
  }
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  return {};
}

bool correctRule(const RoutingSnapshot::Rule& r, const Plan& p) {
  std::string src = r.src;
  if (r.srclen && src.find('/') == std::string::npos) src += "/" + std::to_string(*r.srclen);
  return src == p.network && tableText(r.table) == p.table && r.iif.empty() && r.fwmark.is_null();
}

bool hasRoute(const std::vector<RoutingSnapshot::Route>& routes, std::string_view dst, std::string_view type,
              std::string_view dev, std::int64_t metric) {
  return std::any_of(routes.begin(), routes.end(), [&](const RoutingSnapshot::Route& r) {
    std::string_view t = r.type == "unicast" ? std::string_view() : std::string_view(r.type);
    return r.dst == dst && t == type && r.dev == dev && r.gateway.empty() && r.metric == metric;
  });
}

// A system egress has no table or rule: whatever is left of one goes.
Status clearForSystemEgress(const Context& ctx, base::CommandRunner& runner, const Plan& p,
                            const std::vector<RoutingSnapshot::Route>& routes, const std::vector<RoutingSnapshot::Rule>& rules) {
  for (const auto& r : rules) {
    if (r.priority != p.number) continue;
    if (auto out = ip(ctx, runner, ruleDelArgs(p)); !out.ok()) return fail(*out.error);
  }
  if (!routes.empty()) {
    if (auto out = ip(ctx, runner, flushArgs(p)); !out.ok()) return fail(*out.error);
  }
  return {};
}

base::Result<std::vector<Args>> repairPlan(const Context& ctx, base::CommandRunner& runner, const Plan& p,
                                           const ServerRoute& route, const std::vector<RoutingSnapshot::Route>& routes,
                                           const std::vector<RoutingSnapshot::Rule>& rules) {
  const std::string& egress = route.egressInterface;
  std::vector<Args> plan;
  if (!hasRoute(routes, "default", "unreachable", "", kFailClosedMetricValue)) plan.push_back(failClosedArgs(p));
  // Without its egress the default route cannot be made; the fail-closed
  // route then drops the clients' traffic until the egress returns.
  if (!hasRoute(routes, "default", "", egress, 0) && ip(ctx, runner, {"link", "show", "dev", egress}).ok()) {
    plan.push_back(defaultArgs(p, egress));
  }
  for (const auto& local : route.localNetworks) {
    VELMOR_ASSIGN_OR_RETURN(std::string canonical, networkPrefix(local));
    if (!hasRoute(routes, canonical, "throw", "", 0)) plan.push_back(throwArgs(p, canonical));
  }
  auto atPriority =
      std::count_if(rules.begin(), rules.end(), [&](const RoutingSnapshot::Rule& r) { return r.priority == p.number; });
  bool correct = std::any_of(rules.begin(), rules.end(),
                             [&](const RoutingSnapshot::Rule& r) { return r.priority == p.number && correctRule(r, p); });
  if (atPriority != 1 || !correct) {
    for (decltype(atPriority) i = 0; i < atPriority; ++i) plan.push_back(ruleDelArgs(p));
    plan.push_back(ruleAddArgs(p));
  }
  return plan;
}

}  // namespace

int routePriority(std::string_view name) {
  const auto digest = base::sha256(name);
  const unsigned value = (static_cast<unsigned>(digest[0]) << 8) | digest[1];
  return 20000 + static_cast<int>(value % 10000);
}

base::Result<std::string> networkPrefix(std::string_view text) {
  auto parsed = base::IPPrefix::parse(base::trimSpace(text));
  if (!parsed) return fail("VPN_SERVER_NETWORK_INVALID");
  base::IPPrefix net = *parsed;
  // An IPv4-mapped network stands for the IPv4 network in its low bits.
  if (net.addr().is4In6() && net.bits() >= 96) net = base::IPPrefix(net.addr().unmap(), net.bits() - 96);
  if (!net.addr().is4()) return fail("VPN_SERVER_NETWORK_INVALID");
  return net.masked().toString();
}

bool systemEgress(std::string_view egress) { return egress == "@system" || egress.starts_with("@system:"); }

Status reconcileRoute(const Context& ctx, base::CommandRunner& runner, bool enable, const ServerRoute& route) {
  VELMOR_ASSIGN_OR_RETURN(Plan p, planFor(route));
  // Both may fail when nothing is installed yet; what matters is that
  // nothing of the old setup is left.
  (void)ip(ctx, runner, ruleDelArgs(p));
  (void)ip(ctx, runner, flushArgs(p));
  if (!enable || systemEgress(route.egressInterface)) return {};
  return installRoute(ctx, runner, p, route);
}

base::Result<RoutingSnapshot> readRouting(const Context& ctx, base::CommandRunner& runner) {
  RoutingSnapshot seen;
  // Only the routes this gateway makes: the local table's many routes are
  // the kernel's, and a table of another protocol is not a server's.
  auto routes = ip(ctx, runner, {"-j", "-4", "route", "show", "table", "all", "proto", std::string(kRouteProtocol)});
  if (!routes.ok()) return fail("route readback: " + errorText(routes));
  std::vector<RoutingSnapshot::Route> all;
  VELMOR_TRY(base::json::decode(routes.output, all, base::json::Mode::Lenient));
  for (auto& r : all) {
    // ip names every table but main, which holds no server's routes.
    std::string table = tableText(r.table);
    if (!table.empty()) seen.tables[table].push_back(std::move(r));
  }
  auto rules = ip(ctx, runner, {"-j", "-4", "rule", "show"});
  if (!rules.ok()) return fail("rule readback: " + errorText(rules));
  VELMOR_TRY(base::json::decode(rules.output, seen.rules, base::json::Mode::Lenient));
  return seen;
}

Status repairRoute(const Context& ctx, base::CommandRunner& runner, const ServerRoute& route,
                   const RoutingSnapshot& seen) {
  VELMOR_ASSIGN_OR_RETURN(Plan p, planFor(route));
  static const std::vector<RoutingSnapshot::Route> kNone;
  auto table = seen.tables.find(p.table);
  const auto& routes = table == seen.tables.end() ? kNone : table->second;
  if (systemEgress(route.egressInterface)) return clearForSystemEgress(ctx, runner, p, routes, seen.rules);
  VELMOR_ASSIGN_OR_RETURN(std::vector<Args> plan, repairPlan(ctx, runner, p, route, routes, seen.rules));
  for (const auto& args : plan) {
    if (auto out = ip(ctx, runner, args); !out.ok()) {
      return fail("AWG_GATEWAY_ROUTE_REPAIR_FAILED: " + errorText(out));
    }
  }
  if (!plan.empty()) {
    base::logLine(fmt::format("awg route repaired: server={} entries={}", route.serverName, plan.size()));
  }
  return {};
}

Status repairRoute(const Context& ctx, base::CommandRunner& runner, const ServerRoute& route) {
  VELMOR_ASSIGN_OR_RETURN(RoutingSnapshot seen, readRouting(ctx, runner));
  return repairRoute(ctx, runner, route, seen);
}

}  // namespace velmor::awggateway
