/*
 * Checks the name rules, the directory checks and the reading of configuration files against real
 * files in a scratch directory. The usual pattern is to build one good case and then cases that
 * each break a single condition, so that a refusal can be traced to that condition. Some cases
 * give a file or directory to user 65534, so the tests need the right to change owners, which
 * normally means running as root.
 */
#include "internal/vpn/state_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velmor::vpn {
namespace {

namespace fs = std::filesystem;

class StateTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the chosen name in place of the X's.
    char tmpl[] = "/tmp/velmor-tree-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string p(const std::string& name) const { return dir_ + "/" + name; }
  std::string file(const std::string& name, const std::string& text, mode_t mode = 0600) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode changes. The explicit chmod then sets the exact mode whatever the umask is.
    std::ofstream(p(name)) << text;
    ::chmod(p(name).c_str(), mode);
    return p(name);
  }
  static mode_t modeOf(const std::string& path) {
    // lstat looks at the path itself, so a symbolic link would show its own mode and not its
    // target's.
    struct stat st;
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST(ValidName, Rule) {
  // The row of digits is exactly 15 bytes long, the upper limit. "..." passes because just "." and
  // ".." are refused by name.
  for (const char* ok : {"a", "home", "abc.DEF_12-3", "123456789012345", " padded ", "...", ".a", "a.."}) {
    EXPECT_TRUE(validName(ok)) << ok;
  }
  // The digits here are 16 bytes, one too many. The accented letter is two bytes outside ASCII,
  // and " .. " shows that trimming comes before the check for dots.
  for (const char* bad : {"", "   ", "1234567890123456", "in side", "a/b", "caf\xC3\xA9", "a@b", "a:b", ".", "..", " .. "}) {
    EXPECT_FALSE(validName(bad)) << bad;
  }
  // A name given anew must not read as an option; stored ones still load.
  for (const char* option : {"-h", "--all", "-", " -x "}) {
    EXPECT_TRUE(validName(option)) << option;
    EXPECT_FALSE(validNewName(option)) << option;
  }
  for (const char* ok : {"a-", "home", "a--b"}) EXPECT_TRUE(validNewName(ok)) << ok;
}

TEST_F(StateTree, EnsurePrivateDir) {
  ASSERT_TRUE(ensurePrivateDir(p("new")));
  EXPECT_EQ(modeOf(p("new")), 0700u);
  ASSERT_TRUE(ensurePrivateDir(p("new")));  // idempotent

  fs::create_directory(p("loose"));
  ::chmod(p("loose").c_str(), 0755);
  // Mode 0500 is stricter than 0700 and is still refused, because the bits must match exactly.
  fs::create_directory(p("tight"));
  ::chmod(p("tight").c_str(), 0500);
  fs::create_directory(p("foreign"));
  ::chmod(p("foreign").c_str(), 0700);
  ASSERT_EQ(::chown(p("foreign").c_str(), 65534, 65534), 0);
  // The link points to "new", which passes by itself, so the refusal is due to the link alone.
  ASSERT_EQ(::symlink(p("new").c_str(), p("link").c_str()), 0);
  // mkdir reports EEXIST for a plain file too, so it is the later check of the kind that refuses
  // it.
  file("plain", "");
  for (const char* name : {"loose", "tight", "foreign", "link", "plain"}) {
    auto st = ensurePrivateDir(p(name));
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().text(), "VPN_STATE_UNTRUSTED") << name;
  }
  EXPECT_EQ(modeOf(p("loose")), 0755u);  // refused, not repaired
  // Here mkdir itself fails, so the caller gets its errno and not the trust code.
  auto missingParent = ensurePrivateDir(p("no/such"));
  ASSERT_FALSE(missingParent);
  EXPECT_EQ(missingParent.error().sysErrno(), ENOENT);
}

