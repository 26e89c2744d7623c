/*
 * Checks how the router's command answers become an Observation. The parser tests hand fixed text
 * straight to parseDump, parseLinks and socketPorts; the others run observe() whole, either on the
 * modelled router behind model_ or on a FakeRunner whose answers the test writes itself. Tests on
 * the model first write provider files and start or enable units, and only then observe, because a
 * snapshot shows nothing that happens after it. Where the number or wording of commands matters,
 * the recorded calls are compared too.
 */
#include "internal/vpn/observe.hpp"

#include <gtest/gtest.h>

#include "internal/testing/fake_runner.hpp"
#include "internal/testing/vpn_manager_fixture.hpp"

namespace velmor::vpn {
namespace {

using testing::awg2Config;

// A change of name in the first column is what marks a describing line: the first awg0 line gives
// key and port, and the next two are its peers. The two-field line is dropped before its name is
// looked at, so awg1 stays the current interface and PEERD still lands under it.
TEST(ObserveParsers, DumpKeepsEachInterfaceWithItsPeersInOrder) {
  const std::string dump =
      "awg0\tPRIV0\tPUB0\t51820\toff\n"
      "awg0\tPEERA\t(none)\t198.51.100.7:51820\t10.8.0.0/24\t1750000000\t10\t20\t25\n"
      "awg0\tPEERB\tPSK\t(none)\t10.9.0.2/32\t0\t0\t0\toff\n"
      "awg1\tPRIV1\t(none)\t0\toff\n"
      "short\tline\n"
      "awg1\tPEERC\t(none)\tx\n"  // a peer line cut short is skipped
      "awg1\tPEERD\t(none)\t(none)\t10.0.0.0/8\tnot-a-number\t-5\t18446744073709551615\toff\n";
  auto parsed = parseDump(dump);
  // The size is asserted first because at() throws on a missing name. It also shows that the line
  // named "short" made no interface.
  ASSERT_EQ(parsed.size(), 2u);
  const auto& a = parsed.at("awg0");
  EXPECT_EQ(a.publicKey, "PUB0");
  EXPECT_EQ(a.listenPort, 51820);
  ASSERT_EQ(a.peers.size(), 2u);
  EXPECT_EQ(a.peers[0].publicKey, "PEERA");
  EXPECT_EQ(a.peers[0].endpoint, "198.51.100.7:51820");
  EXPECT_EQ(a.peers[0].latestHandshake, 1750000000);
  EXPECT_EQ(a.peers[0].rxBytes, 10u);
  EXPECT_EQ(a.peers[0].txBytes, 20u);
  EXPECT_EQ(a.peers[1].endpoint, "");
  EXPECT_EQ(a.peers[1].latestHandshake, 0);
  const auto& b = parsed.at("awg1");
  EXPECT_EQ(b.publicKey, "");
  EXPECT_EQ(b.listenPort, 0);
  ASSERT_EQ(b.peers.size(), 1u);
  EXPECT_EQ(b.peers[0].publicKey, "PEERD");
  EXPECT_EQ(b.peers[0].latestHandshake, 0);  // unreadable numbers count as none
  // The counter is unsigned, so "-5" does not parse and falls back to 0 instead of wrapping round
  // to a huge number.
  EXPECT_EQ(b.peers[0].rxBytes, 0u);
  // The largest 64-bit value has to come through whole; read as a signed number it would overflow
  // and count as 0.
  EXPECT_EQ(b.peers[0].txBytes, 18446744073709551615u);
  EXPECT_TRUE(parseDump("").empty());
  // 99999 fits an int and parses well, as does -1 below, so it is the range check after the parse
  // that turns both into 0.
  EXPECT_EQ(parseDump("awg2\tK\tK\t99999\toff\n").at("awg2").listenPort, 0) << "no port";
  EXPECT_EQ(parseDump("awg2\tK\tK\t-1\toff\n").at("awg2").listenPort, 0) << "no port";
  // With five fields the line is long enough; its empty first field alone drops it, before the
  // comparison with the current name, which starts out empty as well.
  EXPECT_TRUE(parseDump("\tK\tK\t51820\toff\n").empty()) << "a line that names no interface";
}

TEST(ObserveParsers, LinksAndTheirAddresses) {
  struct Case {
    std::string json;
    bool parses;
    std::vector<std::string> names;
  };
  // "[]" is a good answer with no links in it, while "{}" is valid JSON but no list and gives
  // nullopt. observe() relies on that difference to set linksKnown. In the last case only the
  // entry whose ifname is a string is kept; the other two are skipped without spoiling the list.
  const std::vector<Case> cases = {
      {"", false, {}},
      {"{}", false, {}},
      {"[1,", false, {}},
      {"[]", true, {}},
      {R"([{"ifname":"lo"},{"ifindex":3},{"ifname":7}])", true, {"lo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto links = parseLinks(c.json);
    ASSERT_EQ(links.has_value(), c.parses);
    if (!links) continue;
    std::vector<std::string> names;
    for (const auto& [name, _] : *links) names.push_back(name);
    EXPECT_EQ(names, c.names);
  }
  // Only the first entry of veth is complete. The others have an empty address, no address, or a
  // prefix length that is a string, and each is skipped on its own.
  auto links = parseLinks(R"([
    {"ifname":"awg0","addr_info":[{"local":"10.8.0.1","prefixlen":24,"scope":"global"},
                                 {"local":"fe80::1","prefixlen":64,"scope":"link"}]},
    {"ifname":"veth","addr_info":[{"local":"fe80::2","prefixlen":64,"scope":"link"},
                                 {"local":"","prefixlen":8},{"prefixlen":8},{"local":"10.1.1.1","prefixlen":"x"}]},
    {"ifname":"bare"}])");
  ASSERT_TRUE(links);
  EXPECT_EQ(links->at("awg0").addresses, (std::vector<std::string>{"10.8.0.1/24", "fe80::1/64"}));
  EXPECT_TRUE(links->at("awg0").routable);
  EXPECT_EQ(links->at("veth").addresses, (std::vector<std::string>{"fe80::2/64"}));
  // An address without a scope counts as routable, so this holds only because the broken entries,
  // which carry no scope, are skipped before the scope is read.
  EXPECT_FALSE(links->at("veth").routable);
  // A link without addr_info is still listed, with no addresses; at() would throw if it were left
  // out.
  EXPECT_TRUE(links->at("bare").addresses.empty());
}

// The port is what follows the last colon of the fourth column, which is why the colons inside an
// IPv6 address do no harm. Port 0 and 70000 are out of range and dropped, "0443" reads as 443, and
// 51820, seen on two addresses, comes out once. The result is in ascending order.
TEST(ObserveParsers, SocketPortsFromEveryAddressForm) {
  const std::string ss =
      "UNCONN 0 0 0.0.0.0:51820 0.0.0.0:*\n"
      "UNCONN 0 0 [::]:51820 [::]:*\n"
      "UNCONN 0 0 [fe80::1]%awg0:0443 [::]:*\n"
      "UNCONN 0 0 *:53 *:*\n"
      "UNCONN 0 0 10.0.0.1:0 *:*\n"
      "UNCONN 0 0 10.0.0.1:70000 *:*\n"
      "garbage\n";
  EXPECT_EQ(socketPorts(ss), (std::vector<int>{53, 443, 51820}));
  EXPECT_TRUE(socketPorts("").empty());
}

class Observe : public testing::ManagerOnModel {
 protected:
  // Asks for both tools and both protocols, so that a count of commands covers every kind that
  // observe() can run.
  ObservationRequest request(const std::vector<std::string>& units) {
    return ObservationRequest{.units = units, .tools = {"awg", "wg"}, .udpSockets = true, .tcpSockets = true};
  }
};

// Observes the same router twice, with one unit and then with all seven, and compares how many
// calls each took.
TEST_F(Observe, ReadsEveryUnitLinkAndTunnelInTheSameFewCommands) {
  seedWan();
  std::vector<std::string> units;
  for (int i = 0; i < 6; ++i) {
    std::string name = "t" + std::to_string(i);
    writeProvider("amneziawg", name, awg2Config("198.51.100." + std::to_string(10 + i) + ":51820"));
    units.push_back("awg-quick@" + name + ".service");
  }
  // These three commands give the four combinations: t0 is active and enabled, t1 only active, t2
  // only enabled, and t3 to t5 neither.
  ASSERT_TRUE(model_->run("systemctl enable --now awg-quick@t0.service"));
  ASSERT_TRUE(model_->run("systemctl start awg-quick@t1.service"));
  ASSERT_TRUE(model_->run("systemctl enable awg-quick@t2.service"));
  model_->setHandshakeAge("t0", 30);
  model_->setTransfer("t0", 7, 9);
  model_->addListener("udp", "0.0.0.0", 51999);
  model_->addListener("tcp", "0.0.0.0", 8443);
  // It has to stay last. is-enabled stops at a unit without a unit file, and only units after it
  // make a second call necessary; anywhere else in the list it would raise the cost above that of
  // one unit.
  units.push_back("never-installed.service");

  std::size_t costOfOne = 0;
  // The count of one comes first, as it only sets the cost that the full list is measured against.
  for (std::size_t count : {std::size_t{1}, units.size()}) {
    std::size_t before = model_->calls().size();
    auto seen = observe(ctx_, *model_, request({units.begin(), units.begin() + count}));
    ASSERT_TRUE(seen) << seen.error().text();
    std::size_t cost = model_->calls().size() - before;
    if (count == 1) {
      costOfOne = cost;
      continue;
    }
    EXPECT_EQ(cost, costOfOne) << "the commands do not grow with the units";
    EXPECT_LE(cost, 7u);  // two systemctl, ip, two dumps, two ss
    const Observation& o = *seen;
    EXPECT_EQ(o.unit("awg-quick@t0.service").active, true);
    EXPECT_EQ(o.unit("awg-quick@t0.service").enabled, true);
    EXPECT_EQ(o.unit("awg-quick@t1.service").active, true);
    EXPECT_EQ(o.unit("awg-quick@t1.service").enabled, false);
    EXPECT_EQ(o.unit("awg-quick@t2.service").active, false);
    EXPECT_EQ(o.unit("awg-quick@t2.service").enabled, true);
    EXPECT_EQ(o.unit("awg-quick@t3.service").active, false);
    EXPECT_EQ(o.unit("never-installed.service").enabled, false);
    EXPECT_EQ(o.unit("not-asked.service").active, false);
    ASSERT_NE(o.link("t0"), nullptr);
    EXPECT_EQ(o.link("t0")->addresses, (std::vector<std::string>{"10.8.0.2/32"}));
    EXPECT_NE(o.link("wan0"), nullptr);
    // t2 is enabled but was never started, so it has no interface yet.
    EXPECT_EQ(o.link("t2"), nullptr);
    const ToolInterface* t0 = o.tunnel("awg", "t0");
    ASSERT_NE(t0, nullptr);
    ASSERT_EQ(t0->peers.size(), 1u);
    EXPECT_EQ(t0->peers[0].publicKey, testdata::kPublic);
    EXPECT_EQ(t0->peers[0].endpoint, "198.51.100.10:51820");
    EXPECT_EQ(t0->peers[0].latestHandshake, testing::kNow - 30);
    EXPECT_EQ(t0->peers[0].rxBytes, 7u);
    EXPECT_NE(o.tunnel("awg", "t1"), nullptr);
    // Interfaces are kept apart by tool: one that awg reports is not found under wg.
    EXPECT_EQ(o.tunnel("wg", "t0"), nullptr);
    EXPECT_EQ(o.tunnel("awg", "t2"), nullptr);
    EXPECT_TRUE(o.listening("udp").contains(51999));
    EXPECT_TRUE(o.listening("tcp").contains(8443));
    EXPECT_FALSE(o.listening("udp").contains(8443));
  }
}

// A failed dump stores no entry for its tool, so tunnel() returns nullptr at the first lookup,
// just as for a tool that was not asked.
TEST_F(Observe, AFailedToolLeavesItsTunnelsUnseenButTheRestStands) {
  writeProvider("amneziawg", "t0", awg2Config());
  ASSERT_TRUE(model_->run("systemctl enable --now awg-quick@t0.service"));
  model_->failAlways("awg", {"show"});
  model_->failAlways("ss", {});
  auto seen = observe(ctx_, *model_, request({"awg-quick@t0.service"}));
  ASSERT_TRUE(seen) << seen.error().text();
  EXPECT_TRUE(seen->unit("awg-quick@t0.service").active);
  EXPECT_EQ(seen->tunnel("awg", "t0"), nullptr);
  EXPECT_TRUE(seen->listening("udp").empty());
}

// systemctl answers a word per unit, but is-enabled stops at a unit
// without a unit file and names it: that unit is neither, and the rest are
// asked again. Anything else short of a word per unit is no answer.
TEST(ObserveUnits, AWordPerUnitOrTheUnitThatStoppedIt) {
  struct Case {
    std::string name;
    std::string systemctl;  // what each question answers first
    int status;
    std::string ip;
    bool ok;
  };
  // The capital letter and the spaces keep this sentence from being read as a state word, and the
  // unit name in it tells askUnits where the answer stopped.
  const std::string stopped = "Failed to is-enabled b.service: Unit b.service not found.\n";
  // With two units, "active" and then the sentence about b.service settles both in one call: one
  // word for a, the named unit for b. "active" alone with exit status 0 leaves b unexplained and
  // fails, and three words for two units fail before any is stored.
  const std::vector<Case> cases = {
      {"a word per unit", "active\ninactive\n", 0, "[]", true},
      {"warnings between the words", "Warning: a.service changed on disk.\nactive\ninactive\n", 0, "[]", true},
      {"stopped at the unit it names", "active\n" + stopped, 1, "[]", true},
      {"stopped at the first unit", "Failed to is-enabled a.service: Unit a.service not found.\n", 1, "[]", true},
      {"stopped without naming the unit", "active\nFailed to connect to bus\n", 1, "[]", false},
      {"a word short with success", "active\n", 0, "[]", false},
      {"no answer at all", "", 1, "[]", false},
      {"one word too many", "active\ninactive\nfailed\n", 0, "[]", false},
      {"ip answers no list", "active\ninactive\n", 0, "not json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both questions get the same scripted answer, so is-enabled hears "active" or "inactive" too,
    // and neither makes a unit enabled.
    velmor::testing::FakeRunner runner([&](const velmor::testing::FakeRunner::Call& call) {
      if (call.program == "ip") return base::CommandOutput{c.ip, std::nullopt};
      if (call.program != "systemctl") return base::CommandOutput{};
      // Asked again for the units after the one it stopped at.
      if (call.args.size() == 2 && call.args[1] == "b.service") return base::CommandOutput{"inactive\n", base::Error("exit status 3")};
      std::optional<base::Error> err;
      if (c.status != 0) err = base::Error("exit status " + std::to_string(c.status));
      return base::CommandOutput{c.systemctl, err};
    });
    // No tools and no sockets are asked for, which leaves systemctl and ip as the only commands
    // and lets the call lists below be exact.
    auto seen = observe(base::Context::background(), runner,
                        ObservationRequest{.units = {"a.service", "b.service"}, .tools = {}});
    ASSERT_EQ(seen.has_value(), c.ok) << (seen ? "" : seen.error().text());
    if (!seen) {
      EXPECT_TRUE(seen.error().text().starts_with("VPN_STATE_UNAVAILABLE")) << seen.error().text();
      continue;
    }
    // An unreadable answer from ip does not fail the observation; it only leaves the links
    // unknown.
    EXPECT_EQ(seen->linksKnown(), c.ip == "[]");
    // In that one case a.service got no word and keeps the default of a Runtime.
    EXPECT_EQ(seen->unit("a.service").active, c.name != "stopped at the first unit");
    EXPECT_FALSE(seen->unit("b.service").active);
    EXPECT_FALSE(seen->unit("b.service").enabled);
    std::vector<std::string> lines;
    for (const auto& call : runner.calls()) lines.push_back(call.line());
    if (c.name == "a word per unit") {
      EXPECT_EQ(lines, (std::vector<std::string>{"systemctl is-active a.service b.service",
                                                 "systemctl is-enabled a.service b.service", "ip -j address show"}));
    }
    // Each question is put a second time with only b.service left, so five commands run instead of
    // three.
    if (c.name == "stopped at the first unit") {
      EXPECT_EQ(lines, (std::vector<std::string>{
                           "systemctl is-active a.service b.service", "systemctl is-active b.service",
                           "systemctl is-enabled a.service b.service", "systemctl is-enabled b.service",
                           "ip -j address show"}));
    }
  }
}

// A question cut short by the deadline says so, rather than that systemd
// gave no answer: the log then names what really went wrong.
TEST(ObserveUnits, ADeadlineReachedWhileAskingIsNamed) {
  // The timeout is far away, so only the cancel inside the runner can end the context.
  base::Context ctx = base::Context::background().withTimeout(std::chrono::hours(1));
  velmor::testing::FakeRunner runner([&](const velmor::testing::FakeRunner::Call&) {
    // Cancelling during the call means the check right after it sees the end. Without that check,
    // an empty answer that names no unit would be reported as VPN_STATE_UNAVAILABLE.
    ctx.cancel();
    return base::CommandOutput{"", base::Error("signal: killed")};
  });
  auto seen = observe(ctx, runner, ObservationRequest{.units = {"a.service"}, .tools = {}});
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().text(), "context canceled");
}

// The modelled router, as systemd 252, stops is-enabled at a unit without
// a unit file; the units after it are still told.
TEST_F(Observe, AUnitWithoutAUnitFileIsNeitherAndTheRestAreStillTold) {
  writeProvider("amneziawg", "t0", awg2Config());
  ASSERT_TRUE(model_->run("systemctl enable --now awg-quick@t0.service"));
  // The unknown unit comes first on purpose: is-enabled stops there before any word, and t0 is
  // learned only from the repeated question.
  auto seen = observe(ctx_, *model_, request({"nosuch.service", "awg-quick@t0.service"}));
  ASSERT_TRUE(seen) << seen.error().text();
  EXPECT_FALSE(seen->unit("nosuch.service").enabled);
  EXPECT_TRUE(seen->unit("awg-quick@t0.service").enabled);
  EXPECT_TRUE(seen->unit("awg-quick@t0.service").active);
}

}  // namespace
}  // namespace velmor::vpn
