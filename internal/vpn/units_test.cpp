// The systemctl commands on one tunnel's unit: what each asks or changes,
// how an answer is read, and that a failure is the command's own.
#include "internal/vpn/units.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "internal/testing/fake_runner.hpp"

namespace velmor::vpn {
namespace {

using base::Context;
using testing::FakeRunner;

// A complete unit name, which UnitControl must pass on unchanged.
constexpr const char* kUnit = "velmor-awg-v3@home.service";

// Turns the recorded calls into command lines in the order they ran, so a comparison also catches
// an extra, missing or misplaced command.
std::vector<std::string> lines(const FakeRunner& runner) {
  std::vector<std::string> out;
  for (const auto& call : runner.calls()) out.push_back(call.line());
  return out;
}

TEST(UnitControl, AQuestionIsYesOnlyForItsOwnWord) {
  struct Case {
    const char* output;
    bool exitsNonZero;
    bool active, enabled;
  };
  // Each output is given to both questions: "active" is a yes to the first and a no to the second,
  // and "enabled" the reverse. The padded row shows that blanks around the word do not matter.
  const std::vector<Case> cases = {
      {"active\n", false, true, false},
      {" active \n", false, true, false},
      {"enabled\n", false, false, true},
      // systemd's other answers, each with its non-zero exit.
      {"inactive\n", true, false, false},
      {"activating\n", true, false, false},
      {"enabled-runtime\n", false, false, false},
      {"masked\n", true, false, false},
      {"", true, false, false},
  };
  for (const auto& c : cases) {
    // The runner gives the same answer whatever it is asked, with an error for the rows that exit
    // non-zero.
    auto runner = std::make_shared<FakeRunner>([&](const FakeRunner::Call&) {
      return base::CommandOutput{
          c.output, c.exitsNonZero ? std::optional(base::Error("exit status 3")) : std::nullopt};
    });
    UnitControl units(runner);
    EXPECT_EQ(units.active(Context::background(), kUnit), c.active) << c.output;
    EXPECT_EQ(units.enabled(Context::background(), kUnit), c.enabled) << c.output;
    // One command for each question, in the order asked: neither answer is taken from the other or
    // repeated.
    EXPECT_EQ(lines(*runner),
              (std::vector<std::string>{std::string("systemctl is-active ") + kUnit,
                                        std::string("systemctl is-enabled ") + kUnit}));
  }
}

TEST(UnitControl, EachChangeIsOneCommandAndFailsWithItsError) {
  struct Case {
    const char* line;
    std::function<base::Status(const UnitControl&)> change;
  };
  // The lambdas in the table hold this context by reference, so it must outlive them.
  const Context ctx = Context::background();
  const std::vector<Case> cases = {
      {"enable --now", [&](const UnitControl& u) { return u.enableNow(ctx, kUnit); }},
      {"disable --now", [&](const UnitControl& u) { return u.disableNow(ctx, kUnit); }},
      {"restart", [&](const UnitControl& u) { return u.restart(ctx, kUnit); }},
      {"enable", [&](const UnitControl& u) { return u.enable(ctx, kUnit); }},
  };
  for (const auto& c : cases) {
    const std::string line = std::string("systemctl ") + c.line + " " + kUnit;
    // A runner without a handler lets every command succeed, so this half checks just the command
    // line that was sent.
    auto fine = std::make_shared<FakeRunner>();
    EXPECT_TRUE(c.change(UnitControl(fine))) << c.line;
    EXPECT_EQ(lines(*fine), std::vector<std::string>{line});

    // The second half runs the same change against a runner that always fails; the text must
    // arrive as it was given, not replaced by a code of UnitControl's own.
    auto failing = std::make_shared<FakeRunner>([](const FakeRunner::Call&) {
      return base::CommandOutput{"", base::Error("exit status 1")};
    });
    auto st = c.change(UnitControl(failing));
    ASSERT_FALSE(st) << c.line;
    EXPECT_EQ(st.error().text(), "exit status 1");
  }
}

TEST(UnitControl, RestoringSetsBootFirstThenRunningAndStopsAtAFailure) {
  const Context ctx = Context::background();
  struct Case {
    Runtime was;
    std::vector<std::string> verbs;
  };
  // All four combinations of the two flags. The last row leaves Runtime at its defaults, both
  // false, and so expects "disable" and "stop".
  for (const auto& c : std::vector<Case>{{{.active = true, .enabled = true}, {"enable", "start"}},
                                         {{.active = true, .enabled = false}, {"disable", "start"}},
                                         {{.active = false, .enabled = true}, {"enable", "stop"}},
                                         {{}, {"disable", "stop"}}}) {
    auto runner = std::make_shared<FakeRunner>();
    ASSERT_TRUE(UnitControl(runner).restore(ctx, kUnit, c.was));
    std::vector<std::string> want;
    for (const auto& verb : c.verbs) want.push_back("systemctl " + verb + " " + kUnit);
    EXPECT_EQ(lines(*runner), want);
  }

  // Just "enable" fails here; a "start" would succeed and be recorded. The single line expected
  // below therefore shows that restore gave up after the first command.
  auto refusesBoot = std::make_shared<FakeRunner>([](const FakeRunner::Call& call) {
    return call.args[0] == "enable" ? base::CommandOutput{"", base::Error("exit status 1")}
                                    : base::CommandOutput{};
  });
  EXPECT_FALSE(UnitControl(refusesBoot).restore(ctx, kUnit, {.active = true, .enabled = true}));
  EXPECT_EQ(lines(*refusesBoot), std::vector<std::string>{std::string("systemctl enable ") + kUnit})
      << "a unit that could not be enabled is not started";
}

}  // namespace
}  // namespace velmor::vpn
