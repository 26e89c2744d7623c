/*
 * Exercises the per-server policy routing against a model of the router, which takes ip command
 * lines and answers with the JSON that ip prints. The fixture seeds two veth links as egress
 * interfaces. The tests then enable, disable or repair the routing of one server and compare the
 * resulting table and rules with literal JSON. Tests that inject failures or damage build a fresh
 * seeded model for each case, so that one case cannot affect the next. Log lines are captured
 * where a repair must report what it changed or stay silent.
 */
#include "internal/awggateway/routing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/testing/router_model.hpp"

namespace velmor::awggateway {
namespace {

using base::Context;
using velmor::testing::RouterModel;

// The table number and rule priority of "srv1". The expected JSON and the ip command lines below
// spell the same number out, so a different test name or numbering means changing them all.
constexpr int kSrv1 = 23822;

ServerRoute clientRoute(const std::string& egress = "awg1") {
  return ServerRoute{.serverName = "srv1",
                     .transport = "amneziawgv3",
                     .clientNetwork = "10.70.0.1/24",
                     .preferredEgressInterface = egress,
                     .egressInterface = egress,
                     .accessMode = "client",
                     .pushRoutes = {"0.0.0.0/0"}};
}

// Adds the two local networks that must become throw routes. They are given in the opposite order
// to the expected listing, so the comparison rests on the order of the listing and not on that of
// the input.
ServerRoute corporateRoute() {
  ServerRoute r = clientRoute();
  r.accessMode = "corporate";
  r.localNetworks = {"192.168.10.0/24", "172.31.254.0/24"};
  return r;
}

// Captures the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object, which is why copying is deleted and the destructor
    // must put the previous sink back before the lines go away.
    previous_ = base::setLogSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { base::setLogSink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines;

 private:
  base::LogSink previous_;
};

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override { seed(model_); }

  // Static, so that tests with their own models can seed them too. Both ends of each veth pair are
  // set up because a veth end has no carrier while its peer is down.
  static void seed(RouterModel& m) {
    for (const char* line : {"ip link add awg1 type veth peer name awg1p", "ip link set awg1 up",
                             "ip link set awg1p up", "ip link add awg2 type veth peer name awg2p",
                             "ip link set awg2 up", "ip link set awg2p up"}) {
      ASSERT_TRUE(m.run(line)) << line;
    }
  }

  std::string show(const std::vector<std::string>& args) {
    auto out = model_.Run(ctx_, "ip", args);
    EXPECT_TRUE(out.ok()) << base::join(args, " ") << ": " << out.output;
    return std::string(base::trimSpace(out.output));
  }
  std::string table(int n = kSrv1) { return show({"-j", "-4", "route", "show", "table", std::to_string(n)}); }
  // The rules at the server's priority, as ip lists them.
  std::vector<std::string> rulesAt(int priority = kSrv1) {
    std::vector<std::string> out;
    std::string all = show({"-j", "-4", "rule", "show"});
    // The trailing comma ends the number, so priority 23822 does not also match 238220. Each hit
    // is cut at the next closing brace, which is enough because a rule object holds no nested
    // object.
    std::string key = "{\"priority\":" + std::to_string(priority) + ",";
    for (std::size_t at = all.find(key); at != std::string::npos; at = all.find(key, at + 1)) {
      out.push_back(all.substr(at, all.find('}', at) - at + 1));
    }
    return out;
  }

