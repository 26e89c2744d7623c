// GET /v1/status: what the console's dashboard shows.
#include <boost/json.hpp>

#include "internal/awggateway/service.hpp"

namespace velmor::awggateway {

namespace {

constexpr std::int64_t kReadyHandshakeAge = 180;

std::string health(const vpn::Tunnel& t) {
  if (!(t.active && t.autostart)) return "disabled";
  if (t.handshakeAgeSeconds && *t.handshakeAgeSeconds <= kReadyHandshakeAge) return "ready";
  return "degraded";
}

}  // namespace

OpResult<base::json::Value> Service::GatewayStatus(const Context& ctx, Unread) {
  auto inventory = vpn_->Tunnels(ctx);
  if (!inventory) return refuse(503, inventory.error());
  boost::json::array uplinks;
  boost::json::object uplinkHealth;
  for (const auto& t : inventory->tunnels) {
    if (!uplinkTransport(t.transport)) continue;
    uplinks.push_back(base::json::toValue(t));
    uplinkHealth[t.name] = health(t);
  }
  // Server rows come with the servers; until they exist a stored server is
  // refused here rather than left out of the list.
  auto servers = vpn_->serverKeys();
  if (!servers) return refuse(503, servers.error());
  if (!servers->empty()) return refuse(503, base::Error("VPN_ADAPTER_UNAVAILABLE"));
  auto interfaces = interfaceInventory(ctx, *options_.runner, inventory->tunnels);
  if (!interfaces) return refuse(503, interfaces.error());
  auto state = loadState();
  if (!state) return refuse(503, state.error());
  boost::json::object reply;
  reply["system_uplinks"] = base::json::toValue(sortedSystemUplinks(*state));
  reply["uplinks"] = std::move(uplinks);
  reply["uplink_health"] = std::move(uplinkHealth);
  reply["servers"] = boost::json::array();
  reply["interfaces"] = base::json::toValue(sortedInterfaces(*interfaces));
  reply["routes"] = base::json::toValue(state->routes);
  reply["collected_at"] = base::formatTimestamp(options_.now());
  return base::json::Value(std::move(reply));
}

}  // namespace velmor::awggateway
