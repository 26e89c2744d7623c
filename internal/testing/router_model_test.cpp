/*
 * Exercises the modelled router through its public interface: injected failures, the answers of
 * ip, nft, systemctl, awg and ss, and the text form of the state. Command lines mostly go through
 * call, which reduces a result to output and status for comparison with literals. Tests about side
 * effects compare stateText before and after. The answer tables for ip and systemctl run against
 * one router from top to bottom, so their rows build on each other and their order counts. One
 * fixture seeds a veth pair with a route, the other installs a tunnel template whose configuration
 * files lie in a temporary directory.
 */
#include "internal/testing/router_model.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "internal/base/text.hpp"
#include "internal/testing/temp_dir.hpp"

namespace velmor::testing {
namespace {

using base::Context;

// RFC 7748's first X25519 test vector, so that the public key is known.
constexpr const char* kPrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
// Must stay the public half of kPrivate: the configuration files hold only the private key, and
// the public-key query is expected to answer with this one.
constexpr const char* kPublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
// This peer stands first in the configuration and is the one with an endpoint; the expected
// listings rely on both.
constexpr const char* kPeerA = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
constexpr const char* kPeerB = "XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=";
// Differs from the default clock in RouterModelOptions, so handshake times come out right only if
// the option is used.
constexpr std::int64_t kNow = 1'750'000'000;

// Carries the error as text, so that success and every kind of failure compare as one string.
struct Out {
  std::string output;
  std::string status;  // "exit status N", "ok"
};

// Unlike RouterModel::run, it does not fail the test when the command fails, so refusals can be
// expected. The line needs at least one word, since front() on an empty vector is undefined, and
// no argument can contain a blank.
Out call(RouterModel& m, const std::string& line) {
  std::vector<std::string> w;
  for (auto& x : base::split(line, ' ')) {
    if (!x.empty()) w.push_back(x);
  }
  std::string program = w.front();
  w.erase(w.begin());
  auto r = m.Run(Context::background(), program, w);
  return {r.output, r.error ? r.error->text() : "ok"};
}

// --------------------------------------------------- failure injection --

TEST(RouterModelFailures, InjectedFailuresFireAsAskedAndChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(RouterModel&)> arm;
    std::vector<std::string> expected;  // status of each of four identical adds
  };
  const std::string add = "ip -4 rule add priority 100 from 10.0.0.0/8 lookup 100";
  const std::string del = "ip -4 rule del priority 100";
  // Rows whose failure fires pass "boom\n", which the loop expects as output. The "always" prefix
  // covers the del as well, but no add succeeds there, so no del is sent. In "other program" the
  // empty prefix would match any nft call, and only the program name keeps it from firing.
  std::vector<Case> cases = {
      {"once", [](RouterModel& m) { m.failOnce("ip", {"-4", "rule", "add"}, "boom\n", 2); },
       {"exit status 2", "ok", "ok", "ok"}},
      {"always", [](RouterModel& m) { m.failAlways("ip", {"-4", "rule"}, "boom\n", 2); },
       {"exit status 2", "exit status 2", "exit status 2", "exit status 2"}},
      // calls: add, del, add (the third: fails), add, del, add
      {"third call", [](RouterModel& m) { m.failNthCall(3, "boom\n", 4); },
       {"ok", "exit status 4", "ok", "ok"}},
      {"other program", [](RouterModel& m) { m.failAlways("nft", {}, "boom\n", 1); },
       {"ok", "ok", "ok", "ok"}},
      {"prefix not matching", [](RouterModel& m) { m.failAlways("ip", {"-4", "route"}); },
       {"ok", "ok", "ok", "ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh router for each case keeps armed failures and the call count from leaking into the
    // next one.
    RouterModel m;
    c.arm(m);
    // Each successful add is undone at once, so every add meets the same
    // router and only the injected failures differ.
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      std::string afterPrevious = m.stateText();
      Out o = call(m, add);
      EXPECT_EQ(o.status, c.expected[i]) << "call " << i + 1;
      if (o.status != "ok") {
        EXPECT_EQ(o.output, "boom\n");
        EXPECT_EQ(m.stateText(), afterPrevious) << "a failed call changed the state";
      } else {
        // Proves that the add is visible in the text at all; without this the equality check for
        // failed calls could pass for nothing.
        EXPECT_NE(m.stateText(), afterPrevious);
        call(m, del);
      }
    }
    // In the "once" and "always" cases this first call was made to fail, so it also shows that
    // failed calls are logged.
    EXPECT_EQ(m.calls().front(), add);
  }
}

TEST(RouterModelFailures, LegacyIptablesIsNotInstalled) {
  RouterModel m;
  // One line for each accepted clean-up shape: -D with -j, -F with a chain, and -X behind "-t
  // nat".
  for (const char* line : {"iptables-legacy -D INPUT -j VELMOR_VPN_IN", "iptables-legacy -F VELMOR_VPN_IN",
                           "iptables-legacy -t nat -X VELMOR_VPN_NAT"}) {
    SCOPED_TRACE(line);
    Out o = call(m, line);
    // The program never starts, so the error is an errno text and not an exit status.
    EXPECT_EQ(o.status, "exec iptables-legacy: No such file or directory");
    EXPECT_EQ(o.output, "");
  }
}

// Arms one failure in each of the two lists, both of which would hit the next ip call. Clearing
// only one list would still leave that call failing.
TEST(RouterModelFailures, ClearFailuresDisarmsEverything) {
  RouterModel m;
  m.failAlways("ip", {});
  m.failNthCall(1);
  m.clearFailures();
  EXPECT_EQ(call(m, "ip -j rule show").status, "ok");
}

TEST(RouterModelFailures, UnmodelledCallsFailTheTestLoudly) {
  // Many of these are close to calls that are modelled: a second unit for start, no unit for
  // is-active, "show all" with endpoints in place of dump, or a clean-up program asked to append a
  // rule. A near miss has to be refused, not answered with a guess.
  const std::vector<std::string> lines = {
      "iptables -L",
      "iptables-legacy -A INPUT -j ACCEPT",
      "ip -d link show",
      "ip neigh show",
      "ip route show table all",
      "ip link add x type dummy",
      "nft flush ruleset",
      "systemctl mask foo.service",
      "systemctl start a.service b.service",
      "systemctl is-active",
      "awg set wg0 peer x",
      "awg show all endpoints",
      "ss -tunap",
      "wg-quick up wg0",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    RouterModel m;
    // Declared outside the macro, which runs its statement in a scope of its own, so that the
    // status can still be checked afterwards.
    Out o;
    // Captures the failure that the model reports and demands exactly one whose message holds this
    // text, so a silent answer fails here.
    EXPECT_NONFATAL_FAILURE(o = call(m, line), "does not model the call");
    EXPECT_EQ(o.status, "exit status 127");
  }
}

TEST(RouterModelFailures, SeedingFailureFailsTheTestAndIsReturned) {
  RouterModel m;
  base::Status st;
  EXPECT_NONFATAL_FAILURE(st = m.run("ip link set nope up"), "seeding command");
  EXPECT_FALSE(st.has_value());
  // Stands outside the macro, so a seeding failure here would fail the test. It also shows that
  // the refused command left the router usable.
  EXPECT_TRUE(m.run("ip link add a type veth peer name b").has_value());
}

// ----------------------------------------------------------- ip shapes --

// Answers pinned from iproute2 6.1 on a 6.x kernel, so that the shapes hold
// where the contract test cannot run (it needs root).
TEST(RouterModelIp, AnswersInTheRealShapes) {
  RouterModel m;
  for (const char* line : {"ip link add up0 type veth peer name up0p", "ip address add 10.1.0.1/24 dev up0",
                           "ip link set up0 up", "ip link set up0p up"}) {
    ASSERT_TRUE(m.run(line).has_value());
  }
  // In the table below, status 1 goes with a device that does not exist and status 2 with every
  // other refusal.
  struct Case {
    std::string line, output, status;
  };
  const std::vector<Case> cases = {
      {"ip -4 route add default via 10.1.0.254 dev up0 metric 5 proto 242", "", "ok"},
      {"ip -4 route add default via 10.1.0.254 dev up0 metric 5 proto 242",
       "RTNETLINK answers: File exists\n", "exit status 2"},
      {"ip -4 route add 203.0.113.0/24 via 10.9.9.9", "Error: Nexthop has invalid gateway.\n", "exit status 2"},
      {"ip -4 route add 203.0.113.1/24 dev up0", "Error: Invalid prefix for given prefix length.\n",
       "exit status 2"},
      {"ip -4 route add 203.0.113.0/24 dev nope", "Cannot find device \"nope\"\n", "exit status 1"},
      {"ip -j -4 route show",
       "[{\"dst\":\"default\",\"gateway\":\"10.1.0.254\",\"dev\":\"up0\",\"protocol\":\"242\",\"metric\":5,\"flags\":[]},"
       "{\"dst\":\"10.1.0.0/24\",\"dev\":\"up0\",\"protocol\":\"kernel\",\"scope\":\"link\",\"prefsrc\":\"10.1.0.1\",\"flags\":[]}]\n",
       "ok"},
      {"ip -j -4 route show default metric 5 proto 242",
       "[{\"dst\":\"default\",\"gateway\":\"10.1.0.254\",\"dev\":\"up0\",\"flags\":[]}]\n", "ok"},
      {"ip -4 route show", "default via 10.1.0.254 dev up0 proto 242 metric 5 \n"
                           "10.1.0.0/24 dev up0 proto kernel scope link src 10.1.0.1 \n", "ok"},
      {"ip -j -4 route show table 23747",
       "Error: ipv4: FIB table does not exist.\nDump terminated\n[", "exit status 2"},
      {"ip -4 route flush table 23747", "Error: ipv4: FIB table does not exist.\nFlush terminated\n",
       "exit status 2"},
      {"ip -4 route replace unreachable default metric 32767 protocol 243 table 23747", "", "ok"},
      {"ip -4 route flush table 23747", "", "ok"},
      {"ip -j -4 route show table 23747", "[]\n", "ok"},
      {"ip -j -4 route get 8.8.8.8",
       "[{\"dst\":\"8.8.8.8\",\"gateway\":\"10.1.0.254\",\"dev\":\"up0\",\"prefsrc\":\"10.1.0.1\",\"flags\":[],"
       "\"uid\":0,\"cache\":[]}]\n", "ok"},
      {"ip -4 route del default via 10.1.0.254 dev up0 metric 5 proto 243",
       "RTNETLINK answers: No such process\n", "exit status 2"},
      {"ip -4 route del default via 10.1.0.254 dev up0 metric 5 proto 242", "", "ok"},
      {"ip -j -4 route get 8.8.8.8", "RTNETLINK answers: Network is unreachable\n", "exit status 2"},
      {"ip -4 rule add priority 23747 from 10.70.0.0/24 lookup 23747", "", "ok"},
      {"ip -4 rule add priority 23747 from 10.70.0.0/24 lookup 23747", "RTNETLINK answers: File exists\n",
       "exit status 2"},
      {"ip -4 rule add priority 100 from 10.70.0.5 lookup main", "", "ok"},
      {"ip -j -4 rule show",
       "[{\"priority\":0,\"src\":\"all\",\"table\":\"local\"},{\"priority\":100,\"src\":\"10.70.0.5\",\"table\":\"main\"},"
       "{\"priority\":23747,\"src\":\"10.70.0.0\",\"srclen\":24,\"table\":\"23747\"},"
       "{\"priority\":32766,\"src\":\"all\",\"table\":\"main\"},{\"priority\":32767,\"src\":\"all\",\"table\":\"default\"}]\n",
       "ok"},
      {"ip -6 rule show", "0:\tfrom all lookup local\n32766:\tfrom all lookup main\n", "ok"},
      {"ip -4 rule del priority 23747", "", "ok"},
      {"ip -4 rule del priority 23747", "RTNETLINK answers: No such file or directory\n", "exit status 2"},
      {"ip link show dev nope", "Device \"nope\" does not exist.\n", "exit status 1"},
      {"ip link del lo", "RTNETLINK answers: Operation not supported\n", "exit status 2"},
      {"ip link set up0p down", "", "ok"},
      {"ip -j -4 route show dev up0",
       "[{\"dst\":\"10.1.0.0/24\",\"protocol\":\"kernel\",\"scope\":\"link\",\"prefsrc\":\"10.1.0.1\",\"flags\":[\"linkdown\"]}]\n",
       "ok"},
      {"ip link del up0p", "", "ok"},
      {"ip -j -4 route show", "[]\n", "ok"},
      {"ip link show dev up0", "Device \"up0\" does not exist.\n", "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Sent even if an earlier row failed its checks, so one wrong answer can cause mismatches
    // further down; the first one reported is the one to look at.
    Out o = call(m, c.line);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.status, c.status);
  }
}

TEST(RouterModelIp, CallsFromManyThreadsAllLand) {
  RouterModel m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it, while the
    // router is shared by reference and has to outlive the joins.
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 25; ++i) {
        // Gives each thread its own range, 1000 to 1024 for the first and 1300 to 1324 for the
        // last, so no add is refused as a duplicate.
        int prio = 1000 + t * 100 + i;
        m.Run(Context::background(), "ip",
              {"-4", "rule", "add", "priority", std::to_string(prio), "from", "10.0.0.0/8", "lookup", "7"});
        // Reads the state between the writes, so readers and writers contend for the same mutex.
        m.stateText();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with 25 calls each make 100; stateText is not a command and adds nothing to the
  // log.
  EXPECT_EQ(m.calls().size(), 100u);
  std::string text = m.stateText();
  // Samples the first rule of the first thread and the last rules of the first, second and fourth.
  for (int prio : {1000, 1024, 1124, 1324}) {
    EXPECT_NE(text.find("rule -4 " + std::to_string(prio) + ": from 10.0.0.0/8 lookup 7\n"), std::string::npos);
  }
}

// ------------------------------------------------------- state text --

class RouterState : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* line : {"ip link add awg1 type veth peer name awg1p", "ip link set awg1 up",
                             "ip link set awg1p up", "ip address add 10.9.0.2/24 dev awg1",
                             "ip -4 route add 198.51.100.7/32 via 10.9.0.1 dev awg1 proto 242"}) {
      ASSERT_TRUE(m_.run(line).has_value());
    }
  }

  // Returns the status only; what a script did is read from stateText. The path must not contain a
  // blank, since call splits the line there.
  std::string loadScript(const std::string& text) {
    std::string path = dir_.write("gw.nft", text);
    return call(m_, "nft --file " + path).status;
  }

  RouterModel m_;
  TempDir dir_;
};

