#include "internal/awggateway/password_recovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace velmor::awggateway {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(PasswordRecovery, ReplacesTheWholeFileWithOneLine) {
  char tmpl[] = "/tmp/velmor-recovery-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::path conf = root / "etc/velmor/awg-gateway-web.conf";

  // Missing directories are created; the file appears with the one line.
  ASSERT_TRUE(consumePasswordRecovery(conf));
  EXPECT_EQ(slurp(conf), "reset_password = false\n");
  struct stat st;
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(conf.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);

  std::ofstream(conf) << "# comment\nreset_password = true\nother = 1\n";
  ::chmod(conf.c_str(), 0600);
  ASSERT_TRUE(consumePasswordRecovery(conf));
  EXPECT_EQ(slurp(conf), "reset_password = false\n");
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(conf.string() + ".tmp"));

  // A directory in the way of the rename: the error comes back and no
  // temporary file stays behind.
  fs::path blocked = root / "blocked.conf";
  fs::create_directories(blocked / "inside");
  EXPECT_FALSE(consumePasswordRecovery(blocked));
  EXPECT_FALSE(fs::exists(blocked.string() + ".tmp"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace velmor::awggateway
