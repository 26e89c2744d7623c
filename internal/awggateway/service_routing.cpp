// Routing and firewall of all servers at once: start-up, reload, and the
// rebuild after a server was disabled or a toggle failed.
#include "internal/awggateway/firewall.hpp"
#include "internal/awggateway/routing.hpp"
#include "internal/awggateway/service.hpp"
#include "internal/base/log.hpp"

namespace velmor::awggateway {

std::map<std::string, bool> enabledIn(const vpn::Manager::ServerList& list) {
  std::map<std::string, bool> enabled;
  for (const auto& s : list.servers) enabled[s.name] = s.active && s.autostart;
  return enabled;
}

Result<std::map<std::string, bool>> Service::enabledServers(const Context& ctx) {
  VELMOR_ASSIGN_OR_RETURN(auto list, vpn_->Servers(ctx));
  return enabledIn(list);
}

Status Service::reconcileRoutes(const Context& ctx) {
  VELMOR_ASSIGN_OR_RETURN(DiskState state, loadState());
  VELMOR_ASSIGN_OR_RETURN(auto enabled, enabledServers(ctx));
  for (const auto& [name, route] : state.routes) {
    if (name != route.serverName) return base::fail("AWG_GATEWAY_STATE_INVALID");
    auto it = enabled.find(name);
    VELMOR_TRY(reconcileRoute(ctx, *options_.runner, it != enabled.end() && it->second, route));
  }
  VELMOR_TRY(reconcileFirewall(ctx, state.routes, enabled));
  routingStale_ = false;
  return {};
}

Result<std::map<std::string, bool>> Service::confinedServers(const std::map<std::string, bool>& enabled) {
  // A server whose record says enabled keeps its block even when one
  // observation of it failed: the block is what confines its clients, and
  // a flaky `systemctl` answer must never leave them unconfined. A block
  // of a server that is not running matches no packet.
  VELMOR_ASSIGN_OR_RETURN(auto wanted, vpn_->EnabledServerNames());
  std::map<std::string, bool> confined = enabled;
  for (const auto& name : wanted) confined[name] = true;
  return confined;
}

Result<AccessRules> Service::accessRules(const AccessLists& lists, const std::map<std::string, ServerRoute>& routes,
                                         const std::map<std::string, bool>& confined) const {
  VELMOR_ASSIGN_OR_RETURN(auto prefixes, accessPrefixes(lists, routes));
  return renderAccessRules(prefixes, confined);
}

Status Service::reconcileFirewall(const Context& ctx, const std::map<std::string, ServerRoute>& routes,
                                  const std::map<std::string, bool>& enabled) {
  VELMOR_ASSIGN_OR_RETURN(auto lists, loadAccessLists());
  VELMOR_ASSIGN_OR_RETURN(auto confined, confinedServers(enabled));
  VELMOR_ASSIGN_OR_RETURN(auto access, accessRules(lists, routes, confined));
  return applyFirewall(ctx, routes, confined, access);
}

Status Service::applyFirewall(const Context& ctx, const std::map<std::string, ServerRoute>& routes,
                              const std::map<std::string, bool>& confined, const AccessRules& access) {
  std::map<std::string, ServerRoute> copy = routes;
  std::optional<std::vector<std::string>> blocked;
  for (auto& [name, route] : copy) {
    auto on = confined.find(name);
    if (on == confined.end() || !on->second || !systemEgress(route.egressInterface)) continue;
    if (!blocked) {
      // Servers on the router's own routing must not reach anything local:
      // every network the router has an address in, the corporate
      // networks and every server's clients.
      VELMOR_ASSIGN_OR_RETURN(auto interfaces, interfaceInventory(ctx, *options_.runner, {}));
      std::set<std::string> set(kCorporateNetworks.begin(), kCorporateNetworks.end());
      for (const auto& [ifname, iface] : interfaces) {
        for (const auto& address : iface.addresses) {
          if (auto net = networkPrefix(address)) set.insert(*net);
        }
      }
      for (const auto& [other, r] : routes) set.insert(r.clientNetwork);
      blocked.emplace(set.begin(), set.end());
    }
    route.systemBlockedNetworks = *blocked;
  }
  return reconcileIsolationFirewall(ctx, *options_.runner, options_.paths.gatewayRunDir, copy, confined, access);
}

Status Service::Reload(const Context& ctx) {
  VELMOR_TRY(vpn_->Reconcile(ctx));
  VELMOR_ASSIGN_OR_RETURN(DiskState state, loadState());
  VELMOR_ASSIGN_OR_RETURN(auto enabled, enabledServers(ctx));
  std::optional<RoutingSnapshot> routing;
  for (const auto& [name, route] : state.routes) {
    if (name != route.serverName) return base::fail("AWG_GATEWAY_STATE_INVALID");
    auto it = enabled.find(name);
    if (it != enabled.end() && it->second) {
      if (!routing) {
        VELMOR_ASSIGN_OR_RETURN(routing, readRouting(ctx, *options_.runner));
      }
      VELMOR_TRY(repairRoute(ctx, *options_.runner, route, *routing));
    } else {
      VELMOR_TRY(reconcileRoute(ctx, *options_.runner, false, route));
    }
  }
  VELMOR_TRY(reconcileFirewall(ctx, state.routes, enabled));
  base::logLine("awg gateway reload completed");
  return {};
}

OpResult<base::OkReply> Service::ReloadOp(const Context& ctx, Unread) {
  if (auto st = Reload(ctx); !st) return refuse(Refusal::Failed, st.error());
  return base::OkReply{};
}

}  // namespace velmor::awggateway
