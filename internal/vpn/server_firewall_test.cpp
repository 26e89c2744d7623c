/*
 * Checks the rendered script as plain text first, then the loading of it through a manager whose
 * commands go to a model of the router. The rendering tests build records and route states in
 * memory and compare the full script, so rule order and spacing count too. The fixture tests store
 * records, apply the firewall and look at three traces: the files in the run directory, the
 * model's table and the list of commands. The last test drives the firewall class directly with a
 * fake runner, to count the legacy removals.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/text.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/testing/fake_runner.hpp"
#include "internal/vpn/manager.hpp"
#include "internal/testing/vpn_server_fixture.hpp"

namespace velmor::vpn {
namespace {

using velmor::vpn::testing::ServerWorld;

// The constant in the implementation is local to its file, so this is a second copy; a change to
// the accepting text has to be made in both.
constexpr std::string_view kAccept = "meta mark set (meta mark | 0x00000001) counter accept";

// Defaults to an enabled server with internet access on port 51821, without WAN interfaces or
// isolation, so each test sets only what it is about.
ServerRecord server(const std::string& name, const std::string& transport, const std::string& network,
                    bool enabled = true) {
  ServerRecord r;
  r.input.name = name;
  r.input.transport = transport;
  r.input.clientNetwork = network;
  r.input.listenPort = 51821;
  r.input.internetAccess = true;
  r.enabled = enabled;
  r.createdAt = r.updatedAt = "2026-06-01T00:00:00Z";
  return r;
}

Record uplink(const std::string& name, const std::string& transport, bool enabled) {
  Record r;
  r.name = name;
  r.transport = transport;
  r.method = "text";
  r.enabled = enabled;
  return r;
}

// A state that satisfies every check of the PPTP uplink rule: IPv4, a /32 prefix with a parsable
// address, and a device. The failure cases below start from it and spoil one field each.
RouteState pptpRoute(const std::string& name) {
  RouteState s;
  s.name = name;
  s.transport = "pptp";
  s.endpoint = EndpointRoute{.family = "-4", .prefix = "198.51.100.7/32", .gateway = "192.0.2.1", .device = "wan0"};
  return s;
}

// Route states by uplink name; a missing one reads as a missing file.
auto routeStates(std::map<std::string, RouteState> states) {
  // The map is moved into the closure, so the reader owns its states and can be passed on as a
  // temporary.
  return [states = std::move(states)](const Record& r) -> base::Result<RouteState> {
    auto it = states.find(r.name);
    if (it == states.end()) return base::fail(base::Error::fromErrno("open", r.name, ENOENT));
    return it->second;
  };
}

// Expected texts write {A} for the accepting part. nft's own braces, as in `{ 500, 4500 }`, do not
// match the placeholder and stay as they are.
std::string withAccept(std::string text) { return base::replaceAll(text, "{A}", kAccept); }

// The frame that is rendered even without records: three chains and the stateful rule. An apply
// with nothing enabled therefore loads this table and so clears the rules of servers that were on
// before.
const std::string kEmpty = withAccept(
    "table inet velmor_vpn {\n"
    " chain input {\n"
    "  type filter hook input priority -30; policy accept;\n"
    " }\n"
    " chain forward {\n"
    "  type filter hook forward priority -30; policy accept;\n"
    "  ct state { established, related } {A} comment \"velmor vpn stateful\"\n"
    " }\n"
    " chain nat_postrouting {\n"
    "  type nat hook postrouting priority 80; policy accept;\n"
    " }\n"
    "}\n");

TEST(ServerNFTScript, NothingEnabledKeepsTheThreeChains) {
  auto none = serverNFTScript({}, {}, routeStates({}));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, kEmpty);
  // Disabled servers and uplinks that are not enabled PPTP ones add
  // nothing, and their route states are never read.
  auto off = serverNFTScript({server("srv1", "amneziawg", "10.8.0.1/24", false)},
                             {uplink("up1", "pptp", false), uplink("awg1", "amneziawg", true)}, routeStates({}));
  // An attempt to read up1's state would have failed the rendering, since the reader here knows no
  // names.
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, kEmpty);
}

// Each server covers a different branch: alpha two WAN interfaces, beta isolation and destinations
// without internet, delta PPTP, gamma L2TP with isolation, and omega a disabled record.
TEST(ServerNFTScript, EveryKindOfServerAndAPPTPUplink) {
  ServerRecord alpha = server("alpha", "amneziawg", "10.8.0.1/24");
  alpha.input.wanInterfaces = {"eth0", "ppp0"};
  ServerRecord beta = server("beta", "wireguard", "10.9.0.0/24");
  beta.input.listenPort = 51822;
  // Without internet access beta's forward rules end in a drop and no masquerade is made for it,
  // although both of its destinations are accepted.
  beta.input.internetAccess = false;
  beta.input.clientIsolation = true;
  beta.input.accessDestinations = {"192.168.10.0/24", "172.31.254.0/24"};
  // No WAN interface is set, so delta's two input rules must come out without an iifname match.
  ServerRecord delta = server("delta", "pptp", "10.11.0.0/24");
  delta.input.internetAccess = false;
  ServerRecord gamma = server("gamma", "l2tp", "10.10.0.1/24");
  gamma.input.wanInterfaces = {"eth0"};
  gamma.input.clientIsolation = true;
  ServerRecord omega = server("omega", "amneziawgv3", "10.12.0.0/24", false);

  // awg1 is enabled but has no route state in the map; the rendering succeeds only because states
  // are read for PPTP uplinks alone.
  auto got = serverNFTScript({alpha, beta, delta, gamma, omega},
                             {uplink("awg1", "amneziawg", true), uplink("up1", "pptp", true)},
                             routeStates({{"up1", pptpRoute("up1")}}));
  ASSERT_TRUE(got) << got.error().text();
  // Compared as one text, so a rule in the wrong chain or in the wrong order fails as surely as a
  // missing one.
  EXPECT_EQ(*got,
            withAccept(
                "table inet velmor_vpn {\n"
                " chain input {\n"
                "  type filter hook input priority -30; policy accept;\n"
                "  iifname \"eth0\" udp dport 51821 {A} comment \"velmor:amneziawg/alpha:listen\"\n"
                "  iifname \"ppp0\" udp dport 51821 {A} comment \"velmor:amneziawg/alpha:listen\"\n"
                "  udp dport 51822 {A} comment \"velmor:wireguard/beta:listen\"\n"
                "  tcp dport 1723 {A} comment \"velmor:pptp/delta:control\"\n"
                "  meta l4proto gre {A} comment \"velmor:pptp/delta:gre\"\n"
                "  iifname \"eth0\" udp dport { 500, 4500 } {A} comment \"velmor:l2tp/gamma:ike\"\n"
                "  iifname \"eth0\" meta l4proto esp {A} comment \"velmor:l2tp/gamma:esp\"\n"
                "  iifname \"eth0\" udp dport 1701 meta ipsec exists {A} comment \"velmor:l2tp/gamma:l2tp-ipsec\"\n"
                "  iifname \"wan0\" ip saddr 198.51.100.7/32 meta l4proto gre {A} comment "
                "\"velmor:pptp/up1:client-gre\"\n"
                " }\n"
                " chain forward {\n"
                "  type filter hook forward priority -30; policy accept;\n"
                "  ct state { established, related } {A} comment \"velmor vpn stateful\"\n"
                "  iifname \"alpha\" {A} comment \"velmor:amneziawg/alpha:internet\"\n"
                "  iifname \"beta\" ip daddr 10.9.0.0/24 counter drop comment \"velmor:wireguard/beta:isolation\"\n"
                "  iifname \"beta\" ip daddr 192.168.10.0/24 {A} comment \"velmor:wireguard/beta:access\"\n"
                "  iifname \"beta\" ip daddr 172.31.254.0/24 {A} comment \"velmor:wireguard/beta:access\"\n"
                "  iifname \"beta\" counter drop comment \"velmor:wireguard/beta:deny\"\n"
                "  ip saddr 10.11.0.0/24 counter drop comment \"velmor:pptp/delta:deny\"\n"
                "  ip saddr 10.10.0.0/24 ip daddr 10.10.0.0/24 counter drop comment \"velmor:l2tp/gamma:isolation\"\n"
                "  ip saddr 10.10.0.0/24 {A} comment \"velmor:l2tp/gamma:internet\"\n"
                " }\n"
                " chain nat_postrouting {\n"
                "  type nat hook postrouting priority 80; policy accept;\n"
                "  ip saddr 10.8.0.0/24 counter masquerade comment \"velmor:amneziawg/alpha:nat\"\n"
                "  ip saddr 10.10.0.0/24 counter masquerade comment \"velmor:l2tp/gamma:nat\"\n"
                " }\n"
                "}\n"));
}

TEST(ServerNFTScript, AnEnabledPPTPUplinkNeedsAUsableRouteState) {
  // Builds a fresh good state each time, so one case's change cannot leak into the next.
  auto change = [](std::function<void(RouteState&)> f) {
    RouteState s = pptpRoute("up1");
    f(s);
    return std::map<std::string, RouteState>{{"up1", s}};
  };
  // "missing" fails in the reader itself, the others in the checks on its result. The /24 prefix
  // is refused by its ending; "endpoint/32" passes that check and is refused because no address
  // can be parsed from it.
  const std::vector<std::pair<std::string, std::map<std::string, RouteState>>> cases = {
      {"missing", {}},
      {"schema 2", change([](RouteState& s) { s.schema = 2; })},
      {"IPv6 endpoint", change([](RouteState& s) { s.endpoint.family = "-6"; })},
      {"no device", change([](RouteState& s) { s.endpoint.device.clear(); })},
      {"not a host prefix", change([](RouteState& s) { s.endpoint.prefix = "198.51.100.0/24"; })},
      {"no address", change([](RouteState& s) { s.endpoint.prefix = "endpoint/32"; })},
  };
  for (const auto& [name, states] : cases) {
    auto got = serverNFTScript({}, {uplink("up1", "pptp", true)}, routeStates(states));
    ASSERT_FALSE(got) << name;
    // The reader's own error, here ENOENT, must not come through: callers see one code whatever
    // was wrong with the state.
    EXPECT_EQ(got.error().text(), "VPN_SERVER_FIREWALL_FAILED") << name;
  }
}

TEST(VPNFirewallHash, SHA256OfTheTrimmedText) {
  // The well-known SHA-256 digest of "abc", which pins both the algorithm and the lower-case hex
  // form.
  EXPECT_EQ(vpnFirewallHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Whitespace is dropped at both ends, so a listing that differs only in trailing newlines keeps
  // its hash.
  EXPECT_EQ(vpnFirewallHash(" \n abc\n\n"), vpnFirewallHash("abc"));
  EXPECT_EQ(vpnFirewallHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A manager allowed to change the router's network, as the daemon is
// when it runs as root with VELMOR_NETWORK_APPLY=1.
class ServerFirewall : public ::testing::Test, public ServerWorld {
 protected:
  // Runs after the ServerWorld base is built, so each test starts with a manager that may apply.
  ServerFirewall() { allowNetworkApply(); }

  std::string runDir() const { return paths_.serverRunDir; }
  std::string script() const { return readFile(runDir() + "/firewall.nft"); }
  // Asks with the same arguments as the firewall's read-back, so that its hash can be compared
  // with the recorded one.
  std::string listing() {
    return model_->Run(ctx_, "nft", {"--stateless", "list", "table", "inet", "velmor_vpn"}).output;
  }
  // A path that cannot be read gives 0, which differs from the modes expected below, so a missing
  // file fails the check. The mask drops the file type bits.
  static unsigned mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Returns a copy of the calls after the first `from` ones; `from` must be an earlier size of the
  // same list.
  std::vector<std::string> callsSince(std::size_t from) const {
    auto all = model_->calls();
    return {all.begin() + static_cast<long>(from), all.end()};
  }
};

TEST_F(ServerFirewall, DisabledFirewallRunsNothing) {
  // A second world beside the fixture's own, because the fixture has already been allowed to
  // change the network.
  ServerWorld plain;  // the fixture's own probe: not allowed to apply
  ASSERT_FALSE(plain.manager_->serverFirewallEnabled());
  plain.storeRecord(server("srv1", "amneziawg", "10.8.0.1/24"));
  // Being disabled counts as success, so callers need no special case on a router they may not
  // change.
  ASSERT_TRUE(plain.manager_->applyServerFirewall(plain.ctx_, nullptr, nullptr));
  EXPECT_TRUE(plain.model_->calls().empty());
  EXPECT_FALSE(std::filesystem::exists(plain.paths_.serverRunDir));
}

TEST_F(ServerFirewall, FirstLoadCreatesLaterLoadsReplaceAndRecordHashes) {
  ServerRecord srv1 = server("srv1", "amneziawg", "10.8.0.1/24");
  storeRecord(srv1);
  ASSERT_TRUE(manager_->applyServerFirewall(ctx_, nullptr, nullptr));
  // Rendered apart from the manager, to give the text that the stored record should lead to.
  auto rendered = serverNFTScript({srv1}, {}, routeStates({}));
  ASSERT_TRUE(rendered);
  EXPECT_EQ(script(), *rendered) << "no delete line before the table exists";
  EXPECT_EQ(mode(runDir()), 0700u);
  EXPECT_EQ(mode(runDir() + "/firewall.nft"), 0600u);
  EXPECT_EQ(mode(runDir() + "/firewall-state.json"), 0600u);
  const std::string loaded = listing();
  EXPECT_NE(loaded.find("velmor:amneziawg/srv1:nat"), std::string::npos) << loaded;
  // The exact text fixes the order of the keys as well. The second hash is taken from the listing
  // and not from the script.
  EXPECT_EQ(readFile(runDir() + "/firewall-state.json"),
            R"({"schema":1,"desired_hash":")" + vpnFirewallHash(*rendered) + R"(","readback_hash":")" +
                vpnFirewallHash(loaded) + R"("})");

  // The second load swaps the table in the same transaction.
  const auto before = model_->calls().size();
  ASSERT_TRUE(manager_->applyServerFirewall(ctx_, nullptr, nullptr));
  // Taken before listing() is called again, since that runs an nft command on the model too.
  const auto calls = callsSince(before);
  // The delete line is put in front by the loader, after apply has hashed the rendered text; the
  // desired hash is thus the same for a first and a later load of the same records.
  EXPECT_EQ(script(), "delete table inet velmor_vpn\n" + *rendered);
  EXPECT_EQ(listing(), loaded);
  // The order is part of the contract: see whether the table exists, check the script without
  // loading it, load it, then read the result back.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "nft --terse list table inet velmor_vpn", "nft --check --file " + runDir() + "/firewall.nft",
                       "nft --file " + runDir() + "/firewall.nft", "nft --stateless list table inet velmor_vpn"}));
}

// The chains of the iptables scheme that came before the table are removed
// when the manager first reconciles, and never again.
TEST_F(ServerFirewall, TheOldIptablesChainsGoOnceAtTheFirstReconcile) {
  // Keeps only the legacy commands, so whatever else a reconcile runs does not disturb the
  // comparison.
  auto legacyCalls = [&](std::size_t since) {
    std::vector<std::string> out;
    for (const auto& c : callsSince(since)) {
      if (c.starts_with("iptables-legacy")) out.push_back(c);
    }
    return out;
  };
  auto before = model_->calls().size();
  ASSERT_TRUE(manager_->Reconcile(ctx_));
  // One -D per chain means that the first delete already failed here, which ends the loop; flush
  // and removal are still tried after it.
  EXPECT_EQ(legacyCalls(before),
            (std::vector<std::string>{
                "iptables-legacy -D INPUT -j VELMOR_VPN_IN", "iptables-legacy -F VELMOR_VPN_IN",
                "iptables-legacy -X VELMOR_VPN_IN", "iptables-legacy -D FORWARD -j VELMOR_VPN_FWD",
                "iptables-legacy -F VELMOR_VPN_FWD", "iptables-legacy -X VELMOR_VPN_FWD",
                "iptables-legacy -t nat -D POSTROUTING -j VELMOR_VPN_NAT", "iptables-legacy -t nat -F VELMOR_VPN_NAT",
                "iptables-legacy -t nat -X VELMOR_VPN_NAT"}));
  before = model_->calls().size();
  ASSERT_TRUE(manager_->Reconcile(ctx_));
  ASSERT_TRUE(manager_->applyServerFirewall(ctx_, nullptr, nullptr));
  EXPECT_TRUE(legacyCalls(before).empty());
}

TEST_F(ServerFirewall, GivenRecordsStandInForTheStoredOnes) {
  ServerRecord stored = server("srv1", "amneziawg", "10.8.0.1/24", false);
  storeRecord(stored);
  // Only the copy is enabled; the stored record stays off, so a listen rule can come only from the
  // record passed in.
  ServerRecord enabled = stored;
  enabled.enabled = true;
  ASSERT_TRUE(manager_->applyServerFirewall(ctx_, &enabled, nullptr));
  EXPECT_NE(listing().find("velmor:amneziawg/srv1:listen"), std::string::npos);

  // A server that is not stored is not added.
  ServerRecord stranger = server("srv2", "amneziawg", "10.9.0.1/24");
  ASSERT_TRUE(manager_->applyServerFirewall(ctx_, &stranger, nullptr));
  // The prefix covers srv1 and srv2 at once: srv2 was not added, and srv1 is off again because the
  // enabled copy was used for one call and not stored.
  EXPECT_EQ(listing().find("velmor:amneziawg/srv"), std::string::npos);

  // An uplink that is not stored is added, and an enabled PPTP uplink
  // needs its route state.
  Record up = uplink("up1", "pptp", true);
  // No route state has been written for up1 yet, so the rendering fails.
  auto st = manager_->applyServerFirewall(ctx_, nullptr, &up);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "VPN_SERVER_FIREWALL_FAILED");
  // Written to the path the manager itself gives for this uplink, which is where its reader looks.
  ASSERT_TRUE(statefile::Write(manager_->routePath(up), pptpRoute("up1")));
  ASSERT_TRUE(manager_->applyServerFirewall(ctx_, nullptr, &up));
  EXPECT_NE(listing().find("velmor:pptp/up1:client-gre"), std::string::npos);
  // The stored uplink (there is none) would not have it.
  ASSERT_TRUE(manager_->applyServerFirewall(ctx_, nullptr, nullptr));
  EXPECT_EQ(listing().find("velmor:pptp/up1"), std::string::npos);
}

TEST_F(ServerFirewall, FailuresLeaveThePreviousTable) {
  storeRecord(server("srv1", "amneziawg", "10.8.0.1/24"));
  ASSERT_TRUE(manager_->applyServerFirewall(ctx_, nullptr, nullptr));
  // Stored but not applied yet, so the next script differs from the loaded table and a load that
  // went through by mistake would show in the model's state.
  storeRecord(server("srv2", "wireguard", "10.9.0.1/24"));
  const std::string state = model_->stateText();
  const std::string recorded = readFile(runDir() + "/firewall-state.json");
  // Listed in the order apply runs them. The prefix {"--file"} hits the load and not the check,
  // whose arguments begin with --check. The read-back has to be last, because by then the new
  // table is loaded and `state` no longer describes it.
  const std::vector<std::pair<std::string, std::vector<std::string>>> failing = {
      {"listing", {"--terse", "list"}},
      {"check", {"--check"}},
      {"load", {"--file"}},
      {"read-back", {"--stateless"}},
  };
  for (const auto& [name, prefix] : failing) {
    // Armed again in each round for a single failure, so the commands before the chosen one
    // succeed and apply really gets that far.
    model_->failOnce("nft", prefix, "Error: Operation not permitted\n", 1);
    auto st = manager_->applyServerFirewall(ctx_, nullptr, nullptr);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().text(), "VPN_SERVER_FIREWALL_FAILED") << name;
    // The load has already happened when the read-back fails, so only the earlier failures can
    // leave the old table in place.
    if (name != "read-back") {
      EXPECT_EQ(model_->stateText(), state) << name;
    }
    // firewall-state.json is written only after a load that reads back.
    EXPECT_EQ(readFile(runDir() + "/firewall-state.json"), recorded) << name;
  }
  model_->clearFailures();
  // The same records load once the failures are gone: a failed attempt leaves nothing behind that
  // blocks the next.
  ASSERT_TRUE(manager_->applyServerFirewall(ctx_, nullptr, nullptr));
  EXPECT_NE(listing().find("velmor:wireguard/srv2"), std::string::npos);
}

TEST_F(ServerFirewall, UnreadableRecordsStopBeforeAnyCommand) {
  // The file is named by transport and name, like a real record, but its content does not parse.
  writeFile(manager_->serverStore().recordsDir() + "/amneziawg--srv1.json", "{not json");
  auto st = manager_->applyServerFirewall(ctx_, nullptr, nullptr);
  ASSERT_FALSE(st);
  // The store's own code comes through instead of the firewall's, which tells broken records from
  // a failed load.
  EXPECT_EQ(st.error().text(), "VPN_STATE_INVALID");
  EXPECT_TRUE(model_->calls().empty());
}

TEST(LegacyVPNFirewall, RemovesEveryJumpButStopsAtSixtyFourAndOnlyOnce) {
  // An iptables that always says yes: the removal loop must still end.
  velmor::testing::FakeRunner runner;
  // The namespace is needed because the fixture above has the same name and hides the class. The
  // run directory need not exist, since the removal works with commands alone.
  vpn::ServerFirewall off("/nonexistent", false);
  off.removeLegacyOnce(base::Context::background(), runner);
  EXPECT_TRUE(runner.calls().empty()) << "a firewall that may not change the router";
  vpn::ServerFirewall firewall("/nonexistent", true);
  firewall.removeLegacyOnce(base::Context::background(), runner);
  firewall.removeLegacyOnce(base::Context::background(), runner);
  // Counted by command line, which checks the number of runs and leaves their order to the
  // reconcile test.
  std::map<std::string, int> counts;
  for (const auto& c : runner.calls()) counts[c.line()]++;
  // Reaching the limit does not skip the rest: after 64 deletes each chain is still flushed and
  // removed. The second call adds nothing, or the counts would be doubled.
  EXPECT_EQ(counts, (std::map<std::string, int>{{"iptables-legacy -D INPUT -j VELMOR_VPN_IN", 64},
                                                {"iptables-legacy -F VELMOR_VPN_IN", 1},
                                                {"iptables-legacy -X VELMOR_VPN_IN", 1},
                                                {"iptables-legacy -D FORWARD -j VELMOR_VPN_FWD", 64},
                                                {"iptables-legacy -F VELMOR_VPN_FWD", 1},
                                                {"iptables-legacy -X VELMOR_VPN_FWD", 1},
                                                {"iptables-legacy -t nat -D POSTROUTING -j VELMOR_VPN_NAT", 64},
                                                {"iptables-legacy -t nat -F VELMOR_VPN_NAT", 1},
                                                {"iptables-legacy -t nat -X VELMOR_VPN_NAT", 1}}));
}

}  // namespace
}  // namespace velmor::vpn