  Context ctx_ = Context::background();
  RouterModel model_;
};

const std::string kOwnRule = R"({"priority":23822,"src":"10.70.0.0","srclen":24,"table":"23822"})";
// Two defaults can share the table because their metrics differ. The device route has no metric
// and so wins; the unreachable one at 32767 takes over when the device route is gone, so that
// traffic does not fall through to the main table.
const std::string kClientTable =
    R"([{"dst":"default","dev":"awg1","protocol":"243","scope":"link","flags":[]},)"
    R"({"type":"unreachable","dst":"default","protocol":"243","metric":32767,"flags":[]}])";
// A throw route ends the lookup in this table and lets the later rules decide, so the local
// networks are reached through the router's other routing instead of the egress.
const std::string kCorporateTable =
    R"([{"dst":"default","dev":"awg1","protocol":"243","scope":"link","flags":[]},)"
    R"({"type":"unreachable","dst":"default","protocol":"243","metric":32767,"flags":[]},)"
    R"({"type":"throw","dst":"172.31.254.0/24","protocol":"243","flags":[]},)"
    R"({"type":"throw","dst":"192.168.10.0/24","protocol":"243","flags":[]}])";

TEST(RoutePriority, NumbersComeFromTheNameHash) {
  EXPECT_EQ(routePriority("office"), 23747);
  EXPECT_EQ(routePriority("srv1"), kSrv1);
  // The remainder of a division by 10000 lies in 0 to 9999, so the number must stay within 20000
  // to 29999, for an empty name as well.
  for (const char* name : {"", "a", "awg-server-015", "x.y_z"}) {
    int n = routePriority(name);
    EXPECT_GE(n, 20000) << name;
    EXPECT_LE(n, 29999) << name;
  }
}

TEST(NetworkPrefix, CanonicalIPv4NetworksOnly) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  // The mapped IPv6 form counts as IPv4 once its 96 leading bits are taken off, so /120 becomes
  // /24. A bare address without a length is refused, not read as /32.
  for (const Case& c : std::vector<Case>{{"10.70.0.1/24", "10.70.0.0/24"},
                                         {" 10.70.0.1/24\n", "10.70.0.0/24"},
                                         {"0.0.0.0/0", "0.0.0.0/0"},
                                         {"192.168.10.5/32", "192.168.10.5/32"},
                                         {"::ffff:10.70.0.1/120", "10.70.0.0/24"},
                                         {"10.70.0.1", ""},
                                         {"10.70.0.0/33", ""},
                                         {"fd00::/64", ""},
                                         {"", ""},
                                         {"office", ""}}) {
    auto got = networkPrefix(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), "VPN_SERVER_NETWORK_INVALID") << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(SystemEgress, OnlyTheSystemWords) {
  EXPECT_TRUE(systemEgress("@system"));
  EXPECT_TRUE(systemEgress("@system:isp2"));
  EXPECT_FALSE(systemEgress("@systemx"));
  EXPECT_FALSE(systemEgress("awg1"));
  EXPECT_FALSE(systemEgress(""));
}

TEST_F(RoutingTest, EnableInstallsExactlyTheServerObjects) {
  ASSERT_TRUE(reconcileRoute(ctx_, model_, true, corporateRoute()));
  EXPECT_EQ(table(), kCorporateTable);
  EXPECT_EQ(rulesAt(), std::vector<std::string>{kOwnRule});

  // Enabling again (a changed egress) replaces rather than adds.
  ServerRoute moved = corporateRoute();
  // Only the egress changes, so the same table must come back with the device name swapped. A
  // leftover awg2 or awg1 default, or a second copy of the rule, would break the equality.
  moved.egressInterface = "awg2";
  ASSERT_TRUE(reconcileRoute(ctx_, model_, true, moved));
  EXPECT_EQ(table(), base::replaceAll(kCorporateTable, "\"awg1\"", "\"awg2\""));
  EXPECT_EQ(rulesAt(), std::vector<std::string>{kOwnRule});
}

TEST_F(RoutingTest, DisableRemovesEverythingEvenWithoutTheEgress) {
  ASSERT_TRUE(reconcileRoute(ctx_, model_, true, corporateRoute()));
  // Deleting the link takes its device route along but leaves the unreachable and throw routes and
  // the rule. Disabling has to clear those without needing the interface.
  ASSERT_TRUE(model_.run("ip link del awg1"));
  ASSERT_TRUE(reconcileRoute(ctx_, model_, false, corporateRoute()));
  EXPECT_EQ(table(), "[]");
  EXPECT_TRUE(rulesAt().empty());
}

TEST_F(RoutingTest, SystemEgressLeavesNoTableOrRule) {
  // With nothing installed before, enabling on the system egress must leave the whole model state
  // as it was, not just this server's table.
  const std::string before = model_.stateText();
  ASSERT_TRUE(reconcileRoute(ctx_, model_, true, clientRoute("@system")));
  EXPECT_EQ(model_.stateText(), before);

  // A server moved from a tunnel to the router's routes loses its table.
  ASSERT_TRUE(reconcileRoute(ctx_, model_, true, clientRoute()));
  ASSERT_TRUE(reconcileRoute(ctx_, model_, true, clientRoute("@system:isp2")));
  EXPECT_EQ(table(), "[]");
  EXPECT_TRUE(rulesAt().empty());
}

TEST_F(RoutingTest, RefusalsBeforeAnythingIsInstalled) {
  const std::string before = model_.stateText();
  auto missing = reconcileRoute(ctx_, model_, true, clientRoute("awg9"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "AWG_GATEWAY_EGRESS_UNAVAILABLE");
  EXPECT_EQ(model_.stateText(), before);

  ServerRoute bad = clientRoute();
  bad.clientNetwork = "fd00::/64";
  // The call count shows that the client network is checked ahead of the first command, for
  // disabling as well as enabling. Comparing state alone would miss a command that had no effect.
  const auto callsBefore = model_.calls().size();
  for (bool enable : {true, false}) {
    auto st = reconcileRoute(ctx_, model_, enable, bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "VPN_SERVER_NETWORK_INVALID");
  }
  EXPECT_EQ(model_.calls().size(), callsBefore) << "nothing may run for an invalid network";

  ServerRoute badLocal = corporateRoute();
  // The bad entry follows two valid ones, so the refusal must hold for the whole list and leave
  // neither routes nor a rule behind.
  badLocal.localNetworks.push_back("not-a-network");
  auto st = reconcileRoute(ctx_, model_, true, badLocal);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "VPN_SERVER_NETWORK_INVALID");
  EXPECT_EQ(table(), "[]") << "the table is flushed again";
  EXPECT_TRUE(rulesAt().empty());
}

// Fails each command of an enable in turn, over an older setup of the same
// server: the result is either the whole new setup or no rule at all, never
// a rule pointing at a partial table.
TEST_F(RoutingTest, EachFailedCommandLeavesNoRuleWithoutItsTable) {
  // Old and new setups share the client network and so the identical rule, but differ in egress
  // and throw routes. That makes leftovers of the old setup visible in the table.
  const ServerRoute old = clientRoute("awg2");
  const ServerRoute fresh = corporateRoute();
  std::vector<std::string> commands;
  {
    // A run without failures records the commands of the second enable. Slicing at the call count
    // taken after the first enable leaves out the commands that installed the old setup.
    RouterModel clean;
    seed(clean);
    ASSERT_TRUE(reconcileRoute(ctx_, clean, true, old));
    auto warm = clean.calls().size();
    ASSERT_TRUE(reconcileRoute(ctx_, clean, true, fresh));
    auto all = clean.calls();
    commands.assign(all.begin() + static_cast<long>(warm), all.end());
  }
  // rule del, flush, link show, default, fail-closed, two throws, rule add
  ASSERT_EQ(commands.size(), 8u) << base::join(commands, "\n");
  // A failed removal of the old rule makes the add of the same rule fail
  // ("File exists", status 2); a failed flush is overwritten by the
  // replaces.
  const std::vector<std::string> codes = {"AWG_GATEWAY_ROUTE_FAILED: exit status 2",
                                          "",
                                          "AWG_GATEWAY_EGRESS_UNAVAILABLE",
                                          "AWG_GATEWAY_ROUTE_FAILED: exit status 1",
                                          "AWG_GATEWAY_ROUTE_FAILED: exit status 1",
                                          "AWG_GATEWAY_ROUTE_FAILED: exit status 1",
                                          "AWG_GATEWAY_ROUTE_FAILED: exit status 1",
                                          "AWG_GATEWAY_ROUTE_FAILED: exit status 1"};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE("failing: " + commands[i]);
    RouterModel m;
    seed(m);
    ASSERT_TRUE(reconcileRoute(ctx_, m, true, old));
    // Armed after the old setup is in place, so the count covers the second enable. Calls are
    // numbered from one while the index starts at zero: index 2 fails the third command, the link
    // check.
    m.failNthCall(static_cast<int>(i) + 1);
    auto st = reconcileRoute(ctx_, m, true, fresh);
    EXPECT_EQ(st ? std::string() : st.error().text(), codes[i]);
    auto rules = m.Run(ctx_, "ip", {"-j", "-4", "rule", "show"}).output;
    auto routes = m.Run(ctx_, "ip", {"-j", "-4", "route", "show", "table", std::to_string(kSrv1)}).output;
    bool hasRule = rules.find("\"priority\":23822,") != std::string::npos;
    // Success is expected for the failed flush alone, where the replaced routes still give the
    // full new table. In the other cases both the rule and the table must be gone, including what
    // the old setup had installed.
    if (st) {
      EXPECT_TRUE(hasRule);
      EXPECT_EQ(base::trimSpace(routes), kCorporateTable);
    } else {
      EXPECT_FALSE(hasRule) << rules;
      EXPECT_EQ(base::trimSpace(routes), "[]");
    }
  }
}

