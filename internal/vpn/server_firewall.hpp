// The servers' own nftables table, inet velmor_vpn: listen ports opened
// towards the WAN, the clients' forwarded traffic limited to what each
// server allows, their networks masqueraded when they may reach the
// internet, and the GRE of enabled PPTP uplinks admitted. Rendered whole
// from the records and swapped in one nft transaction, so the kernel never
// holds half of an old and half of a new table; this file decides every
// command that touches it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/command_runner.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/vpn/record.hpp"
#include "internal/vpn/routes.hpp"
#include "internal/vpn/server.hpp"

namespace velmor::vpn {

// An uplink's route state file, read.
using RouteStateReader = std::function<base::Result<RouteState>(const Record&)>;

// The script for these records (rules only for enabled servers and enabled
// PPTP uplinks): "VPN_SERVER_FIREWALL_FAILED" when an uplink's route state
// is unusable.
[[nodiscard]] base::Result<std::string> serverNFTScript(const std::vector<ServerRecord>& servers,
                                                        const std::vector<Record>& uplinks,
                                                        const RouteStateReader& routeState);
// SHA-256 of the trimmed text as 64 lower-case hex characters.
std::string vpnFirewallHash(std::string_view text);

// The stored records with a caller's versions in their place: a given
// server replaces its stored record (and is never added), a given uplink
// replaces or joins the stored ones, which stay sorted.
void putInPlace(std::vector<ServerRecord>& servers, std::vector<Record>& uplinks, const ServerRecord* server,
                const Record* uplink);

class ServerFirewall {
 public:
  ServerFirewall() = default;
  // `runDir` keeps the script and `firewall-state.json`; a firewall that is
  // not enabled (not root, or network changes not allowed) does nothing.
  ServerFirewall(std::string runDir, bool enabled) : runDir_(std::move(runDir)), enabled_(enabled) {}

  bool enabled() const { return enabled_; }

  // Replaces the table with the one rendered from these records, reads it
  // back and records the hashes of both: "VPN_SERVER_FIREWALL_FAILED" on
  // any failure, the table then as nft left it.
  [[nodiscard]] base::Status apply(const base::Context& ctx, base::CommandRunner& runner,
                                   const std::vector<ServerRecord>& servers, const std::vector<Record>& uplinks,
                                   const RouteStateReader& routeState) const;

  // Removes the chains of the earlier iptables scheme, the first time it is
  // asked in this process: nothing makes them again. Never fails.
  void removeLegacyOnce(const base::Context& ctx, base::CommandRunner& runner);

 private:
  std::string runDir_;
  bool enabled_ = false;
  bool legacyRemoved_ = false;
};

}  // namespace velmor::vpn
