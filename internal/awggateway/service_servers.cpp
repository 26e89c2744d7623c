// The server endpoints: the VPN manager runs the servers, the gateway adds
// each one's route record in gateway.json, its policy routing and its
// block of the gateway firewall, and keeps all of them in agreement when a
// step fails.
#include <boost/json.hpp>

#include "internal/awggateway/routing.hpp"
#include "internal/awggateway/service.hpp"
#include "internal/base/log.hpp"
#include "internal/base/rollback.hpp"
#include "internal/base/text.hpp"

namespace velmor::awggateway {

using base::json::Ordered;

namespace {

// Rollbacks run after the request may have ended, and are not cut short.
Context freshContext() { return Context::background(); }

ServerRoute routeOf(const GatewayServerInput& in) {
  return ServerRoute{.serverName = in.name,
                     .transport = in.transport,
                     .clientNetwork = in.clientNetwork,
                     .preferredEgressInterface = in.egressInterface,
                     .egressInterface = in.egressInterface,
                     .accessMode = in.accessMode,
                     .localNetworks = in.accessMode == "corporate" ? kCorporateNetworks : std::vector<std::string>{},
                     .pushRoutes = in.pushRoutes};
}

// Stored routes without a transport predate AWG2 servers.
std::string routeTransport(const ServerRoute& route) {
  return route.transport.empty() ? std::string("amneziawgv3") : route.transport;
}

}  // namespace

// The steps every server input goes through before preview, create or
// update: the router's interfaces, the egress, the gateway's own checks.
OpResult<GatewayServerInput> Service::checkServerInput(const Context& ctx, GatewayServerInput input) {
  // The manager keeps the trimmed name; the route record and its key must
  // name the same server.
  input.name = std::string(base::trimSpace(input.name));
  auto view = vpn_->View(ctx, false);
  if (!view) return refuse(Refusal::Unavailable, view.error());
  const auto* inventory = &view->tunnels;
  auto interfaces = interfaceInventory(view->addresses, inventory->tunnels);
  if (!interfaces) return refuse(Refusal::Unavailable, interfaces.error());
  if (auto st = validateSystemEgress(base::trimSpace(input.egressInterface)); !st) {
    return refuse(Refusal::Invalid, st.error());
  }
  if (auto st = normalizeServerInput(*interfaces, input); !st) return refuse(Refusal::Invalid, st.error());
  if (!systemEgress(input.egressInterface)) {
    bool usable = std::ranges::any_of(inventory->tunnels, [&](const vpn::Tunnel& t) {
      return t.name == input.egressInterface && uplinkTransport(t.transport) && t.managed && t.active &&
             t.autostart;
    });
    if (!usable) return refuseCode(Refusal::Invalid, "AWG_GATEWAY_EGRESS_INVALID");
  }
  return input;
}

OpResult<Ordered> Service::ServerPorts(const Context& ctx, Unread) {
  // The form's hints only: the ports in use, the servers' client networks,
  // the router's own addresses and the one clients reach it at, without
  // looking at any tunnel.
  auto ports = vpn_->ServerPortUses(ctx);
  if (!ports) return refuse(Refusal::Unavailable, ports.error());
  auto clientNetworks = vpn_->ServerClientNetworks();
  if (!clientNetworks) return refuse(Refusal::Unavailable, clientNetworks.error());
  auto interfaces = interfaceInventory(ctx, *options_.runner, {});
  if (!interfaces) return refuse(Refusal::Unavailable, interfaces.error());
  boost::json::array networks;
  for (const auto& network : *clientNetworks) networks.push_back(boost::json::value(network));
  for (const auto& [name, iface] : *interfaces) {
    for (const auto& address : iface.addresses) networks.push_back(boost::json::value(address));
  }
  boost::json::object out;
  out["networks"] = std::move(networks);
  out["ports"] = base::json::toValue(*ports);
  if (auto address = publicAddress(ctx, *options_.runner, *interfaces); !address.empty()) {
    out["public_address"] = address;
  }
  return Ordered{std::move(out)};
}

OpResult<Service::PreparedServer> Service::prepareServer(const Context& ctx, GatewayServerInput raw) {
  auto checked = checkServerInput(ctx, std::move(raw));
  if (!checked) return std::unexpected(checked.error());
  GatewayServerInput& in = *checked;
  bool editing = !in.currentName.empty() || !in.currentTransport.empty();
  if (editing && (in.currentName.empty() || in.currentTransport.empty() || in.currentName != in.name ||
                  in.currentTransport != in.transport)) {
    return refuseCode(Refusal::Invalid, "VPN_IDENTITY_IMMUTABLE");
  }
  auto preview = vpn_->ServerPreview(ctx, in.currentTransport, in.currentName, in);
  if (!preview) return refuse(Refusal::Invalid, preview.error());
  return PreparedServer{std::move(in), std::move(*preview)};
}

OpResult<Ordered> Service::ServerPreviewOp(const Context& ctx, GatewayServerInput input) {
  auto prepared = prepareServer(ctx, std::move(input));
  if (!prepared) return std::unexpected(prepared.error());
  boost::json::object reply;
  reply["egress_interface"] = prepared->input.egressInterface;
  reply["server"] = base::json::toValue(prepared->checked.preview());
  return Ordered{std::move(reply)};
}

OpResult<vpn::MutationResult> Service::ServerCreate(const Context& ctx, GatewayServerInput input) {
  auto prepared = prepareServer(ctx, std::move(input));
  if (!prepared) return std::unexpected(prepared.error());
  const GatewayServerInput& in = prepared->input;
  if (!in.currentName.empty()) return refuseCode(Refusal::Invalid, "BAD_REQUEST");
  auto state = loadState();
  if (!state) return refuse(Refusal::Failed, state.error());
  if (state->routes.contains(in.name)) return refuseCode(Refusal::Conflict, "VPN_SERVER_EXISTS");
  int priority = routePriority(in.name);
  for (const auto& [name, route] : state->routes) {
    // Two servers must never share a routing table.
    if (routePriority(name) == priority) return refuseCode(Refusal::Conflict, "AWG_GATEWAY_ROUTE_CONFLICT");
  }
  // The server and its route record are two files: until both are written
  // a crash must find out which of them exists and undo the other.
  auto mark = markPending(PendingServerChange{.change = "create", .name = in.name, .transport = in.transport});
  if (!mark) return refuse(Refusal::Failed, mark.error());
  // The manager applies what it checked above.
  auto created = vpn_->CreateServer(ctx, prepared->checked);
  if (!created) return refuse(Refusal::Invalid, created.error());
  state->routes[in.name] = routeOf(in);
  if (auto st = writeState(*state); !st) {
    // Without its route record the server goes again.
    (void)vpn_->DeleteServer(freshContext(), in.transport, in.name);
    return refuse(Refusal::Failed, st.error());
  }
  return *created;
}

OpResult<vpn::MutationResult> Service::ServerUpdate(const Context& ctx, GatewayServerInput raw) {
  auto checked = checkServerInput(ctx, std::move(raw));
  if (!checked) return std::unexpected(checked.error());
  GatewayServerInput& in = *checked;
  if (in.name != in.currentName || in.transport != in.currentTransport) {
    return refuseCode(Refusal::Invalid, "VPN_IDENTITY_IMMUTABLE");
  }
  auto state = loadState();
  if (!state) return refuse(Refusal::Failed, state.error());
  auto stored = state->routes.find(in.name);
  if (stored == state->routes.end()) return refuseCode(Refusal::NotFound, "VPN_SERVER_NOT_FOUND");
  if (stored->second.transport != in.transport) return refuseCode(Refusal::Invalid, "VPN_IDENTITY_IMMUTABLE");
  auto details = vpn_->ServerDetails(ctx, in.transport, in.name);
  if (!details) return refuse(Refusal::Invalid, details.error());
  const vpn::ServerInput previousInput = static_cast<const vpn::ServerInput&>(*details);
  const ServerRoute previousRoute = stored->second;
  auto mark = markPending(PendingServerChange{.change = "update", .name = in.name, .transport = in.transport,
                                              .input = previousInput, .route = previousRoute});
  if (!mark) return refuse(Refusal::Failed, mark.error());
  // Each step records its undo before it runs: a step that fails half-way
  // is undone too.
  base::Rollback rollback;
  auto undone = [&](const base::Error& e) -> OpResult<vpn::MutationResult> {
    if (!rollback.undo()) return refuseCode(Refusal::Failed, "VPN_ROLLBACK_FAILED");
    return refuse(Refusal::Failed, e);
  };
  auto updated = vpn_->UpdateServer(ctx, in.transport, in.name, in);
  if (!updated) return refuse(Refusal::Invalid, updated.error());
  rollback.onFailure([&](const Context& c) -> Status {
    if (auto back = vpn_->UpdateServer(c, in.transport, in.name, previousInput); !back) return base::fail(back.error());
    return {};
  });
  // Failover starts again from the new choice.
  const ServerRoute route = routeOf(in);
  // Without a known enabled set the firewall is not touched: rebuilt as if
  // no server ran, it would open every other server.
  auto enabled = enabledServers(ctx);
  if (!enabled) return undone(enabled.error());
  if (enabled->contains(in.name) && enabled->at(in.name)) {
    rollback.onFailure([&](const Context& c) { return reconcileRoute(c, *options_.runner, true, previousRoute); });
    if (auto st = reconcileRoute(ctx, *options_.runner, true, route); !st) return undone(st.error());
  }
  DiskState next = *state;
  next.routes[in.name] = route;
  rollback.onFailure([&](const Context& c) { return reconcileFirewall(c, state->routes, *enabled); });
  if (auto st = reconcileFirewall(ctx, next.routes, *enabled); !st) return undone(st.error());
  if (auto st = writeState(next); !st) return undone(st.error());
  rollback.done();
  return *updated;
}

OpResult<Ordered> Service::ServerConfigurationOp(const Context&, ServerNameRef ref) {
  if (!uplinkTransport(ref.transport)) return refuseCode(Refusal::Invalid, "AWG_GATEWAY_SERVER_PROTOCOL_INVALID");
  auto text = vpn_->ServerConfiguration(ref.transport, ref.name);
  if (!text) return refuse(Refusal::Invalid, text.error());
  boost::json::object reply;
  reply["configuration"] = *text;
  return Ordered{std::move(reply)};
}

OpResult<vpn::MutationResult> Service::ServerToggle(const Context& ctx, ServerToggleRequest req) {
  auto state = loadState();
  if (!state) return refuse(Refusal::Failed, state.error());
  auto found = state->routes.find(req.name);
  if (found == state->routes.end()) return refuseCode(Refusal::NotFound, "VPN_SERVER_NOT_FOUND");
  const ServerRoute route = found->second;
  const std::string transport = routeTransport(route);
  base::CommandRunner& runner = *options_.runner;
  if (req.enabled) {
    // The server's routing and firewall block come first, so that its
    // clients are confined from their first packet.
    base::Rollback rollback;
    rollback.onFailure([&](const Context& c) { return reconcileRoute(c, runner, false, route); });
    if (auto st = reconcileRoute(ctx, runner, true, route); !st) return refuse(Refusal::Unavailable, st.error());
    auto enabled = enabledServers(ctx);
    if (!enabled) return refuse(Refusal::Unavailable, enabled.error());
    (*enabled)[req.name] = true;
    if (auto st = reconcileFirewall(ctx, state->routes, *enabled); !st) return refuse(Refusal::Unavailable, st.error());
    rollback.done();
  }
  auto toggled = vpn_->ToggleServer(ctx, transport, req.name, req.enabled, false);
  if (!toggled) {
    // Whatever the manager left running decides the routing and firewall.
    Context fresh = freshContext();
    (void)reconcileRoute(fresh, runner, false, route);
    (void)gatewayFirewallTable(options_.paths.gatewayRunDir).remove(fresh, runner);
    (void)reconcileRoutes(fresh);
    return refuse(Refusal::Unavailable, toggled.error());
  }
  if (!req.enabled) {
    // The server is stopped and recorded disabled: the disable stands
    // whatever follows. Its routing and firewall block only confine a
    // server that no longer runs; what this call cannot remove, the next
    // failover pass does.
    Status cleaned = reconcileRoute(ctx, runner, false, route);
    if (cleaned) cleaned = reconcileRoutes(ctx);
    if (!cleaned) {
      routingStale_ = true;
      base::logLine("awg server disabled, routing left to the next pass: " + cleaned.error().text());
    }
  }
  return *toggled;
}

OpResult<vpn::MutationResult> Service::ServerDelete(const Context& ctx, ServerDeleteRequest req) {
  if (!req.confirm) return refuseCode(Refusal::Invalid, "VPN_DELETE_CONFIRMATION_REQUIRED");
  auto state = loadState();
  if (!state) return refuse(Refusal::Failed, state.error());
  auto found = state->routes.find(req.name);
  if (found == state->routes.end()) return refuseCode(Refusal::NotFound, "VPN_SERVER_NOT_FOUND");
  const ServerRoute route = found->second;
  const std::string transport = routeTransport(route);
  // A server that is wanted or still running keeps its routing and
  // firewall block: refused before either is touched, so that its clients
  // are never left unconfined.
  if (auto st = vpn_->RefuseActiveServer(ctx, transport, req.name);
      !st && st.error().code() != "VPN_SERVER_NOT_FOUND") {
    // A route without its server: the manager's delete answers for it.
    return refuse(Refusal::Invalid, st.error());
  }

  auto mark = markPending(PendingServerChange{.change = "delete", .name = req.name, .transport = transport});
  if (!mark) return refuse(Refusal::Failed, mark.error());
  base::Rollback rollback;
  DiskState next = *state;
  next.routes.erase(req.name);
  if (auto st = writeState(next); !st) return refuse(Refusal::Failed, st.error());
  rollback.onFailure([&](const Context&) { return writeState(*state); });
  auto enabled = enabledServers(ctx);
  if (!enabled) return refuse(Refusal::Failed, enabled.error());
  std::map<std::string, bool> others = *enabled;
  others.erase(req.name);
  if (auto st = reconcileFirewall(ctx, next.routes, others); !st) return refuse(Refusal::Failed, st.error());
  rollback.onFailure([&](const Context& c) { return reconcileFirewall(c, state->routes, *enabled); });
  auto deleted = vpn_->DeleteServer(ctx, transport, req.name);
  if (!deleted) {
    if (!rollback.undo()) return refuseCode(Refusal::Failed, "VPN_ROLLBACK_FAILED");
    return refuse(Refusal::Invalid, deleted.error());
  }
  rollback.done();
  return *deleted;
}


}  // namespace velmor::awggateway
