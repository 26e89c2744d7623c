// The gateway's nftables table, rendered whole from the server routes and
// loaded in one transaction with the removal of its previous version, so
// that there is never a moment without confinement.
#include "internal/awggateway/firewall.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/awggateway/routing.hpp"
#include "internal/base/text.hpp"
#include "internal/base/fs.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/statefile/statefile.hpp"

namespace velmor::awggateway {

using base::fail;

namespace {

// Used both in the rendered script and in gatewayFirewallTable. The two must agree, or the table
// removed before a load would not be the one the script creates.
constexpr std::string_view kTable = "velmor_awg_gateway";
// Put on the rules towards the clients, so that the far side can answer a connection but not open
// one.
constexpr std::string_view kEstablished = "ct state { established, related }";

// Writes the lines of one server's block.
class Block {
 public:
  // The name is kept twice: quoted for use in rules, and raw because tagged quotes the whole
  // comment text at once.
  explicit Block(const ServerRoute& route) : name_(base::cQuoted(route.serverName)), server_(route.serverName) {}

  // "  <rule> comment "velmor:<server>:<tag>"".
  void tagged(std::string_view rule, std::string_view tag) {
    text_ += fmt::format("  {} comment {}\n", rule, base::cQuoted(fmt::format("velmor:{}:{}", server_, tag)));
  }
  void plain(std::string_view rule) { text_ += fmt::format("  {}\n", rule); }

  const std::string& name() const { return name_; }
  // Moves the text out, so it is called once, after the last line has been added.
  std::string take() { return std::move(text_); }

 private:
  std::string name_;  // S, quoted
  std::string server_;
  std::string text_;
};

// Keeps the order and any duplicates of the routes, and fails on the first one that networkPrefix
// refuses.
base::Result<std::vector<std::string>> canonicalPushRoutes(const ServerRoute& route) {
  std::vector<std::string> out;
  for (const auto& r : route.pushRoutes) {
    VELMOR_ASSIGN_OR_RETURN(std::string canonical, networkPrefix(r));
    out.push_back(std::move(canonical));
  }
  return out;
}

// What a system-egress server's clients must never reach through the
// router's own routing: the corporate networks, the networks the router
// knows, and every server's client network.
base::Result<std::vector<std::string>> blockedNetworks(const std::map<std::string, ServerRoute>& routes,
                                                       const ServerRoute& route) {
  std::vector<std::string> texts = kCorporateNetworks;
  texts.insert(texts.end(), route.systemBlockedNetworks.begin(), route.systemBlockedNetworks.end());
  // Disabled servers and the server itself are included, so a bad network on a disabled server
  // fails this rendering too.
  for (const auto& [name, other] : routes) texts.push_back(other.clientNetwork);
  // Sorts the texts as written, before they are made canonical, so the order of the rules does not
  // depend on how the route lists its networks.
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& text : texts) {
    VELMOR_ASSIGN_OR_RETURN(std::string canonical, networkPrefix(text));
    if (seen.insert(canonical).second) out.push_back(std::move(canonical));
  }
  return out;
}

void corporateLines(Block& b, const ServerRoute& route) {
  for (const auto& local : route.localNetworks) {
    for (const auto& push : route.pushRoutes) {
      std::string i = networkIntersection(push, local);
      if (i.empty()) continue;
      b.tagged(fmt::format("iifname {} ip daddr {} counter accept", b.name(), i), "corporate");
      b.tagged(fmt::format("ip saddr {} oifname {} {} counter accept", i, b.name(), kEstablished),
               "corporate-return");
    }
  }
}

base::Status systemEgressLines(Block& b, const std::map<std::string, ServerRoute>& routes, const ServerRoute& route,
                               const std::string& client, const std::vector<std::string>& push) {
  VELMOR_ASSIGN_OR_RETURN(std::vector<std::string> blocked, blockedNetworks(routes, route));
  for (const auto& p : blocked) {
    b.tagged(fmt::format("iifname {} ip daddr {} counter drop", b.name(), p), "system-local");
    b.tagged(fmt::format("oifname {} ip saddr {} counter drop", b.name(), p), "system-local-return");
  }
  for (const auto& r : push) {
    // No outgoing interface is named, because the router's own routing picks it; the source must
    // lie in the client network instead.
    b.tagged(fmt::format("iifname {} ip saddr {} ip daddr {} counter accept", b.name(), client, r), "system-egress");
  }
  b.tagged(fmt::format("oifname {} ip daddr {} {} counter accept", b.name(), client, kEstablished), "system-return");
  b.plain(fmt::format("iifname {} counter drop", b.name()));
  // Catches packets with a client address that come in on some other interface.
  b.plain(fmt::format("ip saddr {} counter drop", client));
  return {};
}

// The accepts need both the server's interface and its egress. If routing sends a client packet
// out elsewhere, no egress rule matches and the drops at the end take it.
void interfaceEgressLines(Block& b, const ServerRoute& route, const std::string& client,
                          const std::vector<std::string>& push) {
  const std::string egress = base::cQuoted(route.egressInterface);
  for (const auto& r : push) {
    b.tagged(fmt::format("iifname {} oifname {} ip daddr {} counter accept", b.name(), egress, r), "egress");
  }
  b.tagged(fmt::format("iifname {} oifname {} {} counter accept", egress, b.name(), kEstablished), "return");
  b.tagged(fmt::format("iifname {} counter drop", b.name()), "isolate-interface");
  b.tagged(fmt::format("ip saddr {} counter drop", client), "isolate-source");
}

// Both kinds of network are parsed before any line is written. corporateLines would silently skip
// a push route it cannot parse, so the check here is what turns one into an error.
base::Result<std::string> serverBlock(const std::map<std::string, ServerRoute>& routes, const ServerRoute& route) {
  VELMOR_ASSIGN_OR_RETURN(std::string client, networkPrefix(route.clientNetwork));
  VELMOR_ASSIGN_OR_RETURN(std::vector<std::string> push, canonicalPushRoutes(route));
  Block b(route);
  corporateLines(b, route);
  if (systemEgress(route.egressInterface)) {
    VELMOR_TRY(systemEgressLines(b, routes, route, client, push));
  } else {
    interfaceEgressLines(b, route, client, push);
  }
  return b.take();
}

}  // namespace

