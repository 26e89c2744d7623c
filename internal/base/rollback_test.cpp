/*
 * Drives Rollback against a modelled router. enableServer runs six commands and records undo steps
 * as it goes; the fixture writes the server's configuration and firewall script into a temporary
 * directory and builds models that start in the same state. The first test makes one command after
 * another fail and compares the model's state text with the one from before. The second uses plain
 * callbacks to pin down the order of the undo steps, their context and the error that is reported.
 */
#include "internal/base/rollback.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/testing/router_model.hpp"

namespace velmor::base {
namespace {

namespace fs = std::filesystem;

// What the coming uplink and server operations look like: policy routing,
// a tunnel unit and a firewall table, each step undone when a later one
// fails.
Status enableServer(const Context& ctx, CommandRunner& run, const std::string& script) {
  // The undo steps hold this by reference. That works because rollback is declared after it and so
  // is destroyed, running its steps, while this still exists.
  auto ok = [](CommandOutput out) -> Status {
    if (out.error) return fail(out.error->wrap("step failed"));
    return {};
  };
  Rollback rollback;
  VELMOR_TRY(ok(run.Run(ctx, "ip", {"-4", "route", "replace", "default", "dev", "awg1", "protocol", "243", "table",
                                    "23747"})));
  rollback.onFailure([&](const Context& c) { return ok(run.Run(c, "ip", {"-4", "route", "flush", "table", "23747"})); });
  // Needs no undo of its own: the flush recorded above empties the whole table, this route
  // included.
  VELMOR_TRY(ok(run.Run(ctx, "ip", {"-4", "route", "replace", "unreachable", "default", "metric", "32767", "protocol",
                                    "243", "table", "23747"})));
  VELMOR_TRY(ok(run.Run(ctx, "ip", {"-4", "rule", "add", "priority", "23747", "from", "10.70.0.0/24", "lookup",
                                    "23747"})));
  rollback.onFailure([&](const Context& c) { return ok(run.Run(c, "ip", {"-4", "rule", "del", "priority", "23747"})); });
  VELMOR_TRY(ok(run.Run(ctx, "systemctl", {"enable", "--now", "velmor-awg-v3@office.service"})));
  rollback.onFailure([&](const Context& c) {
    return ok(run.Run(c, "systemctl", {"disable", "--now", "velmor-awg-v3@office.service"}));
  });
  VELMOR_TRY(ok(run.Run(ctx, "nft", {"--check", "--file", script})));
  // The last step records no undo, since nothing after it can fail. nft applies a file as one
  // transaction, so a failed load leaves no half of the table behind.
  VELMOR_TRY(ok(run.Run(ctx, "nft", {"--file", script})));
  rollback.done();
  return {};
}

class RollbackOnTheModel : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-rollback-XXXXXX";
    // mkdtemp writes the chosen name into its argument, hence the writable array instead of a
    // string literal.
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "amneziawg-v3");
    std::ofstream(root_ / "amneziawg-v3/office.conf")
        << "[Interface]\nPrivateKey = " << std::string(43, 'A') << "=\nAddress = 10.70.0.1/24\nListenPort = 51821\n";
    std::ofstream(script()) << "table inet velmor_vpn {\n chain input {\n  type filter hook input priority -30; "
                               "policy accept;\n  udp dport 51821 counter accept comment \"velmor:office:listen\"\n }\n}\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string script() const { return (root_ / "firewall.nft").string(); }

  // A router with its uplink tunnel awg1 up, where the server was enabled
  // once before: the kernel keeps a routing table once it has existed,
  // even emptied, so only then can an undo leave everything as it was.
  std::unique_ptr<testing::RouterModel> router() {
    auto model = std::make_unique<testing::RouterModel>(
        testing::RouterModelOptions{.templates = {{"velmor-awg-v3@", (root_ / "amneziawg-v3").string()}}});
    EXPECT_TRUE(model->run("ip link add awg1 type veth peer name far1"));
    EXPECT_TRUE(model->run("ip link set awg1 up"));
    EXPECT_TRUE(model->run("ip address add 10.8.0.2/32 dev awg1"));
    EXPECT_TRUE(model->run("ip -4 route add unreachable default table 23747"));
    EXPECT_TRUE(model->run("ip -4 route flush table 23747"));
    return model;
  }

  fs::path root_;
};

TEST_F(RollbackOnTheModel, AFailureAtAnyCommandLeavesTheRouterAsItWas) {
  auto whole = router();
  std::string before = whole->stateText();
  // Building the model already issued commands; they are subtracted below so that only those of
  // enableServer count.
  std::size_t seeded = whole->calls().size();
  ASSERT_TRUE(enableServer(Context::background(), *whole, script()));
  std::string after = whole->stateText();
  EXPECT_NE(after.find("23747"), std::string::npos) << after;
  EXPECT_NE(after.find("velmor_vpn"), std::string::npos) << after;
  EXPECT_NE(after.find("office"), std::string::npos) << after;
  const int commands = static_cast<int>(whole->calls().size() - seeded);
  // Two routes, one rule, one systemctl call and two nft calls. A step added to enableServer
  // changes this number.
  ASSERT_EQ(commands, 6);

  // If the fourth command fails, for example, the unit's undo is not recorded yet, so the rule is
  // deleted first and the table flushed after it.
  for (int failing = 1; failing <= commands; ++failing) {
    auto model = router();
    ASSERT_EQ(model->stateText(), before);
    model->failNthCall(failing);
    EXPECT_FALSE(enableServer(Context::background(), *model, script())) << "command " << failing;
    EXPECT_EQ(model->stateText(), before) << "command " << failing << " failed";
  }
}

TEST_F(RollbackOnTheModel, UndoRunsUnderAFreshContextAndReportsTheFirstFailure) {
  std::vector<std::string> order;
  Context expired = Context::background().withTimeout(std::chrono::seconds(0));
  {
    Rollback rollback;
    rollback.onFailure([&](const Context& c) {
      // The word depends on the context the step receives, so an undo under a finished context
      // would show in the comparison of the order below.
      order.push_back(c.done() ? "first, cut short" : "first");
      return Status{};
    });
    rollback.onFailure([&](const Context&) -> Status {
      order.push_back("second");
      return fail("UNDO_FAILED: second");
    });
    rollback.onFailure([&](const Context&) -> Status {
      order.push_back("third");
      return fail("UNDO_FAILED: third");
    });
    ASSERT_TRUE(expired.done());
    // The third step runs first and fails, so its error is the one returned; the second failure is
    // dropped, and the first step still runs.
    auto st = rollback.undo();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "UNDO_FAILED: third");
  }
  // Checked after the block, when the destructor has run too: a step run twice would appear twice.
  EXPECT_EQ(order, (std::vector<std::string>{"third", "second", "first"}));

  bool undone = false;
  {
    Rollback kept;
    kept.onFailure([&](const Context&) {
      undone = true;
      return Status{};
    });
    kept.done();
  }
  EXPECT_FALSE(undone);
}

}  // namespace
}  // namespace velmor::base
