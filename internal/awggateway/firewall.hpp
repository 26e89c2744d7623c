// The gateway firewall: one nftables table, inet velmor_awg_gateway,
// rewritten whole whenever servers, egresses or access lists change. It
// confines every enabled server's clients to their push routes through
// their egress (and the approved corporate networks).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/awggateway/gateway_state.hpp"
#include "internal/base/command_runner.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/nftables/table.hpp"

namespace velmor::awggateway {

// The corporate networks, in this order: what corporate clients may reach.
inline const std::vector<std::string> kCorporateNetworks = {"192.168.10.0/24", "172.31.254.0/24"};

// The access-list pieces placed into the table: set definitions, rules of
// the acl_input chain, and forward rules that come before every server's
// block. Empty until access lists are stored.
struct AccessRules {
  std::string sets;
  std::string input;
  std::string forward;
};

// The narrower of two networks when one contains the other's network
// address, in canonical form; empty otherwise or when either fails to
// parse.
std::string networkIntersection(std::string_view a, std::string_view b);

// The script without the delete line. Only servers marked true in
// `enabled` get a block; a bad client network or push route is
// "VPN_SERVER_NETWORK_INVALID".
[[nodiscard]] base::Result<std::string> renderIsolationFirewall(const std::map<std::string, ServerRoute>& routes,
                                                                const std::map<std::string, bool>& enabled,
                                                                const AccessRules& access);

// The gateway's table, its script in <runDir>/isolation.nft; every failure
// is "AWG_GATEWAY_FIREWALL_FAILED".
nftables::OwnedTable gatewayFirewallTable(const std::string& runDir);

// Renders the table and replaces the loaded one by it in one transaction
// (gatewayFirewallTable): "AWG_GATEWAY_FIREWALL_FAILED" when writing,
// checking or loading fails, the previous table staying in force.
[[nodiscard]] base::Status reconcileIsolationFirewall(const base::Context& ctx, base::CommandRunner& runner,
                                                      const std::string& runDir,
                                                      const std::map<std::string, ServerRoute>& routes,
                                                      const std::map<std::string, bool>& enabled,
                                                      const AccessRules& access);

}  // namespace velmor::awggateway