TEST_F(RouterState, TextListsEveryAreaSortedAndStable) {
  std::string text = m_.stateText();
  for (const char* fact : {"link awg1 veth peer awg1p up\n", "link awg1 address 10.9.0.2/24 scope global\n",
                           "route -4 table main 198.51.100.7 via 10.9.0.1 dev awg1 proto 242\n",
                           "rule -4 32766: from all lookup main\n", "table -4 main\n"}) {
    EXPECT_NE(text.find(fact), std::string::npos) << fact << "\nin:\n" << text;
  }
  auto lines = base::split(text, '\n');
  // The text ends with a newline, so the last piece of the split is empty. It would sort before
  // every other line and is left out of the check.
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end() - 1));
  // Reading changes nothing, and neither do calls that fail.
  call(m_, "ip -j -4 route show");
  // SetUp already added this route, so it is refused as a duplicate, and the nft table of the next
  // call was never loaded.
  call(m_, "ip -4 route add 198.51.100.7/32 via 10.9.0.1 dev awg1 proto 242");
  call(m_, "nft list table inet velmor_awg_gateway");
  EXPECT_EQ(m_.stateText(), text);
}

TEST_F(RouterState, FailedStepsOfAPolicySetupLeaveTheRouterAsItWas) {
  // The gateway's install order: table content, then the rule; every step
  // in turn fails, and flushing the table again restores the router.
  const std::vector<std::string> install = {
      "ip -4 route replace default dev awg1 protocol 243 table 23747",
      "ip -4 route replace unreachable default metric 32767 protocol 243 table 23747",
      "ip -4 route replace throw 192.168.10.0/24 protocol 243 table 23747",
      "ip -4 rule add priority 23747 from 10.70.0.0/24 lookup 23747",
  };
  // Creates table 23747 and empties it before the snapshot. A flush removes the routes but not the
  // table, so without this the first round that adds a route would leave a table the snapshot does
  // not know.
  call(m_, "ip -4 route replace default dev awg1 protocol 243 table 23747");
  call(m_, "ip -4 route flush table 23747");
  std::string before = m_.stateText();
  for (std::size_t failing = 0; failing < install.size(); ++failing) {
    SCOPED_TRACE(install[failing]);
    auto args = base::split(install[failing], ' ');
    // failOnce takes the program separately, so the leading "ip" has to go from the arguments.
    args.erase(args.begin());
    // The prefix is the complete argument list, so it matches this step alone and is used up
    // within the round.
    m_.failOnce("ip", args);
    for (const auto& line : install) {
      // Stops at the first failure, as the flush below can undo routes but not a rule. With the
      // third step failing, two routes are in the table and the rule is never tried; since the
      // rule comes last, no round leaves one behind.
      if (call(m_, line).status != "ok") break;
    }
    call(m_, "ip -4 route flush table 23747");
    EXPECT_EQ(m_.stateText(), before);
  }
}