TEST_F(RoutingTest, RepairOfACorrectSetupRunsNothingAndLogsNothing) {
  ASSERT_TRUE(reconcileRoute(ctx_, model_, true, corporateRoute()));
  const std::string before = model_.stateText();
  const auto callsBefore = model_.calls().size();
  LogCapture log;
  ASSERT_TRUE(repairRoute(ctx_, model_, corporateRoute()));
  auto calls = model_.calls();
  // The two read-backs are the whole cost of checking a correct setup: routes first, then rules,
  // with no command that changes anything.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(callsBefore), calls.end()),
            (std::vector<std::string>{"ip -j -4 route show table all proto 243", "ip -j -4 rule show"}));
  EXPECT_EQ(model_.stateText(), before);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(RoutingTest, RepairMendsOnlyWhatIsWrong) {
  struct Case {
    std::string name;
    ServerRoute route;
    std::vector<std::string> damage;  // run on an installed setup (empty: never installed)
    std::string wantTable;
    std::string wantLog;
  };
  // This interface is not seeded. Unlike enabling, which refuses a missing egress, a repair must
  // succeed and install the rule with the unreachable default alone, so the clients' traffic is
  // stopped: two entries.
  ServerRoute noEgress = clientRoute("awg9");
  const std::string failClosedOnly =
      R"([{"type":"unreachable","dst":"default","protocol":"243","metric":32767,"flags":[]}])";
  const std::vector<Case> cases = {
      {"two rules at the priority", corporateRoute(), {"ip -4 rule add priority 23822 from 10.99.0.0/16 lookup 23822"},
       kCorporateTable, "awg route repaired: server=srv1 entries=3"},
      {"a rule to another table", corporateRoute(),
       {"ip -4 rule del priority 23822", "ip -4 rule add priority 23822 from 10.70.0.0/24 lookup 100"},
       kCorporateTable, "awg route repaired: server=srv1 entries=2"},
      {"a flushed table", corporateRoute(), {"ip -4 route flush table 23822"}, kCorporateTable,
       "awg route repaired: server=srv1 entries=4"},
      {"a lost throw route", corporateRoute(), {"ip -4 route del throw 172.31.254.0/24 table 23822"},
       kCorporateTable, "awg route repaired: server=srv1 entries=1"},
      {"a table that never existed", corporateRoute(), {}, kCorporateTable,
       "awg route repaired: server=srv1 entries=5"},
      {"a missing egress", noEgress, {}, failClosedOnly, "awg route repaired: server=srv1 entries=2"},
  };
  // The logged number counts corrections. A flushed table needs its four routes, a setup that
  // never existed needs four routes and the rule, which makes five, and a rule to another table
  // needs one removal and one addition.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterModel m;
    seed(m);
    // Without damage the install is skipped altogether. The missing egress case depends on this,
    // since enabling on that interface would fail.
    if (!c.damage.empty()) {
      ASSERT_TRUE(reconcileRoute(ctx_, m, true, c.route));
      for (const auto& line : c.damage) ASSERT_TRUE(m.run(line)) << line;
    }
    LogCapture log;
    ASSERT_TRUE(repairRoute(ctx_, m, c.route));
    EXPECT_EQ(base::trimSpace(m.Run(ctx_, "ip", {"-j", "-4", "route", "show", "table", "23822"}).output),
              c.wantTable);
    auto rules = m.Run(ctx_, "ip", {"-j", "-4", "rule", "show"}).output;
    EXPECT_NE(rules.find(kOwnRule), std::string::npos) << rules;
    // The first and the last match coincide only if there is exactly one rule at the priority.
    EXPECT_EQ(rules.find("\"priority\":23822,"), rules.rfind("\"priority\":23822,")) << rules;
    EXPECT_EQ(log.lines, std::vector<std::string>{c.wantLog});
  }
}

