/*
 * Exercises the state file writer and reader on real files: round trips, version stamps, trust
 * checks on files and directories, the size limit, and what survives a failed or killed write.
 * Each test gets its own directory under /tmp, which the fixture creates and removes. Tests plant
 * files past the writer, then check modes and leftover temporaries as well as contents. Several
 * cases give files to uid 65534 and require chown to succeed, so the suite has to run with the
 * privilege to change ownership.
 */
#include "internal/statefile/statefile.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

namespace velmor::statefile {
namespace {

namespace fs = std::filesystem;

struct Record {
  std::string name;
  int count = 0;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("name", &Record::name), base::json::field("count", &Record::count)};
  }
};

class StateFile : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX of its argument in place, so the template must be a writable array
  // and not a pointer to a literal.
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-state-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The stream is a temporary that closes at the end of its statement, so the content is on file
  // before the mode changes. Setting the mode afterwards keeps it independent of the umask.
  void plant(const std::string& name, const std::string& content, mode_t mode) {
    std::ofstream(path(name), std::ios::binary) << content;
    ::chmod(path(name).c_str(), mode);
  }

  // lstat reports on the name itself and does not follow a symlink. The mask drops the file type
  // bits, so a regular file's 0100600 compares as 0600.
  static mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  int temporaries() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      if (e.path().filename().string().rfind(std::string(kTempPrefix), 0) == 0) ++n;
    }
    return n;
  }
  bool noTemporaries() const { return temporaries() == 0; }

  std::string dir_;
};

TEST_F(StateFile, WriteThenReadBack) {
  std::map<std::string, Record> value{{"zeta", {"z", 1}}, {"alpha", {"a<b", 2}}};
  ASSERT_TRUE(Write(path("s.json"), value));
  std::ifstream in(path("s.json"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"alpha":{"name":"a\u003cb","count":2},"zeta":{"name":"z","count":1}})");
  EXPECT_EQ(modeOf(path("s.json")), 0600u);

  std::map<std::string, Record> back;
  ASSERT_TRUE(Read(path("s.json"), back));
  EXPECT_EQ(back.at("alpha").name, "a<b");
  EXPECT_TRUE(noTemporaries());
}

// A stamp names one version: what a write reports is what a read of it
// reports, and any later write, edit in place or loss of trust ends it.
TEST_F(StateFile, StampsNameOneVersionOfAFile) {
  base::FileStamp written;
  ASSERT_TRUE(Bytes(path("s.json"), "[1]", 0600, kStateReader, &written));
  base::FileStamp read;
  ASSERT_EQ(ReadBytes(path("s.json"), read).value_or(""), "[1]");
  EXPECT_EQ(read, written);
  EXPECT_TRUE(Unchanged(path("s.json"), written));
  EXPECT_FALSE(Unchanged(path("s.json"), base::FileStamp{}));
  EXPECT_FALSE(Unchanged(path("missing.json"), written));

  // A stamp stands for the write and not for the content: equal bytes still have to give a
  // different one.
  base::FileStamp again;
  ASSERT_TRUE(Bytes(path("s.json"), "[1]", 0600, kStateReader, &again));
  EXPECT_NE(again, written) << "the same bytes written again are a new version";
  EXPECT_FALSE(Unchanged(path("s.json"), written));

  std::ofstream(path("s.json"), std::ios::binary | std::ios::app) << " ";
  EXPECT_FALSE(Unchanged(path("s.json"), again)) << "edited in place";
  // Reading again brings the stamp up to date with the edit, which leaves the mode change as the
  // only reason for the last check to fail.
  ASSERT_TRUE(ReadBytes(path("s.json"), read));
  EXPECT_TRUE(Unchanged(path("s.json"), read));
  ::chmod(path("s.json").c_str(), 0644);
  EXPECT_FALSE(Unchanged(path("s.json"), read)) << "no longer trusted";
}

TEST_F(StateFile, ReadIsLenientAndKeepsAbsentValues) {
  // The unknown key is skipped, and count, which the text does not mention, keeps the 9 set before
  // the read.
  plant("r.json", R"({"name":"x","unknown":[1,2]})", 0600);
  Record r;
  r.count = 9;
  ASSERT_TRUE(Read(path("r.json"), r));
  EXPECT_EQ(r.name, "x");
  EXPECT_EQ(r.count, 9);
  plant("bad.json", "{", 0600);
  EXPECT_FALSE(Read(path("bad.json"), r));
}