const char* kGateway = R"(table inet velmor_awg_gateway {
 set acl_0_ip { type ipv4_addr; flags interval; auto-merge; elements = { 10.0.0.0/8, 10.1.2.3/32, 9.9.9.9/32 } }
 chain acl_input { type filter hook input priority -60; policy accept;
  iifname "office" ip daddr @acl_0_ip counter drop comment "velmor:office:acl-out"
 }
 chain forward {
  type filter hook forward priority -40; policy accept;
  iifname "srv1" oifname "awg1" ip daddr 0.0.0.0/0 counter accept comment "velmor:srv1:egress"
  ip saddr 10.70.0.1/24 counter drop comment "velmor:srv1:isolate-source"
 }
}
)";

TEST_F(RouterState, NftFilesAreOneTransaction) {
  std::string empty = m_.stateText();
  // A file that deletes a table that is not there changes nothing at all.
  EXPECT_EQ(loadScript(std::string("delete table inet velmor_awg_gateway\n") + kGateway), "exit status 1");
  EXPECT_EQ(m_.stateText(), empty);
  ASSERT_EQ(loadScript(kGateway), "ok");
  std::string loaded = m_.stateText();
  EXPECT_NE(loaded, empty);
  // Each script opens with a delete that would succeed now that the table is loaded, and then
  // breaks: a closing brace directly behind a rule, blocks left open, an unknown command, a hook
  // without a priority, an unknown policy and a set that is not defined. If the delete took effect
  // before the error was found, the state text would lose the table.
  const std::vector<std::string> rejected = {
      "delete table inet velmor_awg_gateway\ntable inet velmor_awg_gateway {\n chain forward {\n  counter drop }\n}\n",
      "delete table inet velmor_awg_gateway\ntable inet velmor_awg_gateway {\n chain forward {\n",
      "delete table inet velmor_awg_gateway\nfrobnicate inet velmor_awg_gateway\n",
      "delete table inet velmor_awg_gateway\ntable inet velmor_awg_gateway {\n chain c {\n  type filter hook input;\n }\n}\n",
      "delete table inet velmor_awg_gateway\ntable inet velmor_awg_gateway {\n chain c {\n  type filter hook input priority 0; policy maybe;\n }\n}\n",
      "delete table inet velmor_awg_gateway\ntable inet velmor_awg_gateway {\n chain c {\n  ip daddr @missing drop\n }\n}\n",
  };
  for (const auto& script : rejected) {
    SCOPED_TRACE(script);
    EXPECT_EQ(loadScript(script), "exit status 1");
    EXPECT_EQ(m_.stateText(), loaded);
  }
  // The same script was refused on the empty router because its delete had nothing to remove. Now
  // it replaces the table with an equal one, so the text stays the same.
  EXPECT_EQ(loadScript(std::string("delete table inet velmor_awg_gateway\n") + kGateway), "ok");
  EXPECT_EQ(m_.stateText(), loaded);
  // The checked file would delete the loaded table, so a check that applied it would show up in
  // the text.
  EXPECT_EQ(call(m_, "nft --check --file " + dir_.write("c.nft", "delete table inet velmor_awg_gateway\n")).status, "ok");
  EXPECT_EQ(m_.stateText(), loaded) << "a check applies nothing";
}

