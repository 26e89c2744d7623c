// The gateway's side of uplinks: the two AmneziaWG generations only, each
// with an IPv4 endpoint reached through the configured uplink device and
// next hop and recorded in gateway.json; and the router's interfaces.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/command_runner.hpp"
#include "internal/base/json.hpp"
#include "internal/vpn/manager.hpp"

namespace velmor::awggateway {

// Why an operation refused; the API rows answer each with its status.
enum class Refusal {
  Invalid,      // the request cannot be carried out as asked
  NotFound,     // what it names does not exist
  Conflict,     // it clashes with what exists
  Failed,       // a change failed on the router or in the files, or the
                // gateway state it starts from could not be loaded
  Unavailable,  // the router or a state file could not be read to answer
                // or to check a request
};

// A failed operation and why its step refused.
struct OpError {
  Refusal why;
  base::Error error;
};
template <class T>
using OpResult = std::expected<T, OpError>;

inline std::unexpected<OpError> refuse(Refusal why, base::Error error) {
  return std::unexpected(OpError{why, std::move(error)});
}
// The same for a bare code.
inline std::unexpected<OpError> refuseCode(Refusal why, std::string_view code) {
  return refuse(why, base::Error(std::string(code)));
}

// Request records that are not JSON: a body that is not read at all, and one
// that must be empty.
struct Unread {};
struct EmptyBody {};

// One network interface of the router.
struct Interface {
  std::string name;
  std::vector<std::string> addresses;
  bool up = false;
  // A managed AmneziaWG uplink of that name is active and starts at boot.
  bool tunnel = false;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("name", &Interface::name), field("addresses", &Interface::addresses),
                      field("up", &Interface::up), field("tunnel", &Interface::tunnel)};
  }
};

// The router's interfaces by name, from `ip -j address show`;
// "AWG_GATEWAY_INTERFACES_UNAVAILABLE" when `ip` fails or answers no list.
[[nodiscard]] base::Result<std::map<std::string, Interface>> interfaceInventory(
    const base::Context& ctx, base::CommandRunner& runner, const std::vector<vpn::Tunnel>& tunnels);
// The same from an answer already read; nullopt stands for none.
[[nodiscard]] base::Result<std::map<std::string, Interface>> interfaceInventory(
    const std::optional<std::string>& addressJSON, const std::vector<vpn::Tunnel>& tunnels);
std::vector<Interface> sortedInterfaces(const std::map<std::string, Interface>& interfaces);

// The router's address as the internet reaches it, which a new server
// publishes as its endpoint: the first IPv4 address, other than a loopback
// or link-local one, of the interface that carries the main table's
// default route, from `ip -j route show default` (of several, the one with
// the lowest metric whose interface has such an address). Empty when there
// is none or `ip` cannot tell: it is only a suggestion for a form, never a
// failure.
std::string publicAddress(const base::Context& ctx, base::CommandRunner& runner,
                          const std::map<std::string, Interface>& interfaces);
// The same from an answer already read.
std::string publicAddress(std::string_view routeJSON, const std::map<std::string, Interface>& interfaces);

// "amneziawg" or "amneziawgv3", exactly.
bool uplinkTransport(std::string_view transport);

// Request records of the uplink endpoints.
struct UplinkRef {
  std::string name;
  std::string transport;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("name", &UplinkRef::name), field("transport", &UplinkRef::transport)};
  }
};

struct UplinkConfirm {
  std::string name;
  std::string transport;
  bool confirm = false;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("name", &UplinkConfirm::name), field("transport", &UplinkConfirm::transport),
                      field("confirm", &UplinkConfirm::confirm)};
  }
};

struct UplinkToggle {
  std::string name;
  std::string transport;
  bool enabled = false;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("name", &UplinkToggle::name), field("transport", &UplinkToggle::transport),
                      field("enabled", &UplinkToggle::enabled)};
  }
};

}  // namespace velmor::awggateway
