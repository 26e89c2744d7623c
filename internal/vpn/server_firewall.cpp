// How the servers' table is rendered, loaded and read back; the rules it
// holds are described with the class.
#include "internal/vpn/server_firewall.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "internal/base/digest.hpp"
#include "internal/base/fs.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/base/text.hpp"
#include "internal/nftables/table.hpp"
#include "internal/statefile/statefile.hpp"

namespace velmor::vpn {

using base::fail;

namespace {

// The script header and the loader in apply both take the name from here, so the table that is
// rendered is also the one that is loaded and read back.
constexpr std::string_view kTable = "velmor_vpn";
// Every admitting rule marks the packet (bit 0) so that later tables can
// tell it was let in here.
constexpr std::string_view kAccept = "meta mark set (meta mark | 0x00000001) counter accept";
// Bounds the delete runs for each chain. The loop otherwise ends only at a failed command, so a
// runner that always reports success would keep it going forever.
constexpr int kLegacyAttempts = 64;

// The two hashes cover different texts, the rendered script and nft's own listing of the loaded
// table, so they need not be equal to each other.
struct VPNFirewallState {
  int schema = 1;
  std::string desiredHash;
  std::string readbackHash;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("schema", &VPNFirewallState::schema),
                      field("desired_hash", &VPNFirewallState::desiredHash),
                      field("readback_hash", &VPNFirewallState::readbackHash)};
  }
};

// `velmor:<transport>/<name>`, the start of every comment of a server.
std::string commentPrefix(const ServerInput& in) { return fmt::format("velmor:{}/{}", in.transport, in.name); }

// Returns the whole clause with its keyword, for example `comment "velmor:l2tp/gamma:ike"`, which
// callers put at the end of a rule.
std::string comment(const ServerInput& in, std::string_view tag) {
  return "comment " + base::cQuoted(fmt::format("{}:{}", commentPrefix(in), tag));
}

// The match that selects a server's client traffic: PPP servers share
// their interfaces among clients (ppp0, ppp1, ...), so they are told
// apart by their client network; the others own an interface named
// after them.
std::string serverNFTSource(const ServerRecord& r) {
  const auto& t = r.input.transport;
  if (t == "l2tp" || t == "pptp") return "ip saddr " + networkString(r.input.clientNetwork);
  return "iifname " + base::cQuoted(r.input.name);
}

// Writes the transport's full set of rules once per WAN interface: two interfaces and an l2tp
// server make six rules.
void inputRules(std::string& s, const ServerRecord& r) {
  const ServerInput& in = r.input;
  std::vector<std::string> matches;
  for (const auto& wan : in.wanInterfaces) matches.push_back("iifname " + base::cQuoted(wan) + " ");
  // Without WAN interfaces a single empty match keeps the loop running once, and the rules then
  // apply on any interface. The other matches bring their own trailing space, so the empty one
  // leaves no gap.
  if (matches.empty()) matches.emplace_back();
  for (const auto& i : matches) {
    if (in.transport == "l2tp") {
      s += fmt::format("  {}udp dport {{ 500, 4500 }} {} {}\n", i, kAccept, comment(in, "ike"));
      s += fmt::format("  {}meta l4proto esp {} {}\n", i, kAccept, comment(in, "esp"));
      // Matches port 1701 only for packets that arrived through IPsec; plain L2TP gets neither the
      // mark nor the accept from this rule.
      s += fmt::format("  {}udp dport 1701 meta ipsec exists {} {}\n", i, kAccept, comment(in, "l2tp-ipsec"));
    } else if (in.transport == "pptp") {
      s += fmt::format("  {}tcp dport 1723 {} {}\n", i, kAccept, comment(in, "control"));
      s += fmt::format("  {}meta l4proto gre {} {}\n", i, kAccept, comment(in, "gre"));
    } else {
      s += fmt::format("  {}udp dport {} {} {}\n", i, in.listenPort, kAccept, comment(in, "listen"));
    }
  }
}