TEST_F(RouterState, NftListsTablesInItsOwnForm) {
  ASSERT_EQ(loadScript(kGateway), "ok");
  Out o = call(m_, "nft list table inet velmor_awg_gateway");
  // The listing follows the model's own form, not the layout of the file: counters gain their zero
  // values, a blank line separates the blocks, and set elements and networks appear normalised.
  EXPECT_EQ(o.output,
            "table inet velmor_awg_gateway {\n"
            "\tset acl_0_ip {\n\t\ttype ipv4_addr\n\t\tflags interval\n\t\tauto-merge\n"
            "\t\telements = { 9.9.9.9, 10.0.0.0/8 }\n\t}\n\n"
            "\tchain acl_input {\n\t\ttype filter hook input priority -60; policy accept;\n"
            "\t\tiifname \"office\" ip daddr @acl_0_ip counter packets 0 bytes 0 drop comment \"velmor:office:acl-out\"\n"
            "\t}\n\n"
            "\tchain forward {\n\t\ttype filter hook forward priority -40; policy accept;\n"
            "\t\tiifname \"srv1\" oifname \"awg1\" ip daddr 0.0.0.0/0 counter packets 0 bytes 0 accept comment \"velmor:srv1:egress\"\n"
            "\t\tip saddr 10.70.0.0/24 counter packets 0 bytes 0 drop comment \"velmor:srv1:isolate-source\"\n"
            "\t}\n}\n");
  // The output without state keeps the rules but drops the counter values, hence no "packets"
  // anywhere.
  Out stateless = call(m_, "nft --stateless list table inet velmor_awg_gateway");
  EXPECT_EQ(stateless.output.find("packets"), std::string::npos);
  Out missing = call(m_, "nft list table inet velmor_vpn");
  EXPECT_EQ(missing.status, "exit status 1");
  // The carets mark the table name in the echoed command: "list table inet " is 16 characters
  // long, so 16 blanks come first, then ten carets for the ten letters of velmor_vpn.
  EXPECT_EQ(missing.output, "Error: No such file or directory\nlist table inet velmor_vpn\n                ^^^^^^^^^^\n");
}

