// Uplink failover: servers leave an AmneziaWG uplink that stopped
// handshaking for the first ready one, and return to the administrator's
// choice as soon as it is ready again.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/awggateway/gateway_state.hpp"
#include "internal/vpn/manager.hpp"

namespace velmor::awggateway {

// A handshake at most this old makes an uplink ready, here and in status.
inline constexpr std::int64_t kReadyHandshakeAge = 180;
// Consecutive passes an uplink may fail before its servers may leave it.
inline constexpr int kFailoverStrikes = 3;

// Whether an uplink's last handshake is recent enough to carry traffic.
bool handshakeReady(const vpn::Tunnel& t);

// The uplinks servers may fail over between: active AmneziaWG tunnels that
// start at boot, managed or not, by name in byte order, with readiness.
struct FailoverCandidates {
  std::vector<std::string> names;
  std::map<std::string, bool> ready;
};
FailoverCandidates failoverCandidates(const std::vector<vpn::Tunnel>& tunnels);

// The egress `route` should use now. System egresses never move; the
// preferred uplink wins as soon as it is ready; a current uplink that
// failed kFailoverStrikes passes gives way to the first ready candidate.
std::string selectServerEgress(const std::vector<std::string>& candidates, const std::map<std::string, bool>& ready,
                               const std::map<std::string, int>& failCounts, const ServerRoute& route);

}  // namespace velmor::awggateway