TEST_F(RoutingTest, RepairOfASystemEgressRemovesLeftovers) {
  ASSERT_TRUE(reconcileRoute(ctx_, model_, true, corporateRoute()));
  // A second rule at the same priority that differs from the server's own, so removal has to go by
  // priority and repeat until none is left.
  ASSERT_TRUE(model_.run("ip -4 rule add priority 23822 from 10.99.0.0/16 lookup 23822"));
  ASSERT_TRUE(repairRoute(ctx_, model_, clientRoute("@system")));
  EXPECT_EQ(table(), "[]");
  EXPECT_TRUE(rulesAt().empty());

  // Nothing left: only the read-backs run.
  const auto callsBefore = model_.calls().size();
  // A second repair has nothing to remove, so the count may grow by the two read-backs and no
  // more.
  ASSERT_TRUE(repairRoute(ctx_, model_, clientRoute("@system")));
  EXPECT_EQ(model_.calls().size(), callsBefore + 2);
}

TEST_F(RoutingTest, RepairFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> failPrefix;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"route read-back", {"-j", "-4", "route"}, "route readback: exit status 1"},
      {"rule read-back", {"-j", "-4", "rule"}, "rule readback: exit status 1"},
      {"a planned command", {"-4", "route", "replace"}, "AWG_GATEWAY_ROUTE_REPAIR_FAILED: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterModel m;
    seed(m);
    // Matching is by the leading arguments. The read-backs start with -j, so the third case lets
    // them through and fails at the first route the repair tries to write into the empty table. A
    // failed repair must not log that it repaired something.
    m.failAlways("ip", c.failPrefix);
    LogCapture log;
    auto st = repairRoute(ctx_, m, clientRoute());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_TRUE(log.lines.empty());
  }
}

}  // namespace
}  // namespace velmor::awggateway