// --------------------------------------------------------------- units --

class RouterUnits : public ::testing::Test {
 protected:
  // Uses dir_.path() to build the options, which works only because dir_ is declared before m_ and
  // members are constructed in that order.
  RouterUnits()
      : m_(RouterModelOptions{{{"velmor-awg-v3@", dir_.path() + "/v3"}}, {"plain.service"}, kNow}) {}

  std::string writeConf(const std::string& name, const std::string& text) {
    return dir_.write("v3/" + name + ".conf", text);
  }

  // The extra lines land in the [Interface] section, ahead of the first [Peer], so only interface
  // keys belong there. The first peer has an endpoint and the second has none, which decides their
  // default handshake times.
  std::string conf(const std::string& extra = "") {
    return std::string("[Interface]\nPrivateKey = ") + kPrivate +
           "\nAddress = 10.70.0.1/24, fd00:70::1/64\n" + extra + "\n[Peer]\nPublicKey = " + kPeerA +
           "\nEndpoint = 198.51.100.7:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n\n[Peer]\nPublicKey = " +
           kPeerB + "\nAllowedIPs = 10.70.0.2/32\n";
  }

  TempDir dir_;
  RouterModel m_;
};

TEST_F(RouterUnits, StartBringsTheTunnelUpFromItsFileAndStopTearsItDown) {
  writeConf("home", conf("ListenPort = 51821"));
  const std::string unit = "velmor-awg-v3@home.service";
  EXPECT_EQ(call(m_, "systemctl is-active " + unit).output, "inactive\n");
  // Enables and starts in one call; the two queries that follow check each effect separately.
  ASSERT_EQ(call(m_, "systemctl enable --now " + unit).status, "ok");
  EXPECT_EQ(call(m_, "systemctl is-active " + unit).output, "active\n");
  EXPECT_EQ(call(m_, "systemctl is-enabled " + unit).output, "enabled\n");
  Out addr = call(m_, "ip -j -4 address show dev home");
  EXPECT_NE(addr.output.find("\"local\":\"10.70.0.1\",\"prefixlen\":24"), std::string::npos) << addr.output;
  EXPECT_EQ(call(m_, "ip -j -4 route show dev home").output,
            "[{\"dst\":\"10.70.0.0/24\",\"protocol\":\"kernel\",\"scope\":\"link\",\"prefsrc\":\"10.70.0.1\",\"flags\":[]}]\n");
  // The IPv6 answer has another shape: a metric of 256 and a preference, but no scope and no
  // source address.
  EXPECT_EQ(call(m_, "ip -j -6 route show dev home").output,
            "[{\"dst\":\"fd00:70::/64\",\"protocol\":\"kernel\",\"metric\":256,\"flags\":[],\"pref\":\"medium\"}]\n");
  EXPECT_EQ(call(m_, "ip -j link show dev home").status, "ok");
  ASSERT_EQ(call(m_, "systemctl disable --now " + unit).status, "ok");
  EXPECT_EQ(call(m_, "ip link show dev home").output, "Device \"home\" does not exist.\n");
  // Asks for all routes, not just those of the link, to show that the connected route went away
  // with it.
  EXPECT_EQ(call(m_, "ip -j -4 route show").output, "[]\n");
  EXPECT_EQ(call(m_, "systemctl is-enabled " + unit).status, "exit status 1");
}

