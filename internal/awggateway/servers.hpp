// The gateway's side of servers: the request records of the server and
// client endpoints, and the gateway's own checks of a server input (access
// mode, push routes, egress, networks against the router's interfaces).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/awggateway/gateway_state.hpp"
#include "internal/awggateway/uplinks.hpp"
#include "internal/base/json.hpp"
#include "internal/vpn/server.hpp"

namespace velmor::awggateway {

// The most push routes one corporate server may have: each is a rule of the
// gateway firewall and an allowed network in every client's profile.
inline constexpr std::size_t kMaxPushRoutes = vpn::kMaxAccessDestinations;

// The VPN layer's server input with the gateway's routing choices.
struct GatewayServerInput : vpn::ServerInput {
  std::string currentName;
  std::string currentTransport;
  std::string egressInterface;
  std::string accessMode;
  std::vector<std::string> pushRoutes = {};

  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::OmitEmpty;
    return std::tuple_cat(vpn::ServerInput::jsonFields(),
                          std::tuple{field("current_name", &GatewayServerInput::currentName, OmitEmpty),
                                     field("current_transport", &GatewayServerInput::currentTransport, OmitEmpty),
                                     field("egress_interface", &GatewayServerInput::egressInterface),
                                     field("access_mode", &GatewayServerInput::accessMode),
                                     field("push_routes", &GatewayServerInput::pushRoutes, OmitEmpty)});
  }
};

// Checks and normalises `input` in place against the router's interfaces;
// on error it is left as it was.
[[nodiscard]] base::Status normalizeServerInput(const std::map<std::string, Interface>& inventory,
                                                GatewayServerInput& input);

// A server change in progress, as start-up finds it after a crash.
struct PendingServerChange {
  std::string change;  // "create", "update" or "delete"
  std::string name;
  std::string transport;
  vpn::ServerInput input = {};  // update: the input before it
  ServerRoute route = {};       // update: the route before it

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("change", &PendingServerChange::change), field("name", &PendingServerChange::name),
                      field("transport", &PendingServerChange::transport),
                      field("input", &PendingServerChange::input), field("route", &PendingServerChange::route)};
  }
};

struct ServerNameRef {
  std::string name;
  std::string transport;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("name", &ServerNameRef::name), field("transport", &ServerNameRef::transport)};
  }
};

struct ServerToggleRequest {
  std::string name;
  bool enabled = false;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("name", &ServerToggleRequest::name), field("enabled", &ServerToggleRequest::enabled)};
  }
};

struct ServerDeleteRequest {
  std::string name;
  bool confirm = false;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("name", &ServerDeleteRequest::name), field("confirm", &ServerDeleteRequest::confirm)};
  }
};

struct ClientRef {
  std::string serverName;
  std::string transport;
  std::string clientName;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("server_name", &ClientRef::serverName), field("transport", &ClientRef::transport),
                      field("client_name", &ClientRef::clientName)};
  }
};

struct ClientRevokeRequest {
  std::string serverName;
  std::string transport;
  std::string clientName;
  bool confirm = false;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("server_name", &ClientRevokeRequest::serverName),
                      field("transport", &ClientRevokeRequest::transport),
                      field("client_name", &ClientRevokeRequest::clientName),
                      field("confirm", &ClientRevokeRequest::confirm)};
  }
};

struct TokenRequest {
  std::string token;

  static constexpr auto jsonFields() { return std::tuple{base::json::field("token", &TokenRequest::token)}; }
};

}  // namespace velmor::awggateway
