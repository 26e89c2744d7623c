/*
 * Drives the uplink lifecycle against a modelled router and compares files and router state before
 * and after each operation. Most tests build a World, which seeds the WAN and can store the uplink
 * "awg1" through the manager, then take a snapshot, act, and compare. Hooked runs its own
 * lifecycle on the same stores and router, so the name and firewall callbacks can be recorded and
 * made to refuse. Command failures are armed on the model after the set-up, since the set-up
 * itself issues commands. Reconcile tests alter records, files or units behind the manager's back
 * and check that the stored record wins.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/base/text.hpp"
#include "internal/testing/snapshot.hpp"
#include "internal/testing/vpn_manager_fixture.hpp"

namespace velmor::vpn {
namespace {

using testing::awg2Config;
using testing::ManagerWorld;

constexpr const char* kAllowed = "0.0.0.0/0, 10.20.0.0/16";

Input textInput(const std::string& name, const std::string& config, bool routeAll = false) {
  Input in;
  in.name = name;
  in.transport = "amneziawg";
  in.method = "text";
  in.configText = config;
  in.routeAllTraffic = routeAll;
  return in;
}

// A router with its WAN and the uplink "awg1" stored in the given state.
struct World : ManagerWorld {
  // Disabled means created but not switched on; Enabled goes through Create and then Toggle, so
  // its unit and routes come from the real code path. None leaves just the WAN.
  enum class Uplink { None, Disabled, Enabled };

  // A constructor cannot use the ASSERT macros, which return from the function, so a failed set-up
  // is reported with EXPECT and the test body still runs. With None, routeAll has no effect
  // because no uplink is created.
  explicit World(Uplink uplink = Uplink::None, bool routeAll = false) {
    seedWan();
    if (uplink == Uplink::None) return;
    auto created = manager_->Create(
        ctx_, textInput("awg1", awg2Config("198.51.100.7:51820", kAllowed), routeAll));
    EXPECT_TRUE(created) << created.error().text();
    if (uplink == Uplink::Enabled) {
      auto on = manager_->Toggle(ctx_, "amneziawg", "awg1", true);
      EXPECT_TRUE(on) << on.error().text();
    }
  }

  // Files and router state are joined so that one comparison catches a leftover in either.
  std::string snapshot() const { return filesText() + "---\n" + model_->stateText(); }

  // Taken before an operation, this is the index at which that operation's first command will
  // appear in the model's call list.
  std::size_t callCount() const { return model_->calls().size(); }

  // Reads from disk at each call, so it shows what was stored and not what an operation returned.
  // A failed load is reported and gives an empty Record, which lets the caller go on to its own
  // checks.
  Record record(const std::string& name = "awg1") {
    auto r = manager_->uplinkStore().load("amneziawg", name);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Record{};
  }
};

using Operation = std::function<Result<MutationResult>(World&)>;

using velmor::testing::lineDiff;

// Runs the operation once cleanly to learn its commands, then again on a
// fresh router with each command failing in turn. A failure must leave
// files and router exactly as before; an operation that shrugs a failed
// command off must reach the clean run's end state.
void failEachCommand(World::Uplink start, bool routeAll, const Operation& op,
                     const std::set<std::string>& allowedCodes) {
  World clean(start, routeAll);
  std::size_t before = clean.callCount();
  auto ok = op(clean);
  ASSERT_TRUE(ok) << ok.error().text();
  // Commands issued while the world was built are subtracted, so the count covers the operation
  // alone.
  std::size_t commands = clean.callCount() - before;
  std::string cleanRouter = clean.model_->stateText();
  // With no commands the loop below would run zero times and the case would pass without testing
  // anything.
  ASSERT_GT(commands, 0u);
  for (std::size_t i = 1; i <= commands; ++i) {
    // A new world for each round keeps the effects of one failed command out of the next, and
    // gives the same starting state as the clean run.
    World w(start, routeAll);
    std::string initial = w.snapshot();
    std::size_t mark = w.callCount();
    // Armed only after the world is built, so that the count starts at the operation's first
    // command. Arming it earlier would hit the set-up instead.
    w.model_->failNthCall(static_cast<int>(i));
    auto got = op(w);
    // The failing command is the i-th after the mark: with 10 calls made during set-up and i = 3,
    // it is at index 12. The text names it in the trace, as the number alone says little.
    std::string failedCall = w.model_->calls().at(mark + i - 1);
    SCOPED_TRACE("command " + std::to_string(i) + " failed: " + failedCall);
    // Success despite the failure is accepted only if the router ends as in the clean run. Files
    // are not compared on this path.
    if (got) {
      EXPECT_EQ(lineDiff(cleanRouter, w.model_->stateText()), "");
      continue;
    }
    EXPECT_TRUE(allowedCodes.count(got.error().code())) << got.error().text();
    // The files are part of this comparison, so a record or provider file left behind fails it as
    // much as a stray route does.
    EXPECT_EQ(lineDiff(initial, w.snapshot()), "") << got.error().text();
  }
}

// The lifecycle built on the world's parts, with its two hooks recorded
// instead of the manager's: what it asks of the rest of the manager, when,
// and what a refusal from there does.
struct Hooked : World {
  // The uplink is copied as it was handed over, and the unit's state is read at that same moment;
  // together they show on which side of the start or stop the firewall was called.
  struct Call {
    Record uplink;
    bool unitActive = false;
  };

  // The base class does its set-up through the manager, so the hooks record nothing of it. The
  // lifecycle then shares the manager's stores, units and routes and can act on the uplink stored
  // there. The callbacks capture this object's address, so it must stay where it was built.
  explicit Hooked(Uplink start = Uplink::None) : World(start) {
    const Manager& m = *manager_;
    life_ = UplinkLifecycle(
        {.sources = &m.sources(),
         .store = &m.uplinkStore(),
         .servers = &m.serverStore(),
         .units = &m.units(),
         .routes = &manager_->routes(),
         .runner = model_,
         .now = [] { return base::SystemTime(std::chrono::seconds(testing::kNow)); },
         .stateRoot = m.stateRoot()},
        {.init = [this] { return manager_->Init(); },
         .nameAvailable = [this](const Context&, const std::string& name,
                                 std::string_view transport, NewName kind) -> Status {
           // Noted before the refusal is decided, so refused checks count too. The kind is written
           // as its number, giving entries such as "awg1 amneziawg 0".
           nameChecks_.push_back(name + " " + std::string(transport) + " " +
                                 std::to_string(static_cast<int>(kind)));
           if (nameRefusal_) return base::fail(*nameRefusal_);
           return {};
         },
         .serverFirewall = [this](const Context& ctx, const Record& uplink) -> Status {
           // The unit name is fixed, so the recorded activity means something only for tests whose
           // uplink is "awg1".
           firewall_.push_back({uplink, manager_->units().active(ctx, "awg-quick@awg1.service")});
           if (firewallRefusals_ == 0) return {};
           // Each refusal uses up one. With 1 the first call fails and the undo's call passes;
           // with 2 the undo's call fails as well.
           --firewallRefusals_;
           return base::fail("NFT_APPLY_FAILED");
         },
         .l2tpConflict = [](const Context&, const std::string&) -> Status { return {}; }});
  }

  UplinkLifecycle life_;
  std::vector<std::string> nameChecks_;
  std::vector<Call> firewall_;
  // While set, name checks fail with this code; resetting it lets them pass again.
  std::optional<std::string> nameRefusal_;
  // How many of the coming firewall calls are to be refused.
  int firewallRefusals_ = 0;
};

TEST(UplinkLifecycle, TheNameCheckIsAskedForNewTunnelsAndItsRefusalWritesNothing) {
  Hooked h;
  // A provider file without a record, which is what adoption needs to find. It is written before
  // the snapshot so that it belongs to the expected state.
  h.writeProvider("amneziawg", "found", awg2Config());
  h.nameRefusal_ = "VPN_TUNNEL_EXISTS";
  std::string initial = h.snapshot();
  auto created = h.life_.Create(h.ctx_, textInput("awg1", awg2Config()));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code(), "VPN_TUNNEL_EXISTS");
  auto adopted = h.life_.AdoptExisting(h.ctx_, "AmneziaWG", " found ");
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().code(), "VPN_TUNNEL_EXISTS");
  EXPECT_EQ(lineDiff(initial, h.snapshot()), "");
  // The names as checked: trimmed, the transport lower-cased, and the kind.
  EXPECT_EQ(h.nameChecks_, (std::vector<std::string>{"awg1 amneziawg 0", "found amneziawg 1"}));
  // The refusal comes early enough that the server firewall is not consulted.
  EXPECT_TRUE(h.firewall_.empty());

  h.nameRefusal_.reset();
  ASSERT_TRUE(h.life_.Create(h.ctx_, textInput("awg1", awg2Config())));
  ASSERT_TRUE(h.life_.AdoptExisting(h.ctx_, "amneziawg", "found"));
  // Updates, toggles, releases and deletes of stored uplinks never ask
  // again.
  ASSERT_TRUE(h.life_.Update(h.ctx_, "amneziawg", "awg1",
                             textInput("awg1", awg2Config("198.51.100.7:51820", kAllowed))));
  ASSERT_TRUE(h.life_.Toggle(h.ctx_, "amneziawg", "awg1", true));
  ASSERT_TRUE(h.life_.Toggle(h.ctx_, "amneziawg", "awg1", false));
  ASSERT_TRUE(h.life_.Delete(h.ctx_, "amneziawg", "awg1"));
  ASSERT_TRUE(h.life_.ReleaseAdoption(h.ctx_, "amneziawg", "found"));
  // Two refused checks and the two accepted ones that followed make four; the later operations on
  // stored uplinks added none.
  EXPECT_EQ(h.nameChecks_.size(), 4u);
}

TEST(UplinkLifecycle, TheServerFirewallSeesTheUplinkAsItWillBeAndItsRefusalUndoesTheToggle) {
  Hooked h(World::Uplink::Disabled);
  // Enabling admits the uplink before its unit starts; disabling shuts it
  // out once the unit has stopped.
  ASSERT_TRUE(h.life_.Toggle(h.ctx_, "amneziawg", "awg1", true));
  ASSERT_EQ(h.firewall_.size(), 1u);
  // The record on disk still says disabled at this point. Toggle passes a copy marked enabled,
  // because the record itself is written only after the unit has started.
  EXPECT_TRUE(h.firewall_[0].uplink.enabled);
  EXPECT_FALSE(h.firewall_[0].unitActive);
  ASSERT_TRUE(h.life_.Toggle(h.ctx_, "amneziawg", "awg1", false));
  ASSERT_EQ(h.firewall_.size(), 2u);
  EXPECT_FALSE(h.firewall_[1].uplink.enabled);
  EXPECT_FALSE(h.firewall_[1].unitActive);

  // Enabling is refused before the unit starts, so nothing needs the
  // firewall again; disabling is refused after the unit stopped, and the
  // undo applies the firewall with the old record once more.
  struct Case {
    bool enable;
    int refusals;
    std::string code;
    bool restored;
    std::size_t firewallCalls;  // the undo's included
  };
  // In the first case the routes just prepared are removed and the old provider file is written
  // back, without a second firewall call. In the second the undo restarts the unit, and its own
  // firewall call passes, so the original code is returned. In the third that call is refused too,
  // and VPN_ROLLBACK_FAILED replaces the original code.
  for (const auto& c : std::vector<Case>{{true, 1, "NFT_APPLY_FAILED", true, 1},
                                         {false, 1, "NFT_APPLY_FAILED", true, 2},
                                         {false, 2, "VPN_ROLLBACK_FAILED", false, 2}}) {
    SCOPED_TRACE(std::string(c.enable ? "enable" : "disable") + ", refusals " +
                 std::to_string(c.refusals));
    Hooked w(c.enable ? World::Uplink::Disabled : World::Uplink::Enabled);
    std::string initial = w.snapshot();
    w.firewallRefusals_ = c.refusals;
    auto got = w.life_.Toggle(w.ctx_, "amneziawg", "awg1", c.enable);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.code);
    // After a failed undo the state of the system is not promised, so it is compared only where
    // the undo went through.
    if (c.restored) {
      EXPECT_EQ(lineDiff(initial, w.snapshot()), "");
    }
    // The record is written as the last step of a toggle, so it keeps its old value even when the
    // undo fails.
    EXPECT_EQ(w.record().enabled, !c.enable);
    // A refused disable's undo applies the firewall with the uplink as it
    // was, enabled.
    ASSERT_EQ(w.firewall_.size(), c.firewallCalls);
    EXPECT_TRUE(w.firewall_.back().uplink.enabled);
  }
}

TEST(UplinkLifecycle, CreateEnableDisableDeleteLeavesTheRouterAsItWas) {
  World w;
  std::string initial = w.snapshot();
  auto created = w.manager_->Create(
      w.ctx_, textInput("awg1", awg2Config("198.51.100.7:51820", kAllowed), true));
  ASSERT_TRUE(created) << created.error().text();
  // The whole encoded text is compared, so a renamed, added or reordered key in the answer fails
  // here.
  EXPECT_EQ(
      base::json::encode(*created),
      R"({"state":"created","name":"awg1","transport":"amneziawg","active":false,"autostart":false})");
  Record stored = w.record();
  EXPECT_FALSE(stored.enabled);
  EXPECT_TRUE(stored.routeAllTraffic);
  // An exact time can be expected because the fixture's clock does not move with real time.
  EXPECT_EQ(stored.createdAt, "2026-05-28T20:26:40Z");
  EXPECT_TRUE(std::filesystem::exists(w.paths_.amneziawgDir + "/awg1.conf"));
  // The check of the configuration works in a scratch directory, and none of it may remain after
  // Create.
  EXPECT_EQ(w.filesText().find(".preflight-"), std::string::npos);

  auto on = w.manager_->Toggle(w.ctx_, "amneziawg", "awg1", true);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_TRUE(on->active);
  EXPECT_TRUE(on->autostart);
  EXPECT_TRUE(w.record().enabled);
  std::string router = w.model_->stateText();
  // The endpoint keeps a host route through the WAN gateway; otherwise the default route into awg1
  // would also catch the tunnel's own packets. The listed network gets its own route, and the
  // default route is there because the uplink was created with routeAll.
  for (const char* fact :
       {"198.51.100.7 via 192.0.2.1 dev wan0 proto 242", "10.20.0.0/16 dev awg1 proto 242",
        "default dev awg1 proto 242 scope link metric 5"}) {
    EXPECT_NE(router.find(fact), std::string::npos) << fact << "\n" << router;
  }

  // A running uplink cannot be deleted directly: it has to be disabled first, as is done next.
  auto del = w.manager_->Delete(w.ctx_, "amneziawg", "awg1");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().code(), "VPN_TUNNEL_ACTIVE");

  auto off = w.manager_->Toggle(w.ctx_, "amneziawg", "awg1", false);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(off->active);
  auto gone = w.manager_->Delete(w.ctx_, "amneziawg", "awg1");
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_EQ(gone->state, "deleted");
  // Compared with the snapshot from before Create, so routes, unit state, record and provider file
  // must all be gone again.
  EXPECT_EQ(w.snapshot(), initial);
}

TEST(UplinkLifecycle, CreateRefusalsWriteNothing) {
  struct Case {
    std::string what;
    std::function<void(World&)> arrange;
    Input input;
    std::string code;
  };
  const std::string good = awg2Config();
  const std::vector<Case> cases = {
      {"unmanaged file of that name", [&](World& w) { w.writeProvider("amneziawg", "awg1", good); },
       textInput("awg1", good), "VPN_TUNNEL_EXISTS"},
      {"record of that name", [&](World& w) { w.writeRecord("amneziawg", "awg1", good); },
       textInput("awg1", good), "VPN_TUNNEL_EXISTS"},
      // One name is one network device, whatever the transport.
      {"uplink of that name on the other generation",
       [&](World& w) { w.writeRecord("amneziawgv3", "awg1", testdata::awg3()); },
       textInput("awg1", good), "VPN_TUNNEL_EXISTS"},
      {"the tool refuses it", [](World& w) { w.model_->failOnce("awg-quick", {"strip"}); },
       textInput("awg1", good), "VPN_CONFIG_PREFLIGHT_FAILED"},
      {"name outside the rule", [](World&) {}, textInput("..", good), "VPN_INVALID_NAME"},
      {"unknown transport", [](World&) {},
       [&] {
         auto in = textInput("awg1", good);
         in.transport = "ipsec";
         return in;
       }(),
       "VPN_METHOD_NOT_ALLOWED"},
      {"an OpenVPN text for another transport", [](World&) {},
       [&] {
         // The transport stays amneziawg; only the text is of the other kind, so it is the content
         // that must be rejected.
         auto in = textInput("awg1", "client\ndev tun\nremote 198.51.100.10\n");
         return in;
       }(),
       "VPN_CONFIG_INVALID"},
      {"malformed configuration", [](World&) {}, textInput("awg1", "[Interface]\nPrivateKey = x\n"),
       "VPN_CONFIG_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    c.arrange(w);
    // Taken after the arrangement, so files placed there on purpose count as the state to be kept.
    std::string before = w.snapshot();
    auto got = w.manager_->Create(w.ctx_, c.input);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.code) << got.error().text();
    EXPECT_EQ(w.snapshot(), before);
  }
}

TEST(UplinkLifecycle, EveryFailedCommandLeavesEverythingAsBefore) {
  // Both the endpoint and the extra network differ from the stored uplink, so an update of a
  // running one has to exchange its host route and its network route, and undo both on failure.
  const std::string next = awg2Config("198.51.100.8:51820", "0.0.0.0/0, 10.30.0.0/16");
  struct Case {
    std::string what;
    World::Uplink start;
    Operation op;
    // An upper bound: a failure with a code outside the set fails the test, while a listed code
    // that does not occur is no error. Which one comes back depends on the step whose command
    // failed.
    std::set<std::string> codes;
  };
  const std::vector<Case> cases = {
      {"create",
       World::Uplink::None,
       [](World& w) {
         // Route-all is passed here explicitly, because a world started with None ignores the flag
         // given to it.
         return w.manager_->Create(
             w.ctx_, textInput("awg1", awg2Config("198.51.100.7:51820", kAllowed), true));
       },
       {"VPN_CONFIG_PREFLIGHT_FAILED", "VPN_LIFECYCLE_FAILED", "VPN_TUNNEL_EXISTS",
        "VPN_DISABLE_FAILED"}},
      {"enable",
       World::Uplink::Disabled,
       [](World& w) { return w.manager_->Toggle(w.ctx_, "amneziawg", "awg1", true); },
       {"VPN_ROUTE_FAILED", "VPN_LIFECYCLE_FAILED", "VPN_ENDPOINT_ROUTE_CONFLICT",
        "VPN_DEFAULT_CONFLICT", "VPN_ROUTE_CONFLICT"}},
      {"disable",
       World::Uplink::Enabled,
       [](World& w) { return w.manager_->Toggle(w.ctx_, "amneziawg", "awg1", false); },
       {"VPN_ROUTE_FAILED", "VPN_LIFECYCLE_FAILED"}},
      {"update running",
       World::Uplink::Enabled,
       [&](World& w) {
         return w.manager_->Update(w.ctx_, "amneziawg", "awg1", textInput("awg1", next));
       },
       {"VPN_CONFIG_PREFLIGHT_FAILED", "VPN_ROUTE_FAILED", "VPN_LIFECYCLE_FAILED",
        "VPN_TUNNEL_NOT_READY", "VPN_ENDPOINT_ROUTE_CONFLICT", "VPN_ROUTE_CONFLICT",
        "VPN_DEFAULT_CONFLICT"}},
      {"update stopped",
       World::Uplink::Disabled,
       [&](World& w) {
         // Nothing runs for a stopped uplink, so a failed check of the new text is the only
         // failure this case accepts.
         return w.manager_->Update(w.ctx_, "amneziawg", "awg1", textInput("awg1", next));
       },
       {"VPN_CONFIG_PREFLIGHT_FAILED"}},
      {"delete",
       World::Uplink::Disabled,
       [](World& w) { return w.manager_->Delete(w.ctx_, "amneziawg", "awg1"); },
       {"VPN_TUNNEL_ACTIVE", "VPN_ROUTE_FAILED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Started with route-all, so the default route takes part in the toggle and update cases and
    // must be restored as well.
    failEachCommand(c.start, true, c.op, c.codes);
  }
}

TEST(UplinkLifecycle, AdoptKeepsTheUnitAsFoundAndEveryFailureWritesNothing) {
  auto arrange = [](World& w) {
    w.writeProvider("amneziawg", "home", awg2Config());
    // The unit is started outside the manager, so it is running and enabled while no record of it
    // exists.
    ASSERT_TRUE(w.model_->run("systemctl enable --now awg-quick@home.service"));
  };
  World w;
  arrange(w);
  std::string unit = w.model_->stateText();
  auto taken = w.manager_->AdoptExisting(w.ctx_, " AmneziaWG ", "home");
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(taken->state, "adopted");
  EXPECT_TRUE(taken->active);
  EXPECT_TRUE(taken->autostart);
  // The record takes its enabled flag from the unit that was found running, so a later Reconcile
  // keeps it up and does not stop it.
  EXPECT_TRUE(w.record("home").enabled);
  EXPECT_EQ(w.record("home").method, "text");
  // Adoption only records the uplink: unit and routes stay as they were found.
  EXPECT_EQ(w.model_->stateText(), unit);
  EXPECT_EQ(w.manager_->AdoptExisting(w.ctx_, "amneziawg", "home").error().code(),
            "VPN_TUNNEL_EXISTS");
  EXPECT_EQ(w.manager_->Create(w.ctx_, textInput("home", awg2Config())).error().code(),
            "VPN_TUNNEL_EXISTS");

  // Releasing forgets the record but leaves the unit running, unlike a delete, which requires it
  // to be stopped.
  ASSERT_TRUE(w.manager_->ReleaseAdoption(w.ctx_, "amneziawg", "home"));
  EXPECT_EQ(w.manager_->uplinkStore().load("amneziawg", "home").error().code(),
            "VPN_TUNNEL_NOT_FOUND");
  EXPECT_EQ(w.model_->stateText(), unit);

  for (int i = 1; i <= 2; ++i) {
    World f;
    arrange(f);
    std::string before = f.snapshot();
    f.model_->failNthCall(i);
    auto got = f.manager_->AdoptExisting(f.ctx_, "amneziawg", "home");
    ASSERT_TRUE(got) << "a failed state query only makes the unit look stopped: "
                     << got.error().text();
  }
  World missing;
  EXPECT_EQ(missing.manager_->AdoptExisting(missing.ctx_, "amneziawg", "nothere").error().code(),
            "VPN_CONFIG_INVALID");
  // A server's file in the same directory is the server's.
  World server;
  server.writeProvider("amneziawg", "office", awg2Config());
  // The server store's record is what marks the file as taken. Its name follows the form
  // transport--name.json, here amneziawg--office.json.
  ASSERT_TRUE(
      statefile::Bytes(server.manager_->serverStore().recordsDir() + "/amneziawg--office.json",
                       R"({"schema":1,"input":{"name":"office","transport":"amneziawg"}})", 0600));
  std::string untouched = server.snapshot();
  EXPECT_EQ(server.manager_->AdoptExisting(server.ctx_, "amneziawg", "office").error().code(),
            "VPN_TUNNEL_EXISTS");
  EXPECT_EQ(server.snapshot(), untouched);
  EXPECT_EQ(missing.manager_->AdoptExisting(missing.ctx_, "openvpn", "x").error().code(),
            "VPN_ADAPTER_UNAVAILABLE");
}

TEST(UplinkLifecycle, UpdateRestartsOnceAndKeepsEquivalentRoutes) {
  World stopped(World::Uplink::Disabled);
  std::size_t mark = stopped.callCount();
  auto quiet =
      stopped.manager_->Update(stopped.ctx_, "amneziawg", "awg1",
                               textInput("awg1", awg2Config("198.51.100.7:51820", "0.0.0.0/0")));
  ASSERT_TRUE(quiet) << quiet.error().text();
  // Updating a stopped uplink may still run checks, but no systemctl command, as that could start
  // it.
  for (std::size_t i = mark; i < stopped.callCount(); ++i) {
    EXPECT_FALSE(stopped.model_->calls()[i].starts_with("systemctl")) << stopped.model_->calls()[i];
  }
  EXPECT_EQ(stopped.record().config.find("10.20.0.0/16"), std::string::npos);

  World running(World::Uplink::Enabled, true);
  std::string routesBefore = running.model_->stateText();
  mark = running.callCount();
  // Same endpoint, networks and route flag: only a key changes.
  std::string rekeyed =
      base::replaceAll(awg2Config("198.51.100.7:51820", kAllowed), "Jc = 4", "Jc = 5");
  auto updated =
      running.manager_->Update(running.ctx_, "amneziawg", "awg1", textInput("awg1", rekeyed));
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->state, "updated");
  int restarts = 0;
  for (std::size_t i = mark; i < running.callCount(); ++i) {
    // The comparison adds 1 for an exact match, so a restart of another unit is not counted.
    restarts += running.model_->calls()[i] == "systemctl restart awg-quick@awg1.service";
    // Deleting and adding equal routes would end in the same state but break traffic in between,
    // so the commands are examined and not just the result.
    EXPECT_FALSE(running.model_->calls()[i].find("route del") != std::string::npos)
        << running.model_->calls()[i];
  }
  EXPECT_EQ(restarts, 1);
  // Also shows that the replacement found its text: had "Jc = 4" been absent, the update would
  // have carried no change and the test little meaning.
  EXPECT_NE(running.record().config.find("Jc = 5"), std::string::npos);
  EXPECT_EQ(running.model_->stateText(), routesBefore);
}

TEST(UplinkLifecycle, AFailedRestartPutsTheOldConfigurationBack) {
  // The endpoint changes, so the undo has to bring back the old host route as well as the old
  // file.
  const std::string next = awg2Config("198.51.100.8:51820", kAllowed);
  struct Case {
    std::string what;
    std::function<void(World&)> arrange;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"restart fails", [](World& w) { w.model_->failOnce("systemctl", {"restart"}); },
       "VPN_LIFECYCLE_FAILED"},
      {"restart leaves the unit inactive",
       [](World& w) { w.model_->setUnitFailure("awg-quick@awg1.service", "restart-inactive"); },
       "VPN_TUNNEL_NOT_READY"},
  };
  // The two codes tell the cases apart: the restart command itself failing gives
  // VPN_LIFECYCLE_FAILED, while a restart that leaves the unit down gives VPN_TUNNEL_NOT_READY.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w(World::Uplink::Enabled, true);
    Record stored = w.record();
    std::string before = w.snapshot();
    c.arrange(w);
    auto got = w.manager_->Update(w.ctx_, "amneziawg", "awg1", textInput("awg1", next));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.code);
    // The old file is back, the unit runs it again, and its routes are there.
    EXPECT_EQ(w.snapshot(), before);
    EXPECT_EQ(w.record().config, stored.config);
  }
}

// When the undo fails too, the answer says the system may be half-changed.
TEST(UplinkLifecycle, AnUndoThatFailsIsReportedAsSuch) {
  World w(World::Uplink::Enabled);
  // Unlike failOnce, this stays in force until it is switched off, so it meets both the update's
  // restart and the undo's.
  w.model_->setUnitFailure("awg-quick@awg1.service",
                           "restart");  // the undo's restart fails as well
  auto got = w.manager_->Update(w.ctx_, "amneziawg", "awg1",
                                textInput("awg1", awg2Config("198.51.100.8:51820", kAllowed)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "VPN_ROLLBACK_FAILED");
  // The record was never changed: start-up puts the rest back.
  w.model_->setUnitFailure("awg-quick@awg1.service", "restart", false);
  EXPECT_NE(w.record().config.find("198.51.100.7"), std::string::npos);
  // The failure had to be lifted first, because Reconcile may need to restart the unit to bring it
  // back to the recorded configuration.
  ASSERT_TRUE(w.manager_->Reconcile(w.ctx_));
  EXPECT_NE(w.model_->stateText().find("198.51.100.7 via 192.0.2.1 dev wan0 proto 242"),
            std::string::npos);
}

TEST(UplinkLifecycle, InitRemovesTheScratchOfChecksCutShort) {
  World w;
  std::string stale = w.manager_->stateRoot() + "/.preflight-AbC123";
  std::filesystem::create_directory(stale);
  // The temporary stream closes at the end of the statement, so the file is complete before Init
  // runs. Its content stands for a key that must not linger in a leftover directory.
  std::ofstream(stale + "/awg1.conf") << "PrivateKey = secret\n";
  // The counterpart: another hidden directory in the same place, which has to survive because only
  // the .preflight- prefix marks scratch.
  std::filesystem::create_directory(w.manager_->stateRoot() + "/.keep");
  ASSERT_TRUE(w.manager_->Init());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(w.manager_->stateRoot() + "/.keep"));
}

TEST(UplinkLifecycle, ReconcileBringsUnitsToTheirRecords) {
  World w(World::Uplink::Enabled, true);
  std::string running = w.model_->stateText();
  // The unit is stopped but still enabled. Reconcile wants both, so this is enough to make it
  // enable and start the unit.
  ASSERT_TRUE(w.model_->run("systemctl stop awg-quick@awg1.service"));
  // The tunnel's own routes went with its device; the endpoint route too.
  ASSERT_TRUE(w.model_->run("ip route del 198.51.100.7/32 via 192.0.2.1 dev wan0"));
  // The missing file counts as differing from the record, but since the unit is not active it is
  // started once and not restarted. The file is written before that start.
  std::filesystem::remove(w.paths_.amneziawgDir + "/awg1.conf");
  ASSERT_TRUE(w.manager_->Reconcile(w.ctx_));
  EXPECT_EQ(w.model_->stateText(), running);
  EXPECT_TRUE(std::filesystem::exists(w.paths_.amneziawgDir + "/awg1.conf"));

  World d(World::Uplink::Disabled);
  std::string stopped = d.model_->stateText();
  ASSERT_TRUE(d.model_->run("systemctl enable --now awg-quick@awg1.service"));
  // For a disabled record the routes are removed first, then the unit is disabled and its state
  // read again; success means it is really down.
  ASSERT_TRUE(d.manager_->Reconcile(d.ctx_));
  EXPECT_EQ(d.model_->stateText(), stopped);

  // An update cut short: the routes were prepared for other networks than
  // the record holds. The state file says what is there; it goes, and the
  // record's routes come.
  World cut(World::Uplink::Enabled, true);
  Record rec = cut.record();
  rec.config = base::replaceAll(rec.config, "10.20.0.0/16", "10.30.0.0/16");
  ASSERT_TRUE(statefile::Write(cut.manager_->uplinkStore().recordPath("amneziawg", "awg1"), rec));
  ASSERT_TRUE(cut.manager_->Reconcile(cut.ctx_));
  std::string routes = cut.model_->stateText();
  EXPECT_NE(routes.find("10.30.0.0/16 dev awg1 proto 242"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("table main 10.20.0.0/16"), std::string::npos) << routes;

  // An update killed after the new file went in and the unit restarted,
  // before its record: the recorded configuration runs again.
  World killed(World::Uplink::Enabled, true);
  std::string recorded = killed.model_->stateText();
  std::string newer = base::replaceAll(killed.record().config, "Jc = 4", "Jc = 6");
  killed.writeProvider("amneziawg", "awg1", newer);
  // The unit is left active and enabled, so its state alone looks right; only the differing
  // provider file tells Reconcile that a restart is due.
  ASSERT_TRUE(killed.model_->run("systemctl restart awg-quick@awg1.service"));
  std::size_t mark = killed.callCount();
  ASSERT_TRUE(killed.manager_->Reconcile(killed.ctx_));
  std::vector<std::string> calls = killed.model_->calls();
  // Calls before the mark are dropped, among them the restart issued by the test itself, which
  // would otherwise make the count 2.
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(mark));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "systemctl restart awg-quick@awg1.service"), 1);
  EXPECT_EQ(killed.model_->stateText(), recorded);
  std::ifstream provider(killed.paths_.amneziawgDir + "/awg1.conf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(provider), {}), killed.record().config);
  // In order, nothing restarts.
  mark = killed.callCount();
  // The first pass made the file match the record, so this one finds the unit running with nothing
  // different. Repeating Reconcile must not interrupt a tunnel.
  ASSERT_TRUE(killed.manager_->Reconcile(killed.ctx_));
  calls = killed.model_->calls();
  for (std::size_t i = mark; i < calls.size(); ++i) {
    EXPECT_FALSE(calls[i].starts_with("systemctl restart")) << calls[i];
  }

  // The same with only the endpoint changed: the host route follows the
  // record's endpoint, and the other address keeps none.
  World moved(World::Uplink::Enabled);
  Record at8 = moved.record();
  // Here the networks stay the same, so the endpoint alone has to be enough to show that the
  // prepared routes are out of date.
  at8.config = base::replaceAll(at8.config, "198.51.100.7", "198.51.100.8");
  ASSERT_TRUE(statefile::Write(moved.manager_->uplinkStore().recordPath("amneziawg", "awg1"), at8));
  ASSERT_TRUE(moved.manager_->Reconcile(moved.ctx_));
  std::string hosts = moved.model_->stateText();
  EXPECT_NE(hosts.find("198.51.100.8 via 192.0.2.1 dev wan0 proto 242"), std::string::npos)
      << hosts;
  EXPECT_EQ(hosts.find("198.51.100.7 via"), std::string::npos) << hosts;

  // A disabled uplink is checked too: its record is parsed before the enabled flag is looked at,
  // so a broken configuration is reported even though nothing would be started.
  World bad(World::Uplink::Disabled);
  Record r = bad.record();
  r.config = "[Interface]\nPrivateKey = nonsense\n";
  ASSERT_TRUE(statefile::Write(bad.manager_->uplinkStore().recordPath("amneziawg", "awg1"), r));
  auto st = bad.manager_->Reconcile(bad.ctx_);
  ASSERT_FALSE(st);
  // The uplink's name is put before the code, since Reconcile goes through the stored records and
  // stops at the first failure; the caller could not tell otherwise which one it was.
  EXPECT_EQ(st.error().text(), "awg1: VPN_STATE_INVALID");
}

}  // namespace
}  // namespace velmor::vpn