TEST_F(RouterUnits, SystemctlAnswersAsTheSimulatedRouter) {
  writeConf("bad", "[Interface]\nPrivateKey = short\n");
  writeConf("ok1", conf());
  struct Case {
    std::string line, output, status;
  };
  // Rows share one router, so plain.service is active only because the row before started it. A
  // unit that is not installed gives 3 for is-active, 1 for is-enabled and 5 for start. A start
  // that fails on a bad key leaves the unit "failed", not "inactive". The absent instance has an
  // installed template but no file, so its error names the path. Restarting ok1, which never ran,
  // starts it.
  const std::vector<Case> cases = {
      {"systemctl is-active nothere.service", "inactive\n", "exit status 3"},
      {"systemctl is-enabled nothere.service", "Failed to is-enabled nothere.service: Unit nothere.service not found.\n", "exit status 1"},
      {"systemctl start nothere.service", "Failed to start nothere.service: Unit nothere.service not found.\n", "exit status 5"},
      {"systemctl start plain.service", "", "ok"},
      {"systemctl is-active plain.service", "active\n", "ok"},
      {"systemctl daemon-reload", "", "ok"},
      {"systemctl start velmor-awg-v3@bad.service",
       "Job for velmor-awg-v3@bad.service failed because the control process exited with error code. "
       "(Interface needs a valid PrivateKey)\n", "exit status 1"},
      {"systemctl is-active velmor-awg-v3@bad.service", "failed\n", "exit status 3"},
      {"systemctl start velmor-awg-v3@absent.service",
       "Job for velmor-awg-v3@absent.service failed because the control process exited with error code. "
       "([Errno 2] No such file or directory: '" + dir_.path() + "/v3/absent.conf')\n", "exit status 1"},
      {"systemctl restart velmor-awg-v3@ok1.service", "", "ok"},
      {"systemctl stop velmor-awg-v3@ok1.service", "", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Out o = call(m_, c.line);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.status, c.status);
  }
  EXPECT_EQ(call(m_, "ip link show dev bad").status, "exit status 1") << "a failed start leaves no interface";
}

