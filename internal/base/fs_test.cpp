/*
 * Runs the file layer against real files under /tmp, except for the rule table, which uses
 * hand-built stat values. The FileLayer fixture gives each test its own directory and removes it
 * afterwards, and its helpers plant files, read them back and list leftover temporaries. Replace
 * adds the temporary-file kind as a parameter, so its tests run once for each kind. Some tests
 * change the umask, a resource limit or a signal handler, which belong to the whole process and
 * must be put back.
 */
#include "internal/base/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <thread>
#include <vector>

namespace velmor::base {
namespace {

// "/" is its own parent and a bare name gives "."; mkdirAll depends on both to stop climbing.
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
  // mkdtemp writes the final name into the array, so it cannot be a string literal. It creates the
  // directory with mode 0700; the chmod to 0755 lets the later request for 0700 show that an
  // existing mode is kept.
  std::string root = mkdtemp(tmpl);
  ::chmod(root.c_str(), 0755);
  std::string deep = root + "/a/b/c";
  // With a zero umask the new directories get exactly 0750. The old mask returns before the next
  // assertion can leave the test.
  mode_t old = ::umask(0);
  ASSERT_TRUE(mkdirAll(deep, 0750));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((root + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_TRUE(mkdirAll(root, 0700));
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The temporary stream closes at the end of the statement, so the file is there before mkdirAll
  // looks.
  std::ofstream(root + "/file") << "x";
  auto st2 = mkdirAll(root + "/file", 0700);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().sysErrno(), ENOTDIR);
  std::filesystem::remove_all(root);
}

class FileLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-files-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The stream is flushed and closed before the chmod, which sets the mode exactly, whatever the
  // umask.
  void plant(const std::string& name, const std::string& content, mode_t mode = 0600) {
    std::ofstream(path(name), std::ios::binary) << content;
    ::chmod(path(name).c_str(), mode);
  }
  // A failed read is recorded as a test failure and yields "", so the caller carries on. The
  // streamed error text is evaluated only on failure, when there is an error to ask for.
  std::string slurp(const std::string& name) {
    auto text = readFile(path(name));
    EXPECT_TRUE(text) << text.error().text();
    return text ? *text : "";
  }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(kTempPrefix)) names.push_back(name);
    }
    return names;
  }
  // Uses lstat, so a link would show its own mode rather than its target's.
  static mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(FileLayer, BoundedReads) {
  plant("exact", std::string(100, 'x'));
  plant("over", std::string(101, 'x'));
  plant("empty", "");
  // At exactly 100 bytes the read meets the end before passing the limit; the 101-byte file fills
  // the one extra byte and is refused.
  EXPECT_EQ(readFile(path("exact"), 100)->size(), 100u);
  EXPECT_EQ(readFile(path("empty"), 100)->size(), 0u);
  auto over = readFile(path("over"), 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().sysErrno(), EFBIG);
  EXPECT_EQ(over.error().text(), "read " + path("over") + ": File too large");
  EXPECT_TRUE(readFile(path("missing")).error().isNotExist());
  // Files whose size the system reports as zero are still read whole.
  auto proc = readFile("/proc/self/status");
  ASSERT_TRUE(proc);
  EXPECT_NE(proc->find("\nPid:"), std::string::npos);

  // The limit holds for a descriptor that is not a plain file too.
  auto zero = openFile("/dev/zero", O_RDONLY);
  ASSERT_TRUE(zero);
  // The limit of 70000 lies above the first pass of 65536 bytes, so the buffer has to grow once,
  // to 70001, before the refusal.
  EXPECT_EQ(readAtMost(zero->get(), 70000, "/dev/zero").error().sysErrno(), EFBIG);
}