// A PPTP uplink's GRE comes back from its server's address through the
// device its endpoint route uses; without a usable route state there is
// nothing safe to admit, so the whole rendering fails.
base::Result<std::string> pptpUplinkRule(const Record& uplink, const RouteStateReader& routeState) {
  auto state = routeState(uplink);
  if (!state || state->schema != 1) return fail("VPN_SERVER_FIREWALL_FAILED");
  const EndpointRoute& e = state->endpoint;
  if (e.family != "-4" || e.device.empty() || !e.prefix.ends_with("/32") ||
      !base::IPAddr::parse(std::string_view(e.prefix).substr(0, e.prefix.size() - 3))) {
    return fail("VPN_SERVER_FIREWALL_FAILED");
  }
  return fmt::format("  iifname {} ip saddr {} meta l4proto gre {} comment {}\n", base::cQuoted(e.device), e.prefix,
                     kAccept, base::cQuoted(fmt::format("velmor:pptp/{}:client-gre", uplink.name)));
}

// The first verdict ends the chain for a packet, so the order is the policy: isolation, then
// listed destinations, then one closing rule that decides everything left from this server's
// clients.
void forwardRules(std::string& s, const ServerRecord& r) {
  const ServerInput& in = r.input;
  const std::string src = serverNFTSource(r);
  const std::string net = networkString(in.clientNetwork);
  // Must come before the accepts: the internet rule has no destination match and would otherwise
  // let clients reach each other.
  if (in.clientIsolation) s += fmt::format("  {} ip daddr {} counter drop {}\n", src, net, comment(in, "isolation"));
  for (const auto& d : in.accessDestinations) {
    s += fmt::format("  {} ip daddr {} {} {}\n", src, d, kAccept, comment(in, "access"));
  }
  if (in.internetAccess) {
    s += fmt::format("  {} {} {}\n", src, kAccept, comment(in, "internet"));
  } else {
    s += fmt::format("  {} counter drop {}\n", src, comment(in, "deny"));
  }
}

// iptables works on the filter table when no -t is given, so only nat has to be named.
std::vector<std::string> legacyArgs(std::string_view table, std::vector<std::string> args) {
  if (table == "nat") args.insert(args.begin(), {"-t", "nat"});
  return args;
}

}  // namespace

// Rules follow the order of the given vectors, so the same records in another order give another
// text and another hash.
base::Result<std::string> serverNFTScript(const std::vector<ServerRecord>& servers,
                                          const std::vector<Record>& uplinks, const RouteStateReader& routeState) {
  // Policy accept leaves unmatched packets to other tables. An accept here ends only this chain,
  // so chains with a higher priority number on the same hook still see the packet, with its mark.
  std::string s = fmt::format("table inet {} {{\n chain input {{\n  type filter hook input priority -30; policy accept;\n",
                              kTable);
  for (const auto& r : servers) {
    if (r.enabled) inputRules(s, r);
  }
  for (const auto& u : uplinks) {
    // Checked before the route state is read, so a disabled or non-PPTP uplink without one cannot
    // fail the rendering.
    if (!u.enabled || u.transport != "pptp") continue;
    VELMOR_ASSIGN_OR_RETURN(std::string rule, pptpUplinkRule(u, routeState));
    s += rule;
  }
  s += " }\n chain forward {\n  type filter hook forward priority -30; policy accept;\n";
  // Stands ahead of the server rules so that replies to clients pass; isolation, access and deny
  // then judge only packets outside established or related connections.
  s += fmt::format("  ct state {{ established, related }} {} comment \"velmor vpn stateful\"\n", kAccept);
  for (const auto& r : servers) {
    if (r.enabled) forwardRules(s, r);
  }
  s += " }\n chain nat_postrouting {\n  type nat hook postrouting priority 80; policy accept;\n";
  for (const auto& r : servers) {
    // A server limited to access destinations gets no masquerade, so those hosts see the clients'
    // own addresses as far as this table is concerned.
    if (!r.enabled || !r.input.internetAccess) continue;
    s += fmt::format("  ip saddr {} counter masquerade {}\n", networkString(r.input.clientNetwork),
                     comment(r.input, "nat"));
  }
  s += " }\n}\n";
  return s;
}