TEST_F(RouterUnits, UnitFailureKnobsFailTheActionAndKeepTheState) {
  writeConf("home", conf());
  const std::string unit = "velmor-awg-v3@home.service";
  m_.setUnitFailure(unit, "start");
  std::string before = m_.stateText();
  EXPECT_EQ(call(m_, "systemctl start " + unit).status, "exit status 1");
  EXPECT_EQ(call(m_, "ip link show dev home").status, "exit status 1");
  // Takes the knob back, so the same start succeeds and the earlier failure is shown to come from
  // the knob alone.
  m_.setUnitFailure(unit, "start", false);
  ASSERT_EQ(call(m_, "systemctl start " + unit).status, "ok");
  // Set only after the tunnel runs, so that both refusals meet a running unit.
  m_.setUnitFailure(unit, "stop");
  m_.setUnitFailure(unit, "restart");
  std::string running = m_.stateText();
  EXPECT_EQ(call(m_, "systemctl stop " + unit).output, "Job for " + unit + " failed (stop failure set by a knob).\n");
  EXPECT_EQ(call(m_, "systemctl restart " + unit).status, "exit status 1");
  // A refused stop or restart must leave link, addresses and unit as they were; the next check
  // makes sure that a running tunnel shows in the text at all.
  EXPECT_EQ(m_.stateText(), running);
  EXPECT_NE(running, before);
}

TEST_F(RouterUnits, AwgShowAnswersFromTheRunningTunnel) {
  writeConf("home", conf());
  ASSERT_EQ(call(m_, "systemctl start velmor-awg-v3@home.service").status, "ok");
  struct Case {
    std::string line, output;
  };
  std::string a = kPeerA, b = kPeerB;
  // Answers before any knob is set. The file names no ListenPort, so one is derived: the bytes of
  // "home" sum to 104 + 111 + 109 + 101 = 425, and 51820 + 425 is 52245. The first peer has an
  // endpoint and shook hands one second before kNow; the second has none and reports 0.
  const std::vector<Case> defaults = {
      {"awg show home public-key", std::string(kPublic) + "\n"},
      {"wg show home listen-port", "52245\n"},  // 51820 + the name's byte sum mod 1000
      {"awg show home endpoints", a + "\t198.51.100.7:51820\n" + b + "\t(none)\n"},
      {"awg show home latest-handshakes", a + "\t" + std::to_string(kNow - 1) + "\n" + b + "\t0\n"},
      {"awg show home transfer", a + "\t0\t0\n" + b + "\t0\t0\n"},
      {"awg show home allowed-ips", a + "\t0.0.0.0/0  ::/0\n" + b + "\t10.70.0.2/32\n"},
  };
  for (const auto& c : defaults) {
    SCOPED_TRACE(c.line);
    Out o = call(m_, c.line);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.status, "ok");
  }
  m_.setHandshakeAge("home", 300);
  // The setting for one peer wins over the one for the whole tunnel: the first peer prints 0 for
  // "never", while the second gets kNow - 300, or 1749999700, although it has no endpoint.
  m_.setHandshakeAge("home", std::nullopt, kPeerA);
  m_.setTransfer("home", 1234, 5678);
  EXPECT_EQ(call(m_, "awg show home latest-handshakes").output,
            a + "\t0\n" + b + "\t" + std::to_string(kNow - 300) + "\n");
  EXPECT_EQ(call(m_, "awg show home transfer").output, a + "\t1234\t5678\n" + b + "\t1234\t5678\n");
  Out missing = call(m_, "awg show nothere endpoints");
  EXPECT_EQ(missing.output, "Unable to access interface: No such device\n");
  EXPECT_EQ(missing.status, "exit status 1");
}

