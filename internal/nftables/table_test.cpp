// The owned-table applier on the modelled router: a table made, replaced
// whole, refused scripts and failed steps leaving the old one in force,
// read back and removed.
#include "internal/nftables/table.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/text.hpp"
#include "internal/testing/router_model.hpp"

namespace velmor::nftables {
namespace {

const std::string kFirst =
    "table inet velmor_test {\n chain forward {\n  type filter hook forward priority 0; policy accept;\n"
    "  iifname \"a\" counter drop\n }\n}\n";
const std::string kSecond =
    "table inet velmor_test {\n chain forward {\n  type filter hook forward priority 0; policy accept;\n"
    "  iifname \"b\" counter drop\n }\n}\n";

class OwnedTableTest : public ::testing::Test {
 protected:
  static std::string makeRoot() {
    char tmpl[] = "/tmp/velmor-nft-XXXXXX";
    std::string root = ::mkdtemp(tmpl);
    ::chmod(root.c_str(), 0700);
    return root;
  }
  ~OwnedTableTest() override { std::filesystem::remove_all(root_); }

  // The router's lines of the table, without the listing's line numbers.
  std::string table() const {
    std::string out;
    for (const auto& line : base::split(model_.stateText(), '\n')) {
      // "nft inet velmor_test <line number> <text>"
      const std::string prefix = "nft inet velmor_test ";
      if (!line.starts_with(prefix)) continue;
      auto text = line.find(' ', prefix.size());
      if (text != std::string::npos) out += std::string(base::trimSpace(line.substr(text))) + "\n";
    }
    return out;
  }

  // Before the table, whose script lies below it.
  const std::string root_ = makeRoot();
  testing::RouterModel model_;
  const base::Context ctx_ = base::Context::background();
  const OwnedTable table_{"inet", "velmor_test", root_ + "/run/table.nft", 0700, "TEST_FIREWALL_FAILED"};
};

TEST_F(OwnedTableTest, MadeReplacedWholeReadBackAndRemoved) {
  ASSERT_EQ(table_.exists(ctx_, model_), false);
  ASSERT_TRUE(table_.apply(ctx_, model_, kFirst));
  EXPECT_NE(table().find("iifname \"a\""), std::string::npos) << table();
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(table_.apply(ctx_, model_, kSecond));
  EXPECT_EQ(table().find("iifname \"a\""), std::string::npos) << "replaced whole, not merged: " << table();
  EXPECT_NE(table().find("iifname \"b\""), std::string::npos);
  auto listed = table_.readBack(ctx_, model_);
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find("iifname \"b\" counter drop"), std::string::npos) << *listed;
  EXPECT_EQ(listed->find("packets"), std::string::npos) << "read back without counters";

  ASSERT_TRUE(table_.remove(ctx_, model_));
  EXPECT_EQ(table(), "");
  EXPECT_TRUE(table_.remove(ctx_, model_)) << "a table that is not there is removed already";
  auto gone = table_.readBack(ctx_, model_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "TEST_FIREWALL_FAILED");
}

// Every failed step, and a script nft refuses, leave the old table in force
// and report the table's own code.
TEST_F(OwnedTableTest, FailuresLeaveTheOldTable) {
  ASSERT_TRUE(table_.apply(ctx_, model_, kFirst));
  const std::string before = table();
  struct Case {
    const char* why;
    std::vector<std::string> failing;  // the nft call that fails, by its first arguments
    std::string script;
  };
  const std::vector<Case> cases = {
      {"the question whether it exists", {"--terse", "list"}, kSecond},
      {"the check", {"--check"}, kSecond},
      {"the load", {"--file"}, kSecond},
      {"a script nft refuses", {}, "table inet velmor_test {\n chain forward {\n  type filter hook forward priority 0; policy maybe;\n }\n}\n"},
  };
  for (const auto& c : cases) {
    if (!c.failing.empty()) model_.failOnce("nft", c.failing, "Error: Operation not permitted\n");
    auto st = table_.apply(ctx_, model_, c.script);
    ASSERT_FALSE(st) << c.why;
    EXPECT_EQ(st.error().text(), "TEST_FIREWALL_FAILED") << c.why;
    EXPECT_EQ(table(), before) << c.why;
    model_.clearFailures();
  }
  model_.failOnce("nft", {"--terse", "list"}, "Error: Operation not permitted\n");
  EXPECT_FALSE(table_.remove(ctx_, model_)) << "a table nft cannot see is not known to be gone";
  EXPECT_EQ(table(), before);
}

}  // namespace
}  // namespace velmor::nftables
