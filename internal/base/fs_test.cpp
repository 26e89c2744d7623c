#include "internal/base/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velmor::base {
namespace {

TEST(DirName, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"/run/x/api.sock", "/run/x"}, {"/api.sock", "/"}, {"api.sock", "."},
                        {"a/b/", "a"}, {"/", "/"}, {"", "."}, {"/a//b", "/a"}};
  for (const auto& c : cases) EXPECT_EQ(dirName(c.in), c.out) << c.in;
}

TEST(MkdirAll, CreatesAncestorsAndKeepsExistingModes) {
  char tmpl[] = "/tmp/velmor-fs-XXXXXX";
  std::string root = mkdtemp(tmpl);
  ::chmod(root.c_str(), 0755);
  std::string deep = root + "/a/b/c";
  mode_t old = ::umask(0);
  ASSERT_TRUE(mkdirAll(deep, 0750));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((root + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_TRUE(mkdirAll(root, 0700));
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  std::ofstream(root + "/file") << "x";
  auto st2 = mkdirAll(root + "/file", 0700);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().sysErrno(), ENOTDIR);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace velmor::base