TEST_F(StateFile, ReadRefusesUntrustedFiles) {
  // Each file breaks one condition: a mode open to others, a second hard link, not being a regular
  // file, another owner. The symlink and the missing name are checked apart because they must
  // surface as system errors and not as the trust message.
  plant("open.json", "{}", 0644);
  plant("linked.json", "{}", 0600);
  ASSERT_EQ(::link(path("linked.json").c_str(), path("second").c_str()), 0);
  ASSERT_EQ(::symlink(path("linked.json").c_str(), path("sym.json").c_str()), 0);
  ASSERT_EQ(::mkdir(path("dir.json").c_str(), 0600), 0);
  plant("foreign.json", "{}", 0600);
  ASSERT_EQ(::chown(path("foreign.json").c_str(), 65534, 65534), 0);

  Record r;
  for (const char* name : {"open.json", "linked.json", "dir.json", "foreign.json"}) {
    auto st = Read(path(name), r);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().text(), "untrusted state file") << name;
  }
  auto sym = Read(path("sym.json"), r);
  ASSERT_FALSE(sym);
  EXPECT_EQ(sym.error().sysErrno(), ELOOP);
  auto missing = Read(path("missing.json"), r);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotExist());
}

TEST_F(StateFile, ReadSizeLimit) {
  // The quotes count towards the limit: kMaxFileSize - 2 letters and two quotes fill the file
  // exactly. The space added below is harmless to JSON, so only the size can cause that refusal.
  std::string exact = "\"" + std::string(kMaxFileSize - 2, 'a') + "\"";
  plant("exact.json", exact, 0600);
  std::string s;
  ASSERT_TRUE(Read(path("exact.json"), s));
  EXPECT_EQ(s.size(), kMaxFileSize - 2);
  plant("over.json", exact + " ", 0600);
  auto st = Read(path("over.json"), s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "state read failed");
}

// What the reader would refuse is never written: the writer shares its
// limit, refuses one byte more before anything is replaced, and a reader
// of its own (a smaller one) is held to just the same.
TEST_F(StateFile, WriteRefusesWhatTheReaderWouldRefuse) {
  ASSERT_TRUE(Bytes(path("s.json"), "\"old\"", 0600));
  base::FileStamp before;
  ASSERT_TRUE(ReadBytes(path("s.json"), before));

  std::string exact = "\"" + std::string(kMaxFileSize - 2, 'a') + "\"";
  // substr takes the quotes off, leaving kMaxFileSize - 2 letters. With the 'b' and the two quotes
  // that serializing adds, the file would have kMaxFileSize + 1 bytes.
  auto over = Write(path("s.json"), exact.substr(1, exact.size() - 2) + "b");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "state file too large");
  EXPECT_TRUE(tooLarge(over.error()));
  EXPECT_EQ(ReadBytes(path("s.json")).value_or(""), "\"old\"");
  EXPECT_TRUE(Unchanged(path("s.json"), before)) << "the file must not even be replaced by itself";
  EXPECT_TRUE(noTemporaries());

  ASSERT_TRUE(Write(path("s.json"), exact.substr(1, exact.size() - 2)));
  EXPECT_EQ(ReadBytes(path("s.json")).value_or("").size(), kMaxFileSize) << "the largest readable file is written";

  // With a limit of 8, eight bytes pass and nine are refused, and the eight must still be there
  // afterwards.
  constexpr ReadBack small{8};
  EXPECT_TRUE(Bytes(path("k"), "12345678", 0600, small));
  auto refused = Bytes(path("k"), "123456789", 0600, small);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(tooLarge(refused.error()));
  EXPECT_EQ(ReadBytes(path("k")).value_or(""), "12345678");
  EXPECT_TRUE(Bytes(path("script"), std::string(kMaxFileSize + 1, 'x'), 0600, kNoReader))
      << "a file no reader of ours takes back has no such limit";
}

