/*
 * Drives the inbound servers' operations against a model of the router and a state tree on disk,
 * and judges them by comparing text snapshots of both. The first group runs an operation once to
 * learn its commands, then repeats it in a fresh world for each command with that one failing,
 * expecting either the clean end state or an exact restore. The second group walks single
 * scenarios through the manager, with failures set on units, commands or directory modes. The last
 * one builds a ServerLifecycle with recording hooks, to see what it asks of the manager and in
 * which order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "internal/base/text.hpp"
#include "internal/testing/codes.hpp"
#include "internal/testing/snapshot.hpp"
#include "internal/testing/vpn_server_fixture.hpp"

namespace velmor::vpn {
namespace {

using testing::ServerWorld;

using velmor::testing::lineDiff;

// Setup helpers shared by the table-driven tests and the fixture below. An ASSERT inside one of
// them returns from that helper alone, so a failed setup is reported but the calling test goes on
// with whatever was made.
struct World : ServerWorld {
  // Files and router. The firewall's scratch script is left out: it holds
  // whatever was tried last, the table in the router is what counts.
  std::string snapshot() const {
    auto script = [](const std::filesystem::path& p) { return p.filename() == "firewall.nft"; };
    return velmor::testing::treeText(root_, {.relative = true, .nameOnly = script}) +
           "--- router\n" + model_->stateText();
  }

  // The manager again, now applying the server firewall as the daemon
  // does, and the table already in place.
  void withFirewall() {
    // Reconcile comes after the network changes are allowed, so that the table rendered from the
    // stored records is loaded before a test takes its first snapshot. Call this once the servers
    // have been created.
    allowNetworkApply();
    auto st = manager_->Reconcile(ctx_);
    ASSERT_TRUE(st) << st.error().text();
  }

  // Servers are made the way a user makes them: created disabled, then toggled on. The last toggle
  // argument withholds the PPTP confirmation, so a PPTP server cannot be enabled through here.
  // Tests that keep two servers pass another network for the second.
  void create(const std::string& name, const std::string& transport, int port, bool enabled,
              const std::string& network = "10.8.0.0/24") {
    auto made = manager_->CreateServer(ctx_, serverInput(name, transport, port, network));
    ASSERT_TRUE(made) << made.error().text();
    if (!enabled) return;
    auto on = manager_->ToggleServer(ctx_, transport, name, true, false);
    ASSERT_TRUE(on) << on.error().text();
  }

  // The token stands for the pending download and is what ExportServerClient takes. When issuing
  // fails, the expectation records it and the caller gets an empty token.
  std::string issue(const std::string& transport, const std::string& server,
                    const std::string& client) {
    auto issued = manager_->IssueServerClient(transport, server, client, "velmor");
    EXPECT_TRUE(issued) << issued.error().text();
    return issued ? issued->downloadToken : "";
  }

  // A record that cannot be loaded is reported and replaced by a default one, so unit() and
  // providerText() then work on an empty name and transport. Read the first reported failure
  // before the later ones.
  ServerRecord record(const std::string& transport, const std::string& name) {
    auto r = manager_->serverStore().load(transport, name);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : ServerRecord{};
  }

  std::string unit(const std::string& transport, const std::string& name) {
    return manager_->serverUnits().unit(record(transport, name));
  }

  // The configuration file is read from disk at the moment of the call, so a text kept from before
  // an operation can be compared with the one after it.
  std::string providerText(const std::string& transport, const std::string& name) {
    return readFile(manager_->serverUnits().providerPath(record(transport, name)));
  }
};

using Prepare = std::function<void(World&)>;
using Operation = std::function<Status(World&)>;

// Drops the value and keeps the error, so that operations with different result types fit the one
// Operation signature.
template <class T>
Status status(const Result<T>& r) {
  if (r) return {};
  return base::fail(r.error());
}

// Runs the operation once cleanly to learn its commands, then on a fresh
// router with each command failing in turn. A failure must leave files
// and router exactly as before; an operation that shrugs a failed command
// off (an observation, a "disable" of a stopped unit) must reach the clean
// run's end state.
// Files and router with the world's root left out, so that two worlds
// compare (PPP servers' files name their directory).
std::string rooted(const World& w) { return base::replaceAll(w.snapshot(), w.root_, "ROOT"); }

// Works in two passes that share nothing but the command list and the clean end state; `prepare`
// therefore has to build the same situation every time it runs.
void failEachCommand(const std::string& label, const Prepare& prepare, const Operation& op) {
  std::vector<std::string> calls;
  std::string cleanEnd;
  {
    World w;
    prepare(w);
    // The setup's own commands are cut off here. With 10 commands from `prepare` and 4 from the
    // operation, `calls` holds entries 11 to 14 of the log, and the loop below runs k from 1 to 4.
    std::size_t first = w.model_->calls().size();
    auto st = op(w);
    ASSERT_TRUE(st) << label << ": " << st.error().text();
    auto all = w.model_->calls();
    calls.assign(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    cleanEnd = rooted(w);
  }
  // Without a command to fail, the loop would pass having tested nothing.
  ASSERT_FALSE(calls.empty()) << label;
  for (std::size_t k = 1; k <= calls.size(); ++k) {
    SCOPED_TRACE(label + ": failing call " + std::to_string(k) + " " + calls[k - 1]);
    World w;
    prepare(w);
    // Taken after the setup and before the failure is armed, so k counts from the operation's
    // first command and the setup cannot use the failure up.
    const std::string before = w.snapshot();
    w.model_->failNthCall(static_cast<int>(k));
    auto st = op(w);
    // Success despite the failure is allowed where the step is one the operation may ignore.
    // Create, for instance, discards the result of disableNow and goes by the runtime it observes
    // afterwards. The end state then has to equal the clean run's, compared without the root
    // because it comes from another world.
    if (st) {
      EXPECT_EQ(rooted(w), cleanEnd) << lineDiff(cleanEnd, rooted(w));
      continue;
    }
    // Just one command fails, and the forward step has used that failure up, so the undo that
    // follows runs without a fault. Failures inside the undo are covered by
    // FailedUndoIsReportedAsSuch.
    EXPECT_NE(st.error().code(), "VPN_ROLLBACK_FAILED")
        << "one failed command cannot break the undo";
    // Both snapshots come from the same world here, so the root can stay in the text.
    EXPECT_EQ(w.snapshot(), before) << st.error().text() << "\n" << lineDiff(before, w.snapshot());
  }
}

// These worlds do not call withFirewall, so what is failed here are the commands around units,
// interfaces and names. The table has its own test below.
TEST(ServerLifecycleFailures, EveryFailedCommandLeavesTheRouterAsItWas) {
  struct Case {
    std::string label;
    Prepare prepare;
    Operation op;
  };
  auto nothing = [](World&) {};
  auto stopped = [](World& w) { w.create("home", "amneziawg", 51821, false); };
  auto running = [](World& w) { w.create("home", "amneziawg", 51821, true); };
  auto runningV3 = [](World& w) { w.create("v3", "amneziawgv3", 51822, true); };
  auto withClient = [](World& w) {
    w.create("home", "amneziawg", 51821, true);
    w.issue("amneziawg", "home", "alice");
    w.issue("amneziawg", "home", "bob");
  };
  // Name, transport and client network stay as created, because Update refuses a new identity and,
  // once there are clients, a new network. The port, internet access and DNS change, so that an
  // undone update has something visible to restore.
  auto changed = [](int port) {
    ServerInput in = ServerWorld::serverInput("home", "amneziawg", port);
    in.internetAccess = true;
    in.dns = {"192.0.2.53"};
    return in;
  };
  // The update cases capture `changed` by reference. That holds because the cases are run before
  // this scope ends; moving the table out of the test would leave the references dangling.
  const std::vector<Case> cases = {
      {"create", nothing,
       [](World& w) {
         return status(w.manager_->CreateServer(
             w.ctx_, ServerWorld::serverInput("home", "amneziawg", 51821)));
       }},
      {"create wireguard", nothing,
       [](World& w) {
         return status(
             w.manager_->CreateServer(w.ctx_, ServerWorld::serverInput("wg", "wireguard", 51820)));
       }},
      {"update running", running,
       [&](World& w) {
         return status(w.manager_->UpdateServer(w.ctx_, "amneziawg", "home", changed(51900)));
       }},
      {"update stopped", stopped,
       [&](World& w) {
         return status(w.manager_->UpdateServer(w.ctx_, "amneziawg", "home", changed(51900)));
       }},
      {"enable", stopped,
       [](World& w) {
         return status(w.manager_->ToggleServer(w.ctx_, "amneziawg", "home", true, false));
       }},
      {"disable", running,
       [](World& w) {
         return status(w.manager_->ToggleServer(w.ctx_, "amneziawg", "home", false, false));
       }},
      {"disable v3", runningV3,
       [](World& w) {
         return status(w.manager_->ToggleServer(w.ctx_, "amneziawgv3", "v3", false, false));
       }},
      {"delete", stopped,
       [](World& w) { return status(w.manager_->DeleteServer(w.ctx_, "amneziawg", "home")); }},
      {"issue to running", running,
       [](World& w) {
         return status(w.manager_->IssueServerClient("amneziawg", "home", "alice", "velmor"));
       }},
      {"issue to running v3", runningV3,
       [](World& w) {
         return status(w.manager_->IssueServerClient("amneziawgv3", "v3", "alice", "velmor"));
       }},
      {"revoke from running", withClient,
       [](World& w) {
         return status(w.manager_->RevokeServerClient(w.ctx_, "amneziawg", "home", "alice"));
       }},
      {"create l2tp", nothing,
       [](World& w) {
         return status(w.manager_->CreateServer(w.ctx_, ServerWorld::serverInput("l2", "l2tp", 1701)));
       }},
  };
  for (const auto& c : cases) failEachCommand(c.label, c.prepare, c.op);
}

// The same sweep with the table in force. Toggle and Update apply the firewall before they touch
// the unit, so a later failure has to bring back the old table as well as the files and the unit.
TEST(ServerLifecycleFailures, FirewallIsRestoredWithEverythingElse) {
  struct Case {
    std::string label;
    Prepare prepare;
    Operation op;
  };
  auto stopped = [](World& w) {
    w.create("home", "amneziawg", 51821, false);
    w.withFirewall();
  };
  auto running = [](World& w) {
    w.create("home", "amneziawg", 51821, true);
    w.withFirewall();
  };
  // Gives the server internet access through wan0, which changes the rendered rules while the
  // server is enabled. A stopped server has no rules in the table, so for that case the update
  // must leave the table's content alone.
  auto open = [](World& w) {
    ServerInput in = ServerWorld::serverInput("home", "amneziawg", 51821);
    in.internetAccess = true;
    in.wanInterfaces = {"wan0"};
    return status(w.manager_->UpdateServer(w.ctx_, "amneziawg", "home", in));
  };
  const std::vector<Case> cases = {
      {"enable", stopped,
       [](World& w) {
         return status(w.manager_->ToggleServer(w.ctx_, "amneziawg", "home", true, false));
       }},
      {"disable", running,
       [](World& w) {
         return status(w.manager_->ToggleServer(w.ctx_, "amneziawg", "home", false, false));
       }},
      {"update running", running, open},
      {"update stopped", stopped, open},
  };
  for (const auto& c : cases) failEachCommand(c.label, c.prepare, c.op);
}

// With the first attempt failing by a knob, each command from the failing
// one on (the undo's among them) is failed in turn: the answer is the
// undo's own failure or a full restore.
TEST(ServerLifecycleFailures, FailedUndoIsReportedAsSuch) {
  struct Case {
    std::string label;
    std::function<void(World&)> knob;
    Operation op;
    std::string code;
    std::string trigger;  // the command the knob makes fail
  };
  // This kind of restart reports success but leaves the unit down, so the operation notices it
  // through the runtime it reads afterwards and not through the command's result.
  auto restartLeavesItDown = [](World& w) {
    w.model_->setUnitFailure(w.unit("amneziawg", "home"), "restart-inactive");
  };
  const std::vector<Case> cases = {
      {"update", restartLeavesItDown,
       [](World& w) {
         return status(w.manager_->UpdateServer(
             w.ctx_, "amneziawg", "home", ServerWorld::serverInput("home", "amneziawg", 51900)));
       },
       "VPN_SERVER_LIFECYCLE_FAILED", "systemctl restart awg-quick@home.service"},
      {"revoke", restartLeavesItDown,
       [](World& w) {
         return status(w.manager_->RevokeServerClient(w.ctx_, "amneziawg", "home", "alice"));
       },
       "VPN_SERVER_LIFECYCLE_FAILED", "systemctl restart awg-quick@home.service"},
      {"disable", [](World& w) { w.model_->setUnitFailure(w.unit("amneziawg", "home"), "stop"); },
       [](World& w) {
         return status(w.manager_->ToggleServer(w.ctx_, "amneziawg", "home", false, false));
       },
       "VPN_SERVER_LIFECYCLE_FAILED", "systemctl disable --now awg-quick@home.service"},
  };
  for (const auto& c : cases) {
    auto prepare = [](World& w) {
      w.create("home", "amneziawg", 51821, true);
      w.issue("amneziawg", "home", "alice");
    };
    std::size_t calls = 0;
    std::size_t trigger = 0;
    {
      World w;
      prepare(w);
      // The knob is set after the setup, which itself has to start the server, and before the
      // snapshot, so both snapshots are taken with it in place.
      c.knob(w);
      std::string before = w.snapshot();
      std::size_t first = w.model_->calls().size();
      // First run, with the knob alone: the undo succeeds, so the operation's own code is expected
      // together with a full restore. It also yields the number of commands, the undo's included.
      auto st = c.op(w);
      ASSERT_FALSE(st) << c.label;
      EXPECT_EQ(st.error().code(), c.code) << c.label;
      auto all = w.model_->calls();
      calls = all.size() - first;
      auto at = std::find(all.begin() + static_cast<std::ptrdiff_t>(first), all.end(), c.trigger);
      ASSERT_NE(at, all.end()) << c.label;
      // Turns a position in the whole log into a count from 1 within the operation. With 20 setup
      // commands and the trigger at index 26, this gives 26 - 20 + 1 = 7. Of 12 commands in total,
      // the loop below then fails the 7th to the 12th.
      trigger = static_cast<std::size_t>(at - all.begin()) - first + 1;
      EXPECT_EQ(w.snapshot(), before) << c.label << "\n" << lineDiff(before, w.snapshot());
    }
    int undoFailures = 0;
    for (std::size_t k = trigger; k <= calls; ++k) {
      SCOPED_TRACE(c.label + ": failing call " + std::to_string(k));
      World w;
      prepare(w);
      c.knob(w);
      std::string before = w.snapshot();
      w.model_->failNthCall(static_cast<int>(k));
      auto st = c.op(w);
      // The knob alone already makes the operation fail, so success is wrong whichever further
      // command is failed.
      ASSERT_FALSE(st);
      // VPN_ROLLBACK_FAILED admits that files and router may disagree, so the state is not checked
      // in that case. Any other code promises that the old state is back, and the snapshot holds
      // it to that.
      if (st.error().code() == "VPN_ROLLBACK_FAILED") {
        ++undoFailures;
      } else {
        EXPECT_EQ(w.snapshot(), before) << st.error().text() << "\n"
                                        << lineDiff(before, w.snapshot());
      }
    }
    // If no run had reported a failed undo, the branch above would never have been taken and the
    // test would prove nothing about it.
    EXPECT_GT(undoFailures, 0) << c.label << ": no failed undo was reported";
  }
}

// Lets the tests use the world's members directly. GoogleTest builds a new fixture object for each
// test, so no test sees the servers or failures of another.
class ServerLifecycleOnModel : public ::testing::Test, public World {};

TEST_F(ServerLifecycleOnModel, CreateLeavesADisabledStoppedServerWithItsConfiguration) {
  auto made = manager_->CreateServer(ctx_, serverInput("home", "amneziawg", 51821));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->state, "created");
  EXPECT_FALSE(made->active);
  EXPECT_FALSE(made->autostart);
  ServerRecord r = record("amneziawg", "home");
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.createdAt, base::formatTimestamp(now_));
  EXPECT_EQ(r.updatedAt, r.createdAt);
  // The router's state has no line for a unit at all, and the query below confirms that nothing is
  // enabled at boot. Create disables the unit and checks its runtime before it writes the record.
  EXPECT_EQ(model_->stateText().find("unit "), std::string::npos) << model_->stateText();
  EXPECT_FALSE(manager_->units().enabled(ctx_, manager_->serverUnits().unit(r)));
  std::string conf = providerText("amneziawg", "home");
  EXPECT_TRUE(conf.starts_with("[Interface]\nAddress = 10.8.0.1/24\nListenPort = 51821\n")) << conf;
  EXPECT_EQ(conf.find("[Peer]"), std::string::npos);
  // Create writes the client list even when it is empty, so that later reads find a list and not a
  // missing file.
  EXPECT_EQ(readFile(manager_->serverStore().clientsPath("amneziawg", "home")), "[]");
  struct stat st;
  ASSERT_EQ(::stat(manager_->serverStore().secretDir("amneziawg", "home").c_str(), &st), 0);
  // The mask drops the file type bits. The directory holds the server's keys, so neither group nor
  // others may have any access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ServerLifecycleOnModel, CreateRefusesWhatIsAlreadyThere) {
  create("home", "amneziawg", 51821, false);
  const std::string before = snapshot();
  // Port and network differ from the stored server's, which leaves the name as the one thing that
  // can be refused.
  auto again = manager_->CreateServer(ctx_, serverInput("home", "amneziawg", 51830, "10.9.0.0/24"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "VPN_SERVER_EXISTS");
  EXPECT_EQ(snapshot(), before);

  // A configuration written by hand belongs to somebody; it stays as it is.
  const std::string handPath = paths_.amneziawgDir + "/hand.conf";
  // No record exists for this name, just a file where the configuration would go. Create looks for
  // that file before it registers its cleanup; in the other order, the cleanup would delete the
  // file it had just refused to overwrite.
  writeFile(handPath, "[Interface]\nPrivateKey = mine\n");
  auto hand = manager_->CreateServer(ctx_, serverInput("hand", "amneziawg", 51830, "10.9.0.0/24"));
  ASSERT_FALSE(hand);
  EXPECT_EQ(hand.error().code(), "VPN_SERVER_EXISTS");
  EXPECT_EQ(readFile(handPath), "[Interface]\nPrivateKey = mine\n");

  // Secrets left behind by a record removed by hand are not reused or lost.
  const std::string leftover = manager_->serverStore().secretDir("amneziawg", "old");
  // A secret directory without a record. Create finds it before it writes the mark or registers
  // the cleanup, so neither the old key nor the directory is touched, and the unchanged snapshot
  // shows that no mark was left beside it.
  ASSERT_TRUE(ensurePrivateDir(leftover));
  writeFile(leftover + "/server.key", "old key\n");
  const std::string withLeftover = snapshot();
  auto old = manager_->CreateServer(ctx_, serverInput("old", "amneziawg", 51831, "10.10.0.0/24"));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().code(), "VPN_STATE_WRITE_FAILED");
  EXPECT_EQ(snapshot(), withLeftover);
}

TEST_F(ServerLifecycleOnModel, AnOpenVPNServerWithoutItsProviderDirectoryLeavesNoAuthorityBehind) {
  const std::string before = snapshot();
  auto made = manager_->CreateServer(ctx_, serverInput("other", "openvpn", 1194));
  ASSERT_FALSE(made);
  // The error code is left open. What matters is that the failed creation takes its secret
  // directory away again, since keys without a record would block this name for the next attempt.
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(manager_->serverStore().secretDir("openvpn", "other")));
}

// Both transports run in the same world, one after the other, so the snapshot at the end of each
// round also shows that nothing is left for the next one. The server stays disabled throughout,
// which is why PPTP needs no confirmation and Delete accepts it at once.
TEST_F(ServerLifecycleOnModel, PPPServersFromCreationToRevoke) {
  for (const char* transport : {"pptp", "l2tp"}) {
    SCOPED_TRACE(transport);
    const std::string before = snapshot();
    // The conversion to std::string matters: comparing the bare pointers would compare addresses
    // and not the text.
    ServerInput in = serverInput("ppp", transport, std::string(transport) == "pptp" ? 1723 : 1701);
    auto made = manager_->CreateServer(ctx_, in);
    ASSERT_TRUE(made) << made.error().text();
    auto server = manager_->serverStore().load(transport, "ppp").value();
    const PPPServerFiles& files = manager_->pppServers();
    const std::string dir = files.providerDir(server);
    // L2TP servers get a pre-shared key file at creation, PPTP servers do not.
    EXPECT_EQ(std::filesystem::exists(files.pskPath(server)), std::string(transport) == "l2tp");
    EXPECT_EQ(readFile(dir + "/chap-secrets"), "");
    auto issued = manager_->IssueServerClient(transport, "ppp", "alice", "velmor");
    ASSERT_TRUE(issued) << issued.error().text();
    auto profile = manager_->ExportServerClient(issued->downloadToken, "velmor");
    ASSERT_TRUE(profile) << profile.error().text();
    EXPECT_NE(profile->find("username=alice\n"), std::string::npos) << *profile;
    const std::string password = readFile(files.passwordPath("alice", server));
    // The file holds 32 characters of password and one more byte, which the chap-secrets line
    // leaves out. The length is asserted first, so that the cut below really drops that last byte.
    ASSERT_EQ(password.size(), 33u);
    EXPECT_EQ(readFile(dir + "/chap-secrets"), "alice * " + password.substr(0, 32) + " 10.8.0.2\n");
    ASSERT_TRUE(manager_->RevokeServerClient(ctx_, transport, "ppp", "alice"));
    // Revoking rewrites the file from the remaining clients, here none, and removes the client's
    // password as well.
    EXPECT_EQ(readFile(dir + "/chap-secrets"), "");
    EXPECT_FALSE(std::filesystem::exists(files.passwordPath("alice", server)));
    ASSERT_TRUE(manager_->DeleteServer(ctx_, transport, "ppp"));
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(ServerLifecycleOnModel, CreateCleansUpWhenALaterStepFails) {
  // An untrusted provider directory refuses the configuration after the
  // keys and the client list were written.
  ::chmod(paths_.amneziawgDir.c_str(), 0777);
  const std::string before = snapshot();
  auto made = manager_->CreateServer(ctx_, serverInput("home", "amneziawg", 51821));
  ASSERT_FALSE(made);
  // The configuration step's own error reaches the caller unchanged, while the cleanup, which was
  // not yet marked done, removes the secret directory, the mark and whatever else had been
  // written.
  EXPECT_EQ(made.error().code(), "VPN_PROVIDER_DIR_UNTRUSTED");
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(manager_->serverStore().secretDir("amneziawg", "home")));
}

TEST_F(ServerLifecycleOnModel, EnableWaitsForAUnitThatComesUpLate) {
  create("home", "amneziawg", 51821, false);
  // The interface answers with its port only a while after the start.
  model_->failAlways("awg", {"show", "all", "dump"});
  // ToggleServer blocks, so the failure has to be cleared from another thread. Polling goes on
  // every 200 ms for up to 15 s, so an interface that answers after 600 ms is seen by one of the
  // next polls, well inside the limit.
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    model_->clearFailures();
  });
  auto on = manager_->ToggleServer(ctx_, "amneziawg", "home", true, false);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  later.join();
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(on->state, "enabled");
  EXPECT_TRUE(on->active);
  EXPECT_TRUE(on->autostart);
  EXPECT_TRUE(record("amneziawg", "home").enabled);
}

TEST_F(ServerLifecycleOnModel, EnableOfAUnitThatNeverComesUpPutsItBack) {
  create("home", "amneziawg", 51821, false);
  const std::string before = snapshot();
  model_->failAlways("awg", {"show", "all", "dump"});
  // The request's 700 ms cut the 15 s wait short. The undo runs on a background context with its
  // own time, so an expired request does not keep the unit from being put back.
  auto shortCtx = base::Context::background().withTimeout(std::chrono::milliseconds(700));
  auto on = manager_->ToggleServer(shortCtx, "amneziawg", "home", true, false);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().code(), "VPN_SERVER_LIFECYCLE_FAILED");
  EXPECT_EQ(snapshot(), before) << lineDiff(before, snapshot());
  auto calls = model_->calls();
  EXPECT_GT(std::count(calls.begin(), calls.end(), "awg show all dump"), 1) << "it polled";
}

TEST_F(ServerLifecycleOnModel, HalfDoneToggleCommandsAreUndone) {
  // "enable --now" that enables at boot but cannot start.
  create("home", "amneziawg", 51821, false);
  std::string before = snapshot();
  // The command itself fails here, so Toggle skips the wait and goes straight to the undo. Without
  // it the unit would stay enabled at boot while its record says disabled.
  model_->setUnitFailure(unit("amneziawg", "home"), "start");
  auto on = manager_->ToggleServer(ctx_, "amneziawg", "home", true, false);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().code(), "VPN_SERVER_LIFECYCLE_FAILED");
  EXPECT_EQ(snapshot(), before) << lineDiff(before, snapshot());
  // This failure stays set until it is cleared, and the next step needs the server to start.
  model_->setUnitFailure(unit("amneziawg", "home"), "start", false);

  // "disable --now" that disables at boot but cannot stop.
  auto up = manager_->ToggleServer(ctx_, "amneziawg", "home", true, false);
  ASSERT_TRUE(up) << up.error().text();
  // The server now runs, so the state to return to is a different one from the first half's.
  before = snapshot();
  model_->setUnitFailure(unit("amneziawg", "home"), "stop");
  auto off = manager_->ToggleServer(ctx_, "amneziawg", "home", false, false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().code(), "VPN_SERVER_LIFECYCLE_FAILED");
  EXPECT_EQ(snapshot(), before) << lineDiff(before, snapshot());
}

TEST_F(ServerLifecycleOnModel, DisableDoesNotWait) {
  create("home", "amneziawg", 51821, true);
  // Enabling the server in the setup has logged commands of its own, which are left out of the
  // search below.
  std::size_t first = model_->calls().size();
  auto off = manager_->ToggleServer(ctx_, "amneziawg", "home", false, false);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ(off->state, "disabled");
  EXPECT_FALSE(off->active);
  EXPECT_FALSE(off->autostart);
  EXPECT_FALSE(record("amneziawg", "home").enabled);
  auto calls = model_->calls();
  auto after = std::find(calls.begin() + static_cast<std::ptrdiff_t>(first), calls.end(),
                         "systemctl disable --now " + unit("amneziawg", "home"));
  ASSERT_NE(after, calls.end());
  // One look at the unit after the command is enough, because waitRuntime is used when enabling
  // and not when disabling. A second query would mean that disabling had started to poll.
  EXPECT_EQ(std::count(after, calls.end(), "systemctl is-active " + unit("amneziawg", "home")), 1);
  EXPECT_EQ(model_->stateText().find("tunnel home"), std::string::npos);
}

TEST_F(ServerLifecycleOnModel, ToggleWritesTheRecordLastAndRollsBackWhenItCannot) {
  create("home", "amneziawg", 51821, false);
  const std::string before = snapshot();
  // A group-writable directory is refused by the state writer.
  ::chmod(manager_->serverStore().recordsDir().c_str(), 0770);
  // The directory can still be read, so the record loads and the unit is started; the failure
  // comes with the final write. The original mode is put back before the snapshots are compared.
  auto on = manager_->ToggleServer(ctx_, "amneziawg", "home", true, false);
  ::chmod(manager_->serverStore().recordsDir().c_str(), 0700);
  ASSERT_FALSE(on);
  // The write's own code, and not VPN_ROLLBACK_FAILED, says that both the unit and the firewall
  // were put back.
  EXPECT_EQ(on.error().code(), "VPN_STATE_WRITE_FAILED");
  EXPECT_EQ(snapshot(), before) << lineDiff(before, snapshot());
}

TEST_F(ServerLifecycleOnModel, UpdateKeepsIdentityAndClientAddresses) {
  create("home", "amneziawg", 51821, false);
  // The identity is compared right after the input is normalised, before any conflict check or
  // write.
  ServerInput renamed = serverInput("other", "amneziawg", 51821);
  auto r1 = manager_->UpdateServer(ctx_, "amneziawg", "home", renamed);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().code(), "VPN_IDENTITY_IMMUTABLE");

  // Without clients the network may move; with one it may not.
  auto moved = manager_->UpdateServer(ctx_, "amneziawg", "home",
                                      serverInput("home", "amneziawg", 51821, "10.9.0.0/24"));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(record("amneziawg", "home").input.clientNetwork, "10.9.0.0/24");
  issue("amneziawg", "home", "alice");
  const std::string before = snapshot();
  auto back =
      manager_->UpdateServer(ctx_, "amneziawg", "home", serverInput("home", "amneziawg", 51821));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().code(), "VPN_SERVER_CLIENT_NETWORK_CONFLICT");
  EXPECT_EQ(snapshot(), before);

  // Other settings still change, and the configuration follows.
  ServerInput wider = serverInput("home", "amneziawg", 51825, "10.9.0.0/24");
  wider.internetAccess = true;
  auto ok = manager_->UpdateServer(ctx_, "amneziawg", "home", wider);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->state, "updated");
  // Update reports the recorded state: a disabled server is reconfigured without being started.
  EXPECT_FALSE(ok->active);
  ServerRecord r = record("amneziawg", "home");
  EXPECT_TRUE(r.input.internetAccess);
  EXPECT_FALSE(r.enabled);
  EXPECT_NE(providerText("amneziawg", "home").find("ListenPort = 51825\n"), std::string::npos);
  // The configuration is rebuilt whole from the record and its clients, so an update that forgot
  // to carry the clients over would lose alice's entry.
  EXPECT_NE(providerText("amneziawg", "home").find("# alice\n"), std::string::npos);
}

TEST_F(ServerLifecycleOnModel, UpdateOfARunningServerThatFailsToRestartRestoresTheOldOne) {
  create("home", "amneziawg", 51821, true);
  const std::string before = snapshot();
  const std::string oldConf = providerText("amneziawg", "home");
  // It affects one restart: the undo's restart brings the old port back, and the second update
  // below succeeds without clearing anything.
  model_->setUnitFailure(unit("amneziawg", "home"), "restart-inactive");
  auto up =
      manager_->UpdateServer(ctx_, "amneziawg", "home", serverInput("home", "amneziawg", 51900));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().code(), "VPN_SERVER_LIFECYCLE_FAILED");
  EXPECT_EQ(providerText("amneziawg", "home"), oldConf);
  EXPECT_NE(model_->stateText().find("tunnel home listen-port 51821 "), std::string::npos)
      << model_->stateText();
  EXPECT_EQ(snapshot(), before) << lineDiff(before, snapshot());

  // A running server that restarts cleanly runs the new port.
  auto ok =
      manager_->UpdateServer(ctx_, "amneziawg", "home", serverInput("home", "amneziawg", 51900));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->active);
  EXPECT_TRUE(ok->autostart);
  EXPECT_NE(model_->stateText().find("tunnel home listen-port 51900 "), std::string::npos);
}

TEST_F(ServerLifecycleOnModel, DeleteOnlyAStoppedServerAndForgetItsDownloads) {
  create("home", "amneziawg", 51821, true);
  auto refused = manager_->DeleteServer(ctx_, "amneziawg", "home");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "VPN_SERVER_ACTIVE");
  ASSERT_TRUE(manager_->ToggleServer(ctx_, "amneziawg", "home", false, false));
  // Started by hand while the record says disabled.
  ASSERT_TRUE(model_->run("systemctl start " + unit("amneziawg", "home")));
  // Delete checks the observed unit as well as the record, so a server started by hand is refused
  // although its record says disabled.
  auto running = manager_->DeleteServer(ctx_, "amneziawg", "home");
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().code(), "VPN_SERVER_ACTIVE");
  ASSERT_TRUE(model_->run("systemctl stop " + unit("amneziawg", "home")));

  create("other", "amneziawg", 51830, false, "10.9.0.0/24");
  // Both servers get a pending download, to show that deleting one drops its own and leaves the
  // other's.
  const std::string token = issue("amneziawg", "home", "alice");
  const std::string otherToken = issue("amneziawg", "other", "bob");
  const std::string provider = providerText("amneziawg", "home");
  const std::string providerPath =
      manager_->serverUnits().providerPath(record("amneziawg", "home"));
  auto gone = manager_->DeleteServer(ctx_, "amneziawg", "home");
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_EQ(gone->state, "deleted");
  EXPECT_FALSE(std::filesystem::exists(providerPath));
  EXPECT_FALSE(std::filesystem::exists(manager_->serverStore().recordPath("amneziawg", "home")));
  EXPECT_FALSE(std::filesystem::exists(manager_->serverStore().secretDir("amneziawg", "home")));
  auto lost = manager_->ExportServerClient(token, "velmor");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code(), "VPN_CLIENT_EXPORT_NOT_FOUND");
  EXPECT_TRUE(manager_->ExportServerClient(otherToken, "velmor"))
      << "another server's download stays";

  // A new server of the same name starts afresh.
  create("home", "amneziawg", 51821, false);
  // The old text was read after alice had been issued. The new server has the same name, port and
  // network but an empty client list, so equal texts would mean that something of the old server
  // had survived.
  EXPECT_NE(providerText("amneziawg", "home"), provider);
}

TEST_F(ServerLifecycleOnModel, ReconcileBringsUnitsToTheirRecords) {
  create("up", "amneziawg", 51821, true);
  create("down", "amneziawgv3", 51822, false, "10.9.0.0/24");
  // The enabled server's unit stopped, its configuration lost; the
  // disabled one enabled and started by hand.
  ASSERT_TRUE(model_->run("systemctl stop " + unit("amneziawg", "up")));
  // Kept before the file is removed, because reconciling has to rebuild the same text from the
  // record and its stored keys.
  const std::string upConf = providerText("amneziawg", "up");
  std::filesystem::remove(manager_->serverUnits().providerPath(record("amneziawg", "up")));
  // The opposite case: the record says disabled, so the pass has to stop the unit and take it out
  // of the boot.
  ASSERT_TRUE(model_->run("systemctl enable --now " + unit("amneziawgv3", "down")));

  auto st = manager_->Reconcile(ctx_);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(providerText("amneziawg", "up"), upConf);
  // With its configuration gone the server counts as stale, but its unit is not running, so it is
  // enabled and started and not restarted.
  EXPECT_TRUE(manager_->units().active(ctx_, unit("amneziawg", "up")));
  EXPECT_TRUE(manager_->units().enabled(ctx_, unit("amneziawg", "up")));
  EXPECT_FALSE(manager_->units().active(ctx_, unit("amneziawgv3", "down")));
  EXPECT_FALSE(manager_->units().enabled(ctx_, unit("amneziawgv3", "down")));

  // A unit that will not start fails the pass.
  ASSERT_TRUE(model_->run("systemctl stop " + unit("amneziawg", "up")));
  model_->setUnitFailure(unit("amneziawg", "up"), "start");
  auto failed = manager_->Reconcile(ctx_);
  ASSERT_FALSE(failed);
  // The error is built with the server's key after the code, and code() gives the part that
  // callers compare.
  EXPECT_EQ(failed.error().code(), "VPN_RECONCILE_FAILED");
}

TEST_F(ServerLifecycleOnModel, ReconcileRefusesARecordThatNoLongerValidates) {
  create("home", "amneziawg", 51821, false);
  ServerRecord r = record("amneziawg", "home");
  r.input.clientNetwork = "10.99.0.0/24";
  storeRecord(r);
  auto st = manager_->Reconcile(ctx_);
  ASSERT_FALSE(st);
  // The input is checked again before anything is written for that server, so a bad record does
  // not reach its configuration file.
  EXPECT_EQ(st.error().code(), "VPN_STATE_INVALID");
}

}  // namespace
}  // namespace velmor::vpn

namespace velmor::vpn {
namespace {

// The lifecycle on the world's parts, with the manager's hooks replaced by
// recorders: what it asks of the rest of the manager, in which order, and
// what a refusal from there does.
struct Hooked : World {
  // The world is built first, as the base, so the manager exists when its parts are borrowed. The
  // lifecycle keeps a pointer to `files_` and the hooks keep `this`, so a Hooked must stay where
  // it was made and must not be copied.
  Hooked() : files_(peerFiles()) {
    const Manager& m = *manager_;
    // The OpenVPN part is left null, so no OpenVPN server may be created through this object. The
    // PPP random source returns a fixed text, which keeps such secrets predictable.
    life_ = ServerLifecycle(
        {.store = &m.serverStore(),
         .peers = &files_,
         .ppp = &m.pppServers(),
         .random = [](std::size_t n) { return std::string(n, 'r'); },
         .units = &m.units(),
         .servers = &m.serverUnits(),
         .now = [this] { return now_; },
         .stateRoot = m.stateRoot()},
        {.init = [this] { return manager_->Init(); },
         .nameAvailable =
             [this](const Context&, const std::string& name, std::string_view transport,
                    NewName kind) {
               bool server = kind == NewName::Server;
               return ask("name " + name + " " + std::string(transport) + (server ? " server" : ""),
                          "VPN_SERVER_EXISTS");
             },
         .adapterAvailable =
             [this](std::string_view transport) {
               // This hook answers yes or no, so the code given here is dropped and Toggle
               // supplies its own.
               return static_cast<bool>(
                   ask("adapter " + std::string(transport), "VPN_SERVER_ADAPTER_UNAVAILABLE"));
             },
         .checkUpdate =
             [this](const Context&, const ServerRecord& current, const vpn::ServerPreview& wanted) {
               return ask(
                   "update " + current.input.name + " to port " + std::to_string(wanted.listenPort),
                   "VPN_SERVER_LISTEN_CONFLICT");
             },
         .firewall =
             [this](const Context&, const ServerRecord* server) {
               // Names the record the firewall was asked to assume, enabled or not, so the log
               // tells the wanted state from the restored one. A null server means the records as
               // stored.
               std::string as =
                   server ? server->input.name + (server->enabled ? " enabled" : " disabled")
                          : "stored";
               // A code the lifecycle does not use itself, so meeting it in a result shows that
               // the hook's error was passed on as it was.
               return ask("firewall " + as, "NFT_APPLY_FAILED");
             },
         .forget =
             [this](const std::string& transport, const std::string& name) {
               (void)ask("forget " + transport + "/" + name, "");
             },
         .l2tpConflict = [this](const Context&, const std::string& name) {
           return ask("l2tp " + name, "VPN_L2TP_INSTANCE_CONFLICT");
         }});
  }

  // Records the question; refuses with `code` while refusals of its first
  // word are left.
  Status ask(const std::string& question, const std::string& code) {
    asked_.push_back(question);
    // The first word is the key: "firewall home enabled" counts against "firewall". A word without
    // an entry gets one with 0 and is allowed. A count of 1 refuses the first request and lets the
    // undo through, while 2 refuses the undo as well.
    int& left = refusals_[question.substr(0, question.find(' '))];
    if (left == 0) return {};
    --left;
    return base::fail(code);
  }

  // Create takes input that has already been normalised, which the manager would do before calling
  // it. Invalid input is reported and gives an empty preview.
  vpn::ServerPreview checked(const ServerInput& input) {
    auto p = normalizeServerInput(input);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : vpn::ServerPreview{};
  }

  PeerServerFiles files_;
  ServerLifecycle life_;
  std::vector<std::string> asked_;
  std::map<std::string, int> refusals_;
};

using Asked = std::vector<std::string>;
using velmor::testing::codeOf;

TEST(ServerLifecycle, TheManagerIsAskedWhatOnlyItKnowsAndItsRefusalsChangeNothing) {
  Hooked h;
  const std::string empty = h.snapshot();
  h.refusals_["name"] = 1;
  auto made = h.life_.Create(h.ctx_, h.checked(h.serverInput("home", "amneziawg", 51821)));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code(), "VPN_SERVER_EXISTS");
  EXPECT_EQ(lineDiff(empty, h.snapshot()), "");
  ASSERT_TRUE(h.life_.Create(h.ctx_, h.checked(h.serverInput("home", "amneziawg", 51821))));
  // The name is asked about once per attempt, and nothing else is: a new server is disabled, so
  // creating it needs no firewall change.
  EXPECT_EQ(h.asked_, (Asked{"name home amneziawg server", "name home amneziawg server"}));

  const std::string stored = h.snapshot();
  h.asked_.clear();
  h.refusals_["adapter"] = 1;
  auto toggled = h.life_.Toggle(h.ctx_, "amneziawg", "home", true, false);
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error().code(), "VPN_SERVER_ADAPTER_UNAVAILABLE");
  h.refusals_["update"] = 1;
  auto updated =
      h.life_.Update(h.ctx_, "amneziawg", "home", h.serverInput("home", "amneziawg", 51830));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().code(), "VPN_SERVER_LISTEN_CONFLICT");
  // Each refusal ends its operation at that question. Neither the firewall nor the configuration
  // was reached, which the empty difference confirms.
  EXPECT_EQ(h.asked_, (Asked{"adapter amneziawg", "update home to port 51830"}));
  EXPECT_EQ(lineDiff(stored, h.snapshot()), "");

  // The firewall admits the server before its unit starts; refused, it is
  // put back as stored and the unit is never touched.
  h.asked_.clear();
  h.refusals_["firewall"] = 1;
  auto refused = h.life_.Toggle(h.ctx_, "amneziawg", "home", true, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "NFT_APPLY_FAILED");
  EXPECT_EQ(h.asked_,
            (Asked{"adapter amneziawg", "firewall home enabled", "firewall home disabled"}));
  EXPECT_EQ(lineDiff(stored, h.snapshot()), "");
  // When putting it back is refused too, the caller hears so.
  h.refusals_["firewall"] = 2;
  EXPECT_EQ(codeOf(h.life_.Toggle(h.ctx_, "amneziawg", "home", true, false)),
            "VPN_ROLLBACK_FAILED");
  h.refusals_["firewall"] = 0;

  // Only a server really gone is forgotten elsewhere: not one still
  // running, nor one whose deletion failed on the way (here its mark cannot
  // be written, which stops it even for root).
  ASSERT_TRUE(h.life_.Toggle(h.ctx_, "amneziawg", "home", true, false));
  h.asked_.clear();
  EXPECT_EQ(codeOf(h.life_.Delete(h.ctx_, "amneziawg", "home")), "VPN_SERVER_ACTIVE");
  ASSERT_TRUE(h.life_.Toggle(h.ctx_, "amneziawg", "home", false, false));
  const std::string mark =
      unfinishedMarker(h.manager_->serverStore().secretDir("amneziawg", "home"));
  // A directory that is not empty stands where the mark belongs. Delete writes the mark before it
  // removes anything, so it stops with the server complete, and a later attempt can still succeed.
  std::filesystem::create_directories(mark + "/in-the-way");
  EXPECT_EQ(codeOf(h.life_.Delete(h.ctx_, "amneziawg", "home")), "VPN_SERVER_DELETE_FAILED");
  std::filesystem::remove_all(mark);
  // The log holds just the disabling toggle: neither of the two failed deletions asked to forget
  // the server.
  EXPECT_EQ(h.asked_, (Asked{"adapter amneziawg", "firewall home disabled"}));
  ASSERT_TRUE(h.life_.Delete(h.ctx_, "amneziawg", "home"));
  EXPECT_EQ(h.asked_,
            (Asked{"adapter amneziawg", "firewall home disabled", "forget amneziawg/home"}));
  // Creating, toggling and deleting lead back to the tree and router of the start, with no mark,
  // key or client list left over.
  EXPECT_EQ(lineDiff(empty, h.snapshot()), "");
}

}  // namespace
}  // namespace velmor::vpn