std::string networkIntersection(std::string_view a, std::string_view b) {
  auto pa = base::IPPrefix::parse(a);
  auto pb = base::IPPrefix::parse(b);
  if (!pa || !pb) return {};
  const base::IPPrefix na = pa->masked();
  const base::IPPrefix nb = pb->masked();
  if (!na.contains(nb.addr()) && !nb.contains(na.addr())) return {};
  // The longer prefix is the narrower network; with equal lengths both are the same network by
  // now.
  return (nb.bits() > na.bits() ? nb : na).toString();
}

base::Result<std::string> renderIsolationFirewall(const std::map<std::string, ServerRoute>& routes,
                                                  const std::map<std::string, bool>& enabled,
                                                  const AccessRules& access) {
  std::string blocks;
  // The map's name order keeps the script the same from one load to the
  // next, so that an unchanged setup gives an unchanged file.
  for (const auto& [name, route] : routes) {
    auto on = enabled.find(name);
    if (on == enabled.end() || !on->second) continue;
    // Gets all the routes, not just the enabled ones, because a system egress blocks every
    // server's client network.
    VELMOR_ASSIGN_OR_RETURN(std::string block, serverBlock(routes, route));
    blocks += block;
  }
  std::string s = fmt::format("table inet {} {{\n", kTable);
  s += access.sets;
  // Both chains accept by default and run before the usual filter priority of 0. An accept here
  // ends only this chain, and later tables may still drop the packet; a drop is final.
  s += " chain acl_input { type filter hook input priority -60; policy accept;\n";
  s += access.input;
  s += " }\n chain forward {\n  type filter hook forward priority -40; policy accept;\n";
  // Must come before the blocks, whose accepts would otherwise let a packet through before an
  // access rule saw it.
  s += access.forward;
  s += blocks;
  s += " }\n}\n";
  return s;
}

nftables::OwnedTable gatewayFirewallTable(const std::string& runDir) {
  // The run directory also holds the control socket, which the web group
  // reaches: 0750 when it has to be made here.
  return nftables::OwnedTable("inet", std::string(kTable), runDir + "/isolation.nft", 0750,
                              "AWG_GATEWAY_FIREWALL_FAILED");
}

base::Status reconcileIsolationFirewall(const base::Context& ctx, base::CommandRunner& runner,
                                        const std::string& runDir, const std::map<std::string, ServerRoute>& routes,
                                        const std::map<std::string, bool>& enabled, const AccessRules& access) {
  // Rendering comes first, so a bad network returns before a command runs or a file is written.
  VELMOR_ASSIGN_OR_RETURN(std::string script, renderIsolationFirewall(routes, enabled, access));
  return gatewayFirewallTable(runDir).apply(ctx, runner, script);
}

}  // namespace velmor::awggateway