TEST_F(StateFile, WriteReplacesModeOfExistingTarget) {
  plant("t.json", "old", 0644);
  ASSERT_TRUE(Bytes(path("t.json"), "new", 0600));
  EXPECT_EQ(modeOf(path("t.json")), 0600u);
  auto text = ReadBytes(path("t.json"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "new");
}

TEST_F(StateFile, WriteRefusesUntrustedDirectoriesAndTargets) {
  for (mode_t ok : {0700, 0755}) {
    ::chmod(dir_.c_str(), ok);
    EXPECT_TRUE(Bytes(path("ok"), "x", 0600)) << std::oct << ok;
  }
  // Others may read the directory, as 0755 passes above, but may not write to it: 0775 opens it to
  // the group, 0757 to everyone else, 0777 to both.
  for (mode_t bad : {0775, 0757, 0777}) {
    ::chmod(dir_.c_str(), bad);
    auto st = Bytes(path("ok"), "y", 0600);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "untrusted state directory");
  }
  ::chmod(dir_.c_str(), 0700);
  fs::create_directory(path("sub"));
  ::chmod(path("sub").c_str(), 0700);
  ASSERT_EQ(::symlink(path("sub").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::chown(path("sub").c_str(), 65534, 65534), 0);
  plant("plain", "", 0600);
  // The parents are, in turn, a symlink, a directory of another owner and a regular file, and all
  // must give the same message.
  for (const char* target : {"link/f", "sub/f", "plain/f"}) {
    auto st = Bytes(path(target), "x", 0600);
    ASSERT_FALSE(st) << target;
    EXPECT_EQ(st.error().text(), "untrusted state directory") << target;
  }

  plant("hard", "keep", 0600);
  ASSERT_EQ(::link(path("hard").c_str(), path("hard2").c_str()), 0);
  ASSERT_EQ(::symlink(path("ok").c_str(), path("sym").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  plant("foreign", "keep", 0600);
  ASSERT_EQ(::chown(path("foreign").c_str(), 65534, 65534), 0);
  for (const char* target : {"hard", "sym", "fifo", "foreign"}) {
    auto st = Bytes(path(target), "x", 0600);
    ASSERT_FALSE(st) << target;
    EXPECT_EQ(st.error().text(), "untrusted target") << target;
  }
  // The "x" shows that neither the writes of "y" under the bad modes nor the write through sym
  // reached this file.
  EXPECT_EQ(*ReadBytes(path("ok")), "x");
  // Read with a plain stream, because the state reader refuses a file with two hard links.
  std::ifstream hard(path("hard"));
  std::string kept((std::istreambuf_iterator<char>(hard)), {});
  EXPECT_EQ(kept, "keep");
  EXPECT_TRUE(noTemporaries());
}

TEST_F(StateFile, FailedWriteLeavesOldContentAndNoTemporary) {
  ASSERT_TRUE(Bytes(path("t"), "old", 0600));
  auto missing = Bytes(path("missing/t"), "new", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotExist());

  // A file-size limit makes the write itself fail once the temporary file
  // exists.
  rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. Once it is ignored, the write returns EFBIG
  // instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = old;
  // Only the soft limit is lowered, so it can be raised again without privilege.
  tiny.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // The result is checked only after limit and handler are restored: a fatal assertion returns at
  // once and would leave both in force for later tests.
  auto st = Bytes(path("t"), "much longer than four bytes", 0600);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), EFBIG) << st.error().text();
  EXPECT_EQ(*ReadBytes(path("t")), "old");
  EXPECT_TRUE(noTemporaries());
}

// A write killed at any moment must leave neither a mix of versions nor a
// temporary file: each temporary is a full copy of the state, secrets
// included, and nothing else would ever remove it.
TEST_F(StateFile, KilledWritersLeaveNoTemporaryAndAWholeVersion) {
  const std::string target = path("state.json");
  // A version is 256 KiB of a single letter, 'a' for 0 and 'h' for 7, so a mix of two neighbouring
  // versions shows up as a second letter.
  auto version = [](unsigned n) { return std::string(256 * 1024, static_cast<char>('a' + n % 26)); };
  // The length is compared first, so front() is not reached for an empty text.
  auto whole = [&](const std::string& text) {
    return text.size() == version(0).size() && text.find_first_not_of(text.front()) == std::string::npos;
  };
  ASSERT_TRUE(Bytes(target, version(0), 0600));
  std::mt19937 rng(std::random_device{}());
  // Random delays of 0 to 4000 microseconds spread the kills over the different stages of a write.
  std::uniform_int_distribution<int> delayUs(0, 4000);
  for (int kill = 0; kill < 200; ++kill) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot run on into the parent's checks. Only the
      // signal ends it.
      for (unsigned n = 1;; ++n) (void)Bytes(target, version(n), 0600);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that ended any other way would mean that no write was interrupted.
    ASSERT_TRUE(WIFSIGNALED(status));
    auto text = ReadBytes(target);
    ASSERT_TRUE(text) << text.error().text();
    ASSERT_TRUE(whole(*text)) << "kill " << kill;
  }
  // The next process to write there clears what the killed ones left.
  pid_t next = ::fork();
  ASSERT_GE(next, 0);
  // _exit skips the exit handlers and stream buffers inherited from the test process.
  if (next == 0) ::_exit(Bytes(target, version(7), 0600) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(next, &status, 0), next);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(temporaries(), 0);
  EXPECT_EQ(*ReadBytes(target), version(7));
}

}  // namespace
}  // namespace velmor::statefile