TEST_F(RouterUnits, QuickStripAcceptsWhatTheToolAccepts) {
  // Address and Table are settings of the quick tool itself and are stripped, while ListenPort has
  // to survive.
  std::string good = writeConf("home", conf("ListenPort = 51821\nTable = off"));
  Out o = call(m_, "awg-quick strip " + good);
  EXPECT_EQ(o.status, "ok");
  EXPECT_EQ(o.output.find("Address"), std::string::npos);
  EXPECT_EQ(o.output.find("Table"), std::string::npos);
  EXPECT_NE(o.output.find("ListenPort = 51821\n"), std::string::npos);
  struct Case {
    std::string file, output;
  };
  // Building the list writes the files, so they all exist before the first call. The last entry is
  // never written: its path alone is enough to be refused. 70000 is above 65535, the highest port
  // number.
  const std::vector<Case> refused = {
      {writeConf("nokey", "[Interface]\nListenPort = 1\n"), "awg-quick: Interface needs a valid PrivateKey\n"},
      {writeConf("badport", std::string("[Interface]\nPrivateKey = ") + kPrivate + "\nListenPort = 70000\n"),
       "awg-quick: invalid ListenPort 70000\n"},
      {writeConf("nopeerkey", std::string("[Interface]\nPrivateKey = ") + kPrivate + "\n[Peer]\nEndpoint = x:1\n"),
       "awg-quick: Peer needs a valid PublicKey\n"},
      {writeConf("section", "[Nonsense]\n"), "awg-quick: line 1: unknown section [Nonsense]\n"},
      {writeConf("outside", "Key = 1\n"), "awg-quick: line 1: key outside a section\n"},
      {"relative.conf", "awg-quick: The config file must be a valid interface name, followed by .conf\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.file);
    Out r = call(m_, "awg-quick strip " + c.file);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.status, "exit status 1");
  }
}

TEST_F(RouterUnits, SsListsListenersAndRunningTunnelsInItsColumns) {
  // Nothing listens yet and -H leaves out the header, so the answer is completely empty.
  EXPECT_EQ(call(m_, "ss -H -lun").output, "");
  writeConf("home", conf("ListenPort = 51821"));
  ASSERT_EQ(call(m_, "systemctl start velmor-awg-v3@home.service").status, "ok");
  m_.addListener("udp", "127.0.0.1", 53);
  m_.addListener("tcp", "0.0.0.0", 22);
  m_.addListener("tcp", "*", 1723);
  // The running tunnel takes two rows, one for each address family. Addresses are aligned right
  // and ports left, each as wide as the longest in the answer: 53 is padded to the five digits of
  // 51821.
  EXPECT_EQ(call(m_, "ss -H -lun").output,
            "UNCONN 0      0      127.0.0.1:53    0.0.0.0:*\n"
            "UNCONN 0      0        0.0.0.0:51821 0.0.0.0:*\n"
            "UNCONN 0      0           [::]:51821    [::]:*\n");
  // Only the tcp listeners appear, and the widths are worked out afresh: ports are now four wide
  // because of 1723.
  EXPECT_EQ(call(m_, "ss -H -ltn").output,
            "LISTEN 0      128    0.0.0.0:22   0.0.0.0:*\n"
            "LISTEN 0      128          *:1723       *:*\n");
  ASSERT_EQ(call(m_, "systemctl stop velmor-awg-v3@home.service").status, "ok");
  // With the tunnel gone its two rows vanish and the port column shrinks, so a single blank
  // follows 53.
  EXPECT_EQ(call(m_, "ss -H -lun").output, "UNCONN 0      0      127.0.0.1:53 0.0.0.0:*\n");
}

}  // namespace
}  // namespace velmor::testing