TEST_F(StateTree, EnsureProviderDir) {
  // Just the write bits of group and others (0022) are forbidden, so 0755 and 0711 pass. From the
  // second round on the directory exists already, which create_directory accepts.
  for (mode_t ok : {0700, 0755, 0711}) {
    fs::create_directory(p("ok"));
    ::chmod(p("ok").c_str(), ok);
    EXPECT_TRUE(ensureProviderDir(p("ok"))) << std::oct << ok;
  }
  // 0775 adds the group's write bit and 0757 that of others, one forbidden bit each.
  for (mode_t bad : {0775, 0757}) {
    ::chmod(p("ok").c_str(), bad);
    auto st = ensureProviderDir(p("ok"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "VPN_PROVIDER_DIR_UNTRUSTED");
  }
  ::chmod(p("ok").c_str(), 0755);
  ASSERT_EQ(::symlink(p("ok").c_str(), p("link").c_str()), 0);
  EXPECT_EQ(ensureProviderDir(p("link")).error().text(), "VPN_PROVIDER_DIR_UNTRUSTED");
  ASSERT_EQ(::chown(p("ok").c_str(), 65534, 65534), 0);
  EXPECT_EQ(ensureProviderDir(p("ok")).error().text(), "VPN_PROVIDER_DIR_UNTRUSTED");
  // A missing provider directory is reported as missing and is not created, unlike in
  // ensurePrivateDir.
  EXPECT_TRUE(ensureProviderDir(p("missing")).error().isNotExist());
  EXPECT_FALSE(fs::exists(p("missing")));
}

TEST_F(StateTree, TrustedConfig) {
  EXPECT_EQ(*trustedConfig(file("ok.conf", "[Interface]\n", 0600)), "[Interface]\n");
  EXPECT_TRUE(trustedConfig(file("readable.conf", "x", 0644)));
  EXPECT_TRUE(trustedConfig(file("exact.conf", std::string(kMaxConfigFile, 'x'))));
  file("hard.conf", "x");
  // The second name raises the link count to 2, where exactly 1 is required.
  ASSERT_EQ(::link(p("hard.conf").c_str(), p("hard2.conf").c_str()), 0);
  file("foreign.conf", "x");
  ASSERT_EQ(::chown(p("foreign.conf").c_str(), 65534, 65534), 0);
  fs::create_directory(p("dir.conf"));
  for (auto [name, text, mode] : {std::tuple{"group.conf", "x", 0620}, {"other.conf", "x", 0602}}) {
    file(name, text, mode);
  }
  // One byte over the limit; "exact.conf" above, with 262144 bytes, is still accepted.
  file("big.conf", std::string(kMaxConfigFile + 1, 'x'));
  for (const char* name : {"hard.conf", "foreign.conf", "dir.conf", "group.conf", "other.conf", "big.conf"}) {
    auto r = trustedConfig(p(name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "UNTRUSTED_VPN_CONFIG") << name;
  }
  ASSERT_EQ(::symlink(p("ok.conf").c_str(), p("sym.conf").c_str()), 0);
  // The file is opened with O_NOFOLLOW, so the link already fails at open with ELOOP, before the
  // trust rule is applied.
  EXPECT_EQ(trustedConfig(p("sym.conf")).error().sysErrno(), ELOOP);
  EXPECT_TRUE(trustedConfig(p("none.conf")).error().isNotExist());
}

// Configurations, keys and profiles are written no larger than their
// reader takes: one byte more is refused and the old file stays readable.
TEST_F(StateTree, ConfigurationsAreWrittenNoLargerThanTheirReaderTakes) {
  ASSERT_TRUE(statefile::Bytes(p("srv.conf"), std::string(kMaxConfigFile, 'x'), 0600, kConfigReader));
  EXPECT_TRUE(trustedConfig(p("srv.conf")));
  // The refused text uses another letter, so the last check would notice if any of it had reached
  // the file.
  auto over = statefile::Bytes(p("srv.conf"), std::string(kMaxConfigFile + 1, 'y'), 0600, kConfigReader);
  ASSERT_FALSE(over);
  EXPECT_TRUE(statefile::tooLarge(over.error()));
  EXPECT_EQ(trustedConfig(p("srv.conf")).value_or(""), std::string(kMaxConfigFile, 'x'));
}

}  // namespace
}  // namespace velmor::vpn