// Invented stat values let foreign owners and extra links be tested without special rights. Each
// row starts from a copy of a passing base, so a refusal can come only from its own change.
TEST(TrustRule, EachFieldIsChecked) {
  struct stat base {};
  base.st_mode = S_IFREG | 0600;
  base.st_uid = ::geteuid();
  base.st_nlink = 1;
  base.st_size = 10;
  // With exactBits unset only the forbidden bits count: 0744 & 0022 is 0 and passes, while 0620 &
  // 0022 is 0020 and fails.
  const TrustRule rule{.kind = FileKind::Regular, .forbiddenBits = 0022, .exactBits = std::nullopt, .links = 1,
                       .maxSize = 10, .refusal = "no"};
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer.
    void (*change)(struct stat&);
    bool ok;
  };
  const Case cases[] = {
      {"as is", [](struct stat&) {}, true},
      {"other bits allowed", [](struct stat& s) { s.st_mode = S_IFREG | 0744; }, true},
      {"group-writable", [](struct stat& s) { s.st_mode = S_IFREG | 0620; }, false},
      {"other-writable", [](struct stat& s) { s.st_mode = S_IFREG | 0602; }, false},
      {"directory", [](struct stat& s) { s.st_mode = S_IFDIR | 0700; }, false},
      {"symbolic link", [](struct stat& s) { s.st_mode = S_IFLNK | 0600; }, false},
      {"foreign owner", [](struct stat& s) { s.st_uid = ::geteuid() + 1; }, false},
      {"second link", [](struct stat& s) { s.st_nlink = 2; }, false},
      {"one byte too large", [](struct stat& s) { s.st_size = 11; }, false},
  };
  for (const auto& c : cases) {
    struct stat st = base;
    c.change(st);
    EXPECT_EQ(meetsRule(st, rule), c.ok) << c.what;
  }
  TrustRule exact = rule;
  exact.exactBits = 0600;
  struct stat st = base;
  EXPECT_TRUE(meetsRule(st, exact));
  // Mode 0400 has no forbidden bit, so only the exact match can refuse it.
  st.st_mode = S_IFREG | 0400;
  EXPECT_FALSE(meetsRule(st, exact));
  TrustRule anyOwner = rule;
  anyOwner.ownedByUs = false;
  // Resets the mode left at 0400, so that the owner is the only difference.
  st = base;
  st.st_uid = ::geteuid() + 1;
  EXPECT_TRUE(meetsRule(st, anyOwner));
  // Ownership is still required by default, which is why st_uid is set back below. Links and size
  // are unset and play no part.
  TrustRule directory{.kind = FileKind::Directory, .refusal = "no"};
  st.st_mode = S_IFDIR | 0755;
  st.st_uid = ::geteuid();
  EXPECT_TRUE(meetsRule(st, directory));
}

TEST_F(FileLayer, TrustChecksOfPathsAndOpenFiles) {
  const TrustRule rule{.kind = FileKind::Regular, .exactBits = 0600, .refusal = "refused"};
  plant("ok", "x");
  plant("loose", "x", 0644);
  // The target satisfies the rule, so a check that followed the link would wrongly accept it.
  ASSERT_EQ(::symlink(path("ok").c_str(), path("link").c_str()), 0);
  EXPECT_TRUE(checkPath(path("ok"), rule));
  EXPECT_EQ(checkPath(path("loose"), rule).error().text(), "refused");
  EXPECT_EQ(checkPath(path("link"), rule).error().text(), "refused");  // the link itself is examined
  auto missing = checkPath(path("missing"), rule);
  EXPECT_TRUE(missing.error().isNotExist());
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(missing.error().text().rfind("lstat " + path("missing") + ": ", 0), 0u);

  auto ok = openFile(path("ok"), O_RDONLY);
  auto loose = openFile(path("loose"), O_RDONLY);
  ASSERT_TRUE(ok && loose);
  EXPECT_TRUE(checkOpenFile(ok->get(), rule));
  EXPECT_EQ(checkOpenFile(loose->get(), rule).error().text(), "refused");
  // fstat fails on -1, and the caller gets the rule's own text instead of an errno message.
  EXPECT_EQ(checkOpenFile(-1, rule).error().text(), "refused");
}

class Replace : public FileLayer, public ::testing::WithParamInterface<TempFile> {};

TEST_P(Replace, WritesWholeFilesWithTheirModeAndNoTemporary) {
  // A mask of 077 would cut 0640 down to 0600, so the mode check below tells the two apart.
  mode_t oldMask = ::umask(077);
  Status created = replaceFile(path("f"), "first", 0640, GetParam());
  ::umask(oldMask);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(slurp("f"), "first");
  EXPECT_EQ(modeOf(path("f")), 0640u);  // set through the file, not narrowed by the umask

  // The old file has 0644 and the call asks for 0600: the new mode comes from the argument, not
  // from the file replaced.
  plant("g", "old", 0644);
  ASSERT_TRUE(replaceFile(path("g"), "new", 0600, GetParam()));
  EXPECT_EQ(slurp("g"), "new");
  EXPECT_EQ(modeOf(path("g")), 0600u);
  EXPECT_TRUE(temporaries().empty());

  // A stale "<path>.tmp" of the older naming is no obstacle and is left alone.
  plant("g.tmp", "left over", 0644);
  ASSERT_TRUE(replaceFile(path("g"), "newer", 0600, GetParam()));
  EXPECT_EQ(slurp("g"), "newer");
  EXPECT_EQ(slurp("g.tmp"), "left over");
}

