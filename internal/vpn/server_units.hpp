// The servers as the router runs them: which systemd unit starts each
// server and which provider file it reads, what to observe of them, and
// whether a server really serves its stored configuration.
//
// A server counts as running only when its unit is active and what the unit
// brought up matches the record: for the peer transports an interface of the
// server's name with the stored listen port and public key, for OpenVPN its
// tun device and UDP port, for L2TP and PPTP the ports their daemons listen
// on. Nothing here changes the router; a command that fails only makes a
// server look stopped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/command_runner.hpp"
#include "internal/base/context.hpp"
#include "internal/vpn/observe.hpp"
#include "internal/vpn/peer_server_files.hpp"
#include "internal/vpn/server.hpp"
#include "internal/vpn/source.hpp"

namespace velmor::vpn {

class ServerUnits {
 public:
  struct Options {
    // The peer transports' rows: their servers use the uplinks' unit
    // templates (the AWG2 row knows whether the userspace unit is there).
    const std::vector<Source>* sources = nullptr;
    // Their configuration paths and keys.
    const PeerServerFiles* peers = nullptr;
    // Where OpenVPN servers' provider files live.
    std::string openVPNDir;
    std::shared_ptr<base::CommandRunner> runner;
  };

  ServerUnits() = default;
  explicit ServerUnits(Options options) : o_(std::move(options)) {}

  // The systemd unit and provider file of a server; empty when none.
  std::string unit(const ServerRecord& record) const;
  std::string providerPath(const ServerRecord& record) const;

  // What to observe for these servers: their units, the tools that run
  // their interfaces and the sockets their transports listen on.
  ObservationRequest observation(const std::vector<ServerRecord>& records) const;
  // Whether the server really serves its stored configuration, as `seen`
  // shows it.
  Runtime runtime(const ServerRecord& record, const Observation& seen) const;
  // The same for one server, observed now.
  Runtime runtime(const base::Context& ctx, const ServerRecord& record) const;

 private:
  Options o_;
};

}  // namespace velmor::vpn
