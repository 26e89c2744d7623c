/*
 * Exercises FlagSet through its public calls and compares the bound variables, outcome, message,
 * positional arguments and usage text with fixed values. The table tests build a fresh Flags for
 * each row, because parse writes through the registered pointers and one row's values would
 * otherwise leak into the next. The integer test reuses one set across several parses, so there
 * the order of calls matters.
 */
#include "internal/base/flags.hpp"

#include <gtest/gtest.h>

namespace velmor::base {
namespace {

// Member initialisers run before the constructor body, so registration sees "/run/x.sock" and
// false as the defaults. The set keeps pointers to the sibling members; a copied or moved Flags
// would still write into its source.
struct Flags {
  std::string socket = "/run/x.sock";
  bool reload = false;
  FlagSet set{"prog"};
  Flags() {
    set.addString("socket", &socket, "Unix API socket");
    set.addBool("reload", &reload, "Reload");
  }
};

TEST(Flags, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string socket;
    bool reload;
    std::vector<std::string> positional;
  };
  // The "-reload", "false" row leaves reload true and makes "false" positional. A lone "-" stays
  // among the positionals, whereas "--" is dropped.
  const Case cases[] = {
      {{}, "/run/x.sock", false, {}},
      {{"-socket", "/a"}, "/a", false, {}},
      {{"-socket=/b"}, "/b", false, {}},
      {{"--socket", "/c", "-reload"}, "/c", true, {}},
      {{"-reload=false", "-socket="}, "", false, {}},
      {{"-reload=1"}, "/run/x.sock", true, {}},
      {{"-reload", "false"}, "/run/x.sock", true, {"false"}},
      {{"extra", "-reload"}, "/run/x.sock", false, {"extra", "-reload"}},
      {{"--", "-reload"}, "/run/x.sock", false, {"-reload"}},
      {{"-", "-reload"}, "/run/x.sock", false, {"-", "-reload"}},
  };
  for (const auto& c : cases) {
    Flags f;
    auto r = f.set.parse(c.args);
    ASSERT_EQ(r.outcome, FlagSet::Outcome::Parsed) << r.message;
    EXPECT_EQ(f.socket, c.socket);
    EXPECT_EQ(f.reload, c.reload);
    EXPECT_EQ(r.positional, c.positional);
  }
}

TEST(Flags, BadFlagsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;
  };
  const Case cases[] = {
      {{"-nope"}, FlagSet::Outcome::Invalid, "flag provided but not defined: -nope"},
      {{"-socket"}, FlagSet::Outcome::Invalid, "flag needs an argument: -socket"},
      {{"-reload=maybe"}, FlagSet::Outcome::Invalid,
       "invalid boolean value \"maybe\" for -reload: parse error"},
      {{"---socket"}, FlagSet::Outcome::Invalid, "bad flag syntax: ---socket"},
      {{"-=x"}, FlagSet::Outcome::Invalid, "bad flag syntax: -=x"},
      {{"-h"}, FlagSet::Outcome::Help, ""},
      {{"-socket", "/a", "-help"}, FlagSet::Outcome::Help, ""},
  };
  for (const auto& c : cases) {
    Flags f;
    auto r = f.set.parse(c.args);
    // Each row here has at least one argument, so args[0] exists; the empty first row of the table
    // above would not allow this.
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(Flags, IntegerValues) {
  long long uid = -1;
  FlagSet set("prog");
  set.addInt("uid", &uid, "Web UID");
  std::vector<std::string> args{"-uid", "1000"};
  ASSERT_EQ(set.parse(args).outcome, FlagSet::Outcome::Parsed);
  EXPECT_EQ(uid, 1000);
  std::vector<std::string> negative{"-uid=-5"};
  ASSERT_EQ(set.parse(negative).outcome, FlagSet::Outcome::Parsed);
  EXPECT_EQ(uid, -5);
  for (const char* bad : {"-uid=x", "-uid=", "-uid=1.5", "-uid=--1"}) {
    std::vector<std::string> a{bad};
    EXPECT_EQ(set.parse(a).outcome, FlagSet::Outcome::Invalid) << bad;
  }
  // The default still reads -1 although uid now holds -5: the text is captured at registration,
  // not when usage() runs.
  EXPECT_EQ(set.usage(), "Usage of prog:\n  -uid int\n    \tWeb UID (default -1)\n");
}

TEST(Flags, UsageListsFlagsSortedWithDefaults) {
  Flags f;
  // The string default is quoted, and the false default of reload is left out altogether.
  EXPECT_EQ(f.set.usage(),
            "Usage of prog:\n"
            "  -reload\n    \tReload\n"
            "  -socket string\n    \tUnix API socket (default \"/run/x.sock\")\n");
}

}  // namespace
}  // namespace velmor::base