std::string vpnFirewallHash(std::string_view text) { return base::sha256Hex(base::trimSpace(text)); }

void putInPlace(std::vector<ServerRecord>& servers, std::vector<Record>& uplinks, const ServerRecord* server,
                const Record* uplink) {
  if (server != nullptr) {
    // Transport and name together are the key; servers of different transports may share a name.
    for (auto& r : servers) {
      if (r.input.transport == server->input.transport && r.input.name == server->input.name) r = *server;
    }
  }
  if (uplink == nullptr) return;
  auto same = std::find_if(uplinks.begin(), uplinks.end(), [&](const Record& r) {
    return r.transport == uplink->transport && r.name == uplink->name;
  });
  // The key is unchanged, so replacing in place keeps the order and no sort is needed.
  if (same != uplinks.end()) {
    *same = *uplink;
    return;
  }
  uplinks.push_back(*uplink);
  std::sort(uplinks.begin(), uplinks.end(),
            [](const Record& a, const Record& b) { return std::tie(a.transport, a.name) < std::tie(b.transport, b.name); });
}


base::Status ServerFirewall::apply(const base::Context& ctx, base::CommandRunner& runner,
                                   const std::vector<ServerRecord>& servers, const std::vector<Record>& uplinks,
                                   const RouteStateReader& routeState) const {
  if (!enabled_) return {};
  // Rendering comes first: an unusable route state returns here, before any command runs or any
  // file is written.
  VELMOR_ASSIGN_OR_RETURN(std::string script, serverNFTScript(servers, uplinks, routeState));
  VPNFirewallState state;
  state.desiredHash = vpnFirewallHash(script);
  const nftables::OwnedTable table("inet", std::string(kTable), runDir_ + "/firewall.nft", 0700,
                                   "VPN_SERVER_FIREWALL_FAILED");
  // The state file is written only after both the load and the read-back succeed. If the read-back
  // fails, the new table is loaded while the file still holds the previous hashes.
  VELMOR_TRY(table.apply(ctx, runner, script));
  VELMOR_ASSIGN_OR_RETURN(std::string readback, table.readBack(ctx, runner));
  state.readbackHash = vpnFirewallHash(readback);
  if (!statefile::Write(runDir_ + "/firewall-state.json", state)) return fail("VPN_SERVER_FIREWALL_FAILED");
  return {};
}

void ServerFirewall::removeLegacyOnce(const base::Context& ctx, base::CommandRunner& runner) {
  if (!enabled_ || legacyRemoved_) return;
  // Set before the commands run, so failed removals are not tried again by this object. A disabled
  // firewall returns earlier and leaves the flag alone.
  legacyRemoved_ = true;
  struct Chain {
    std::string_view table, builtin, own;
  };
  // For each chain the jumps go first, then the rules, then the chain itself, because iptables
  // refuses to delete a chain that is still referenced or not empty.
  for (const Chain& c : {Chain{"filter", "INPUT", "VELMOR_VPN_IN"}, Chain{"filter", "FORWARD", "VELMOR_VPN_FWD"},
                         Chain{"nat", "POSTROUTING", "VELMOR_VPN_NAT"}}) {
    const std::string builtin(c.builtin), own(c.own);
    // Each run removes one jump; an earlier scheme may have added several.
    for (int i = 0; i < kLegacyAttempts; ++i) {
      if (!runner.Run(ctx, "iptables-legacy", legacyArgs(c.table, {"-D", builtin, "-j", own})).ok()) break;
    }
    (void)runner.Run(ctx, "iptables-legacy", legacyArgs(c.table, {"-F", own}));
    (void)runner.Run(ctx, "iptables-legacy", legacyArgs(c.table, {"-X", own}));
  }
}

}  // namespace velmor::vpn
