// GET /v1/status: what the console's dashboard shows.
#include <boost/json.hpp>

#include "internal/awggateway/failover.hpp"
#include "internal/awggateway/service.hpp"

namespace velmor::awggateway {

namespace {

std::string healthOf(const vpn::Tunnel& t) {
  if (!(t.active && t.autostart)) return "disabled";
  if (handshakeReady(t)) return "ready";
  return "degraded";
}

}  // namespace

OpResult<base::json::Ordered> Service::GatewayStatus(const Context& ctx, Unread) {
  // One look at the router for the uplinks, the servers and the links.
  auto view = vpn_->View(ctx);
  if (!view) return refuse(Refusal::Unavailable, view.error());
  boost::json::array uplinks;
  std::map<std::string, std::string> health;
  for (const auto& t : view->tunnels.tunnels) {
    if (!uplinkTransport(t.transport)) continue;
    uplinks.push_back(base::json::toValue(t));
    health[t.name] = healthOf(t);
  }
  auto interfaces = interfaceInventory(view->addresses, view->tunnels.tunnels);
  if (!interfaces) return refuse(Refusal::Unavailable, interfaces.error());
  auto state = loadState();
  if (!state) return refuse(Refusal::Unavailable, state.error());
  // The reply's own keys in sorted order; the records in it keep theirs.
  boost::json::object reply;
  reply["collected_at"] = base::formatTimestamp(options_.now());
  reply["interfaces"] = base::json::toValue(sortedInterfaces(*interfaces));
  reply["routes"] = base::json::toValue(state->routes);
  reply["servers"] = base::json::toValue(view->servers.servers);
  reply["system_uplinks"] = base::json::toValue(sortedSystemUplinks(*state));
  reply["uplink_health"] = base::json::toValue(health);
  reply["uplinks"] = std::move(uplinks);
  return base::json::Ordered{std::move(reply)};
}

}  // namespace velmor::awggateway
