// What the router says of its tunnels, read all at once: whether each unit
// asked for is active and enabled, every link with its addresses, what the
// AmneziaWG and WireGuard tools report of every interface they run, and
// which ports are listened on. The number of commands stays the same
// whatever the number of tunnels: systemctl answers each question for all
// units in one call, `ip` and each tool are asked once.
//
// A snapshot of one moment; it changes nothing and holds no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/command_runner.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace velmor::vpn {

struct Runtime {
  bool active = false;
  bool enabled = false;
};

struct PeerState {
  std::string publicKey;
  std::string endpoint;                // empty when the peer has none
  std::int64_t latestHandshake = 0;    // Unix seconds, 0 for never
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
};

// One interface as `awg show all dump` or `wg show all dump` reports it.
struct ToolInterface {
  std::string publicKey;
  int listenPort = 0;
  std::vector<PeerState> peers;  // in the tool's order
};

struct LinkState {
  std::vector<std::string> addresses;  // "address/prefix length", every scope
  bool routable = false;               // an address beyond link scope
};

// What to read: the units whose state is wanted, the tools whose
// interfaces are, and the listening sockets of either protocol.
struct ObservationRequest {
  std::vector<std::string> units;
  std::set<std::string> tools;  // "awg", "wg"
  bool udpSockets = false;
  bool tcpSockets = false;

  // Asks for what `other` asks for too.
  void add(const ObservationRequest& other);
};

class Observation {
 public:
  // A unit that was not asked for, or that systemd does not know, is
  // neither active nor enabled.
  Runtime unit(std::string_view unit) const;
  // nullptr for a link the router does not have.
  const LinkState* link(std::string_view name) const;
  // nullptr when the tool does not run the interface, or was not asked.
  const ToolInterface* tunnel(std::string_view tool, std::string_view name) const;
  // The ports listened on ("udp" or "tcp"); empty when not asked for.
  const std::set<int>& listening(std::string_view protocol) const;
  // Whether `ip` answered; without it no link is seen.
  bool linksKnown() const { return linksKnown_; }
  // `ip -j address show` as it answered, for readers of its other fields;
  // empty when it did not.
  const std::string& addresses() const { return addressJSON_; }

 private:
  friend base::Result<Observation> observe(const base::Context& ctx, base::CommandRunner& runner,
                                           const ObservationRequest& request);
  std::map<std::string, Runtime, std::less<>> units_;
  std::map<std::string, LinkState, std::less<>> links_;
  std::map<std::string, std::map<std::string, ToolInterface, std::less<>>, std::less<>> tools_;
  std::set<int> udp_, tcp_;
  std::string addressJSON_;
  bool linksKnown_ = false;
};

// Reads what `request` names, with two systemctl calls (and one more for
// each unit without a unit file, at which is-enabled stops), one `ip`,
// one dump per tool and one `ss` per protocol. "VPN_STATE_UNAVAILABLE"
// when systemctl does not answer a word per unit; `ip`, a tool or `ss`
// that fails only leaves its part empty, so that its tunnels look
// inactive, as a failed look always has.
[[nodiscard]] base::Result<Observation> observe(const base::Context& ctx, base::CommandRunner& runner,
                                                const ObservationRequest& request);

// Parsers of the commands' answers, exposed for their tests.
// The lines of `awg|wg show all dump`, by interface name.
std::map<std::string, ToolInterface, std::less<>> parseDump(std::string_view text);
// `ip -j address show` by link name; nullopt when it is no JSON list.
std::optional<std::map<std::string, LinkState, std::less<>>> parseLinks(std::string_view json);
// The local ports of `ss -H` rows.
std::vector<int> socketPorts(std::string_view ssOutput);

}  // namespace velmor::vpn