TEST_P(Replace, FailuresKeepTheOldContentAndLeaveNoTemporary) {
  plant("f", "old");
  // A file-size limit makes the write fail once the temporary exists.
  rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write past four bytes fail with
  // EFBIG.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = old;
  tiny.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  Status tooLarge = replaceFile(path("f"), "much longer than four bytes", 0600, GetParam());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  // The limit and handler are restored before this line, because a failed ASSERT returns at once
  // and would leave later tests with a four-byte limit.
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().sysErrno(), EFBIG) << tooLarge.error().text();
  EXPECT_EQ(slurp("f"), "old");

  // The rename fails onto a non-empty directory, after the name was given.
  std::filesystem::create_directories(path("d/inside"));
  Status blocked = replaceFile(path("d"), "x", 0600, GetParam());
  ASSERT_FALSE(blocked);
  // The prefix shows that the failure came at the rename and not at an earlier step.
  EXPECT_EQ(blocked.error().text().rfind("rename ", 0), 0u) << blocked.error().text();
  EXPECT_TRUE(temporaries().empty());

  EXPECT_TRUE(replaceFile(path("none/f"), "x", 0600, GetParam()).error().isNotExist());
}

// Only the name ending in 123 meets all the conditions: digits after the prefix, a regular file,
// owned by us. Each of the others breaks at least one and must survive.
TEST_P(Replace, RemovesStaleTemporariesOfItsOwnNamingOnly) {
  const std::string stale = std::string(kTempPrefix) + "123";
  const std::string foreign = std::string(kTempPrefix) + "456";
  const std::string dir = std::string(kTempPrefix) + "789";
  const std::string link = std::string(kTempPrefix) + "1011";
  const std::string other = std::string(kTempPrefix) + "x1";
  plant(stale, "secret copy");
  plant(foreign, "someone else's");
  // Giving a file to another owner needs root privileges on Linux, so the test has to run with
  // them.
  ASSERT_EQ(::chown(path(foreign).c_str(), 65534, 65534), 0);
  std::filesystem::create_directory(path(dir));
  ASSERT_EQ(::symlink(path(foreign).c_str(), path(link).c_str()), 0);
  plant(other, "not our naming");

  ASSERT_TRUE(replaceFile(path("f"), "x", 0600, GetParam()));
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::vector<std::string> left = temporaries();
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected{link, foreign, dir, other};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// The clean-up must never take the temporary of a write in progress in
// another thread of this process.
TEST_P(Replace, ConcurrentWritersInOneDirectoryAllSucceed) {
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Odd-numbered threads always use named temporaries, so the Anonymous run mixes both kinds
      // in one directory while the Named run has six named writers.
      TempFile how = t % 2 == 0 ? GetParam() : TempFile::Named;
      for (int i = 0; i < 40; ++i) {
        // Each thread writes only its own file, so the last content of each is known once the
        // threads are joined.
        if (!replaceFile(path("f" + std::to_string(t)), std::string(4096, static_cast<char>('a' + i % 26)), 0600,
                         how)) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(temporaries().empty());
  // The last round is i = 39, and 39 % 26 is 13, so thread 5 leaves a file full of 'n'. Comparing
  // inside EXPECT_TRUE keeps the 4096-byte strings out of a failure message.
  EXPECT_TRUE(slurp("f5") == std::string(4096, 'a' + 39 % 26));
}

// The returned word becomes the suffix of each test's name, so it may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(FileLayer, Replace, ::testing::Values(TempFile::Anonymous, TempFile::Named),
                         [](const auto& info) { return info.param == TempFile::Anonymous ? "Anonymous" : "Named"; });

TEST_F(FileLayer, RemovedListedAndTold) {
  plant("f", "x");
  std::filesystem::create_directory(path("d"));
  ASSERT_EQ(::symlink(path("f").c_str(), path("l").c_str()), 0);
  ASSERT_EQ(::symlink(path("d").c_str(), path("ld").c_str()), 0);
  EXPECT_TRUE(isRegularFile(path("f")));
  EXPECT_TRUE(isRegularFile(path("l")));
  EXPECT_FALSE(isRegularFile(path("d")));
  EXPECT_FALSE(isRegularFile(path("none")));
  auto entries = listDir(dir_);
  ASSERT_TRUE(entries);
  std::map<std::string, bool> seen;
  // listDir promises no order, so a map makes the comparison independent of it.
  for (const auto& e : *entries) seen[e.name] = e.isDir;
  // A link to a directory is no directory of its own.
  EXPECT_EQ(seen, (std::map<std::string, bool>{{"d", true}, {"f", false}, {"l", false}, {"ld", false}}));
  EXPECT_TRUE(listDir(path("none")).error().isNotExist());
  ASSERT_TRUE(removeFileAndSync(path("f")));
  EXPECT_FALSE(std::filesystem::exists(path("f")));
  // The file is already gone, so the second removal fails at the unlink and never reaches the
  // directory flush.
  EXPECT_TRUE(removeFileAndSync(path("f")).error().isNotExist());
}

TEST_F(FileLayer, SyncDirectory) {
  EXPECT_TRUE(syncDirectory(dir_));
  // The error comes from opening the directory, before there is anything to flush.
  EXPECT_TRUE(syncDirectory(path("missing")).error().isNotExist());
}

}  // namespace
}  // namespace velmor::base
