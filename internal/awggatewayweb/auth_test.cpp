/*
 * Exercises credentials, the recovery settings parser and AuthStore against real files in a
 * temporary directory that lives for one test. Time comes from a fake steady clock, so limits can
 * be hit to the nanosecond. The first fixture runs the store with its real key derivation. The
 * second one derives from it and swaps in a one-round derivation that can be paused, a movable
 * wall clock and a counter of settings reads. With these its tests prove when the settings file is
 * read again, and that a quiet check does not queue behind a sign-in.
 */
#include "internal/awggatewayweb/auth.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/base/fs.hpp"

namespace velmor::awggatewayweb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Auth : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array; dir_
    // keeps a copy once the array is gone.
    char tmpl[] = "/tmp/velmor-auth-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The clock lambda holds the fixture by pointer, so a store sees each later change of now_ and
  // must not outlive the test. Calling this twice in one test models a restart, since the second
  // store loads what the first one wrote.
  std::unique_ptr<AuthStore> open() {
    auto store = AuthStore::open(path("credential.json"), path("web.conf"), [this] { return now_; });
    EXPECT_TRUE(store) << store.error().text();
    return std::move(*store);
  }
  // Truncates and rewrites the file in place, so an existing file keeps its inode; the temporary
  // stream closes it before the call returns.
  void settings(const std::string& text) { std::ofstream(path("web.conf")) << text; }

  std::string dir_;
  // The store's clock, which moves only when a test moves it.
  AuthStore::Clock::time_point now_ = AuthStore::Clock::time_point() + 1000h;
};

TEST(Credential, PolicyAndVerification) {
  struct Case {
    std::string password;
    bool ok;
  };
  // Both limits are probed from either side: 5 and 1025 bytes are refused, 6 and 1024 accepted.
  const Case cases[] = {{"12345", false}, {"123456", true}, {std::string(1024, 'x'), true},
                        {std::string(1025, 'x'), false}};
  for (const auto& c : cases) {
    auto made = makeCredential(c.password, 7, true);
    ASSERT_EQ(made.has_value(), c.ok) << c.password.size();
    if (!c.ok) {
      EXPECT_EQ(made.error().text(), "PASSWORD_POLICY");
      continue;
    }
    EXPECT_EQ(made->schema, 1);
    EXPECT_EQ(made->epoch, 7u);
    EXPECT_TRUE(made->mustChange);
    // Hex doubles the sizes: 16 salt bytes give 32 characters and 32 hash bytes give 64.
    EXPECT_EQ(made->salt.size(), 32u);
    EXPECT_EQ(made->hash.size(), 64u);
    EXPECT_EQ(made->salt.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  auto c = *makeCredential("plinth", 1, true);
  EXPECT_TRUE(c.verify("plinth"));
  // A trailing space counts, as the candidate is not trimmed before it is derived.
  EXPECT_FALSE(c.verify("plinth "));
  EXPECT_FALSE(c.verify(std::string(1025, 'x')));
  Credential shortSalt = c;
  // Two characters are one whole byte, so the salt stays valid hex of 15 bytes and is refused for
  // its length alone.
  shortSalt.salt.pop_back();
  shortSalt.salt.pop_back();
  EXPECT_FALSE(shortSalt.verify("plinth"));
  auto key = deriveKey("password", std::string(16, 's'));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
}

TEST_F(Auth, WriteCredentialIsCompactWithANewline) {
  Credential c{1, std::string(32, 'a'), std::string(64, 'b'), 3, false};
  // The directory "sub" does not exist yet, so this also covers its creation.
  ASSERT_TRUE(writeCredential(path("sub/credential.json"), c));
  EXPECT_EQ(slurp(path("sub/credential.json")),
            R"({"schema":1,"salt":")" + c.salt + R"(","hash":")" + c.hash + R"(","epoch":3,"must_change":false})" + "\n");
  struct stat st;
  ASSERT_EQ(::stat(path("sub/credential.json").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so a stray special bit would fail the
  // comparison as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The write must leave no temporary file of its own beside the result.
  for (const auto& e : fs::directory_iterator(path("sub"))) EXPECT_EQ(e.path().filename(), "credential.json");
  // A "<path>.tmp" that an interrupted write of older versions left is
  // simply ignored.
  std::ofstream(path("sub/credential.json.tmp")) << "left over";
  ::chmod(path("sub/credential.json.tmp").c_str(), 0644);
  // The second write goes over an existing file and must again end with mode 0600 and the new
  // content.
  c.epoch = 4;
  ASSERT_TRUE(writeCredential(path("sub/credential.json"), c));
  ASSERT_EQ(::stat(path("sub/credential.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Credential back;
  ASSERT_TRUE(base::json::decode(slurp(path("sub/credential.json")), back));
  EXPECT_EQ(back.epoch, 4u);
  EXPECT_EQ(slurp(path("sub/credential.json.tmp")), "left over");
}

TEST_F(Auth, RecoverySetting) {
  EXPECT_EQ(recoverySetting(path("missing.conf")), false);
  struct Case {
    const char* text;
    std::optional<bool> value;  // nullopt: INVALID_SETTINGS
  };
  // Together the cases fix the grammar. Blank lines, comment lines, surrounding spaces and a
  // carriage return are accepted, and the value may be in either case while the key may not. The
  // last assignment wins, so 1 followed by false reads as false. A comment after a value makes the
  // line invalid.
  const Case cases[] = {
      {"", false},
      {"\n  \n# comment\n", false},
      {"reset_password = TRUE\r\n", true},
      {"reset_password=1\nreset_password = false\n", false},
      {"  reset_password =  t  ", true},
      {"reset_password = yes\n", std::nullopt},
      {"RESET_PASSWORD = true\n", std::nullopt},
      {"reset_password\n", std::nullopt},
      {"reset_password = true # please\n", std::nullopt},
      {"other = 1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    settings(c.text);
    auto v = recoverySetting(path("web.conf"));
    if (c.value) {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(*v, *c.value) << c.text;
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().text(), "INVALID_SETTINGS") << c.text;
    }
  }
}

TEST_F(Auth, OpenCreatesTheInitialCredentialOrRefusesABadOne) {
  auto store = open();
  EXPECT_TRUE(store->passwordChangeRequired());
  // Epochs start at 1; the later tests count their changes and recoveries from here.
  EXPECT_EQ(store->epoch(), 1u);
  Credential onDisk;
  ASSERT_TRUE(base::json::decode(slurp(path("credential.json")), onDisk));
  EXPECT_TRUE(onDisk.verify(kInitialPassword));

  // A wrong schema, text that is not JSON and an empty file are all errors. Only a missing file
  // leads to a new credential.
  for (const char* bad : {R"({"schema":2,"salt":"","hash":"","epoch":1})", "not json", ""}) {
    std::ofstream(path("credential.json")) << bad;
    auto refused = AuthStore::open(path("credential.json"), path("web.conf"));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), "INVALID_CREDENTIAL_STORE");
  }
  // A malformed salt loads, but nothing logs in.
  std::ofstream(path("credential.json")) << R"({"schema":1,"salt":"ab","hash":"cd","epoch":4,"extra":1})";
  // The file has an unknown field and lacks must_change, and still loads: decoding tolerates both.
  auto odd = open();
  EXPECT_EQ(odd->epoch(), 4u);
  EXPECT_EQ(odd->login(kInitialPassword).error().text(), "INVALID_CREDENTIALS");
}

TEST_F(Auth, LoginThrottleIsOneWindowForEveryone) {
  auto store = open();
  // Eleven wrong passwords and the correct one below make twelve attempts. The success neither
  // resets the count nor is exempt from it, so the thirteenth call is refused even with the right
  // password.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(store->login("wrong-password").error().text(), "INVALID_CREDENTIALS");
  auto twelfth = store->login(kInitialPassword);
  ASSERT_TRUE(twelfth);
  EXPECT_EQ(twelfth->size(), 64u);
  EXPECT_EQ(store->login(kInitialPassword).error().text(), "BUSY");
  now_ += 10s;  // exactly ten seconds: still the same window
  EXPECT_EQ(store->login(kInitialPassword).error().text(), "BUSY");
  // The window ends only once more than ten seconds have passed, and the next attempt then opens a
  // new one.
  now_ += 1ms;
  EXPECT_TRUE(store->login(kInitialPassword));
}

TEST_F(Auth, SessionsEndAtTheirTimeLogoutAndChange) {
  auto store = open();
  std::string a = *store->login(kInitialPassword);
  std::string b = *store->login(kInitialPassword);
  EXPECT_TRUE(store->valid(a));
  EXPECT_FALSE(store->valid(""));
  EXPECT_FALSE(store->valid(std::string(64, '0')));
  now_ += 8h;  // exactly at its end: still valid
  EXPECT_TRUE(store->valid(a));
  // Only the session of b ends here; a has to survive until its own time runs out.
  store->logout(b);
  store->logout(b);  // twice is fine
  EXPECT_FALSE(store->valid(b));
  now_ += 1ns;
  EXPECT_FALSE(store->valid(a));
  // Turning the clock back shows that the refusal erased the session. Were it only compared with
  // its end time, it would count as valid again.
  now_ -= 1ns;
  EXPECT_FALSE(store->valid(a));  // removed when refused

  std::string c = *store->login(kInitialPassword);
  // The new password is too short as well, so the error shows that the current password is checked
  // first.
  EXPECT_EQ(store->change("wrong", "x").error().text(), "CURRENT_PASSWORD_INCORRECT");
  // Seven bytes are refused here although makeCredential accepts six: a password the user chooses
  // has a higher minimum. The next change passes with 8 bytes, so the length is counted in bytes,
  // not characters.
  EXPECT_EQ(store->change(kInitialPassword, "1234567").error().text(), "PASSWORD_POLICY");
  // Neither refused change may end a session.
  EXPECT_TRUE(store->valid(c));
  ASSERT_TRUE(store->change(kInitialPassword, "\xD0\xB4\xD0\xB0\xD0\xB4\xD0\xB0"));  // 4 characters, 8 bytes
  EXPECT_FALSE(store->valid(c));
  EXPECT_FALSE(store->passwordChangeRequired());
  EXPECT_EQ(store->epoch(), 2u);
  // A second store on the same file sees epoch 2 and the new password, so the change reached the
  // disk and not just memory.
  auto reopened = open();
  EXPECT_EQ(reopened->epoch(), 2u);
  EXPECT_TRUE(reopened->login("\xD0\xB4\xD0\xB0\xD0\xB4\xD0\xB0"));
}

TEST_F(Auth, RecoveryHandsOffBeforeItTakesEffect) {
  auto store = open();
  ASSERT_TRUE(store->change(kInitialPassword, "chosen-password"));
  std::string t = *store->login("chosen-password");
  int calls = 0;
  auto ok = [&] { ++calls; return Status{}; };
  ASSERT_TRUE(store->applyRecovery(ok));
  EXPECT_EQ(calls, 0);  // no settings file: nothing to do

  settings("reset_password = true\n");
  // Fails as a hand-off would that could not switch the setting off; the file goes on asking, so
  // the next call tries again.
  auto failing = [&] { ++calls; return Status(base::fail("PASSWORD_RECOVERY_FAILED")); };
  EXPECT_EQ(store->applyRecovery(failing).error().text(), "PASSWORD_RECOVERY_FAILED");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(store->valid(t));  // memory unchanged while the file holds the recovery
  EXPECT_EQ(store->epoch(), 2u);

  ASSERT_TRUE(store->applyRecovery(ok));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(store->valid(t));
  // The change made epoch 2 and the recovery makes 3. The failed attempt did not advance the epoch
  // in memory, or this would be 4.
  EXPECT_EQ(store->epoch(), 3u);
  EXPECT_TRUE(store->passwordChangeRequired());
  EXPECT_TRUE(store->login(kInitialPassword));

  settings("reset_password = maybe\n");
  EXPECT_EQ(store->applyRecovery(ok).error().text(), "INVALID_SETTINGS");
  // An unreadable setting is an error before the hand-off is reached, so the count stays at 2.
  EXPECT_EQ(calls, 2);
}

// The recovery check with its seams: a cheap key derivation that a test
// can hold (so that a sign-in keeps the store's mutex for as long as the
// test likes), a wall clock to age the settings file, and a count of reads.
class Recovery : public Auth {
 protected:
  std::unique_ptr<AuthStore> openWithSeams() {
    AuthStore::Seams seams;
    seams.now = [this] { return now_; };
    seams.wallClock = [this] { return wall_(); };
    seams.derive = [this](std::string_view password, std::string_view salt) { return derive(password, salt); };
    // Counts each read and then does the real one, so a call answered from the remembered stamp
    // leaves reads_ as it was.
    seams.readSettings = [this](const std::string& p) {
      ++reads_;
      return readRecoverySettings(p);
    };
    auto store = AuthStore::open(path("credential.json"), path("web.conf"), seams);
    EXPECT_TRUE(store) << store.error().text();
    return std::move(*store);
  }

  Result<std::string> derive(std::string_view password, std::string_view salt) {
    // Announces that the derivation has begun, then blocks until the test releases it. A promise
    // can be set once only, so no more than one derivation may run while holdDerive_ is true.
    if (holdDerive_) {
      entered_.set_value();
      release_.wait();
    }
    // The size must be 32 bytes, as for the real derivation, because the stored hash is checked
    // for it. A single round keeps the tests quick.
    std::string key(32, '\0');
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 1,
                      EVP_sha256(), 32, reinterpret_cast<unsigned char*>(key.data()));
    return key;
  }

  // Replaced the way the daemon does it: a new file renamed into place.
  void replaceSettings(const std::string& text) { ASSERT_TRUE(base::replaceFile(path("web.conf"), text, 0644)); }

  // Runs while the store holds its mutex, so it must not call the store, which would deadlock. It
  // has to switch the setting off, or the next call would recover again.
  Status handOff() {
    ++handOffs_;
    replaceSettings("reset_password = false\n");
    return {};
  }

  // Atomic because the store may read on another thread while the test compares the count.
  std::atomic<int> reads_ = 0;
  int handOffs_ = 0;
  // An hour ahead of the real clock, every file counts as changed long ago.
  std::function<std::chrono::system_clock::time_point()> wall_ = [] {
    return std::chrono::system_clock::now() + std::chrono::hours(1);
  };
  std::atomic<bool> holdDerive_ = false;
  std::promise<void> entered_;
  std::promise<void> releasePromise_;
  // Must stay below releasePromise_: members are initialised in order of declaration, and this one
  // takes its future from that promise.
  std::shared_future<void> release_ = releasePromise_.get_future().share();
};

TEST_F(Recovery, AnUnchangedFileIsNotReadAgain) {
  auto store = openWithSeams();
  auto apply = [&] { return store->applyRecovery([this] { return handOff(); }); };
  struct Step {
    const char* what;
    std::function<void()> change;
    int reads;  // after three calls
  };
  // Each change costs exactly one read and the other two calls are answered from the stamp, so the
  // total rises by one per step. A missing file is remembered like any other state.
  const Step steps[] = {
      {"no file", [] {}, 1},
      {"file appears", [&] { settings("reset_password = false\n"); }, 2},
      {"rewritten in place", [&] { settings("# mended\nreset_password = false\n"); }, 3},
      {"replaced by rename", [&] { replaceSettings("reset_password = 0\n"); }, 4},
      {"removed", [&] { fs::remove(path("web.conf")); }, 5},
  };
  for (const auto& step : steps) {
    step.change();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(apply()) << step.what;
    EXPECT_EQ(reads_, step.reads) << step.what;
  }

  // A pending recovery is seen at the first call after the change; the
  // hand-off rewrites the file, which is read once more and then rests.
  std::string t = *store->login(kInitialPassword);
  replaceSettings("reset_password = true\n");
  ASSERT_TRUE(apply());
  EXPECT_EQ(handOffs_, 1);
  EXPECT_EQ(store->epoch(), 2u);
  EXPECT_FALSE(store->valid(t));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(apply());
  // Five reads from the steps, one that found the recovery and one of the file the hand-off wrote
  // make 7.
  EXPECT_EQ(reads_, 7);
  EXPECT_EQ(handOffs_, 1);

  // An invalid file is read, and refused, on every call.
  settings("reset_password = maybe\n");
  // An error is never remembered as quiet, so three calls add three reads to the 7.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(apply().error().text(), "INVALID_SETTINGS");
  EXPECT_EQ(reads_, 10);
}

// A file may change again within its file system's time-stamp granularity
// and keep its times; only one changed a second before the read is trusted
// to show every later change.
TEST_F(Recovery, AFileChangedWithinTheLastSecondIsReadEveryTime) {
  auto store = openWithSeams();
  settings("reset_password = false\n");
  struct stat st;
  ASSERT_EQ(::stat(path("web.conf").c_str(), &st), 0);
  const std::chrono::system_clock::time_point changed(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  // At 999 ms the file is too fresh to remember, so all three calls read it. At exactly one second
  // the first call reads it and remembers it, and the other two add nothing: 3 + 1 = 4.
  wall_ = [&] { return changed + 999ms; };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->applyRecovery([this] { return handOff(); }));
  EXPECT_EQ(reads_, 3);
  wall_ = [&] { return changed + 1s; };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->applyRecovery([this] { return handOff(); }));
  EXPECT_EQ(reads_, 4);
}

TEST_F(Recovery, NothingPendingDoesNotWaitForASignIn) {
  auto store = openWithSeams();
  settings("reset_password = false\n");
  auto apply = [&] { return store->applyRecovery([this] { return handOff(); }); };
  // This read stores the quiet stamp that the later call is answered from; without it that call
  // would need the mutex.
  ASSERT_TRUE(apply());

  holdDerive_ = true;
  std::thread signIn([&] { EXPECT_TRUE(store->login(kInitialPassword)); });
  entered_.get_future().wait();  // the sign-in now holds the store's mutex
  auto quick = std::async(std::launch::async, apply);
  // The ten seconds are only an upper bound for a slow machine. The result is kept and checked
  // after the join, so a failure cannot leave the sign-in thread blocked.
  bool answered = quick.wait_for(std::chrono::seconds(10)) == std::future_status::ready;

  // A changed file takes the full path, which waits for the mutex.
  replaceSettings("reset_password = true\n");
  auto slow = std::async(std::launch::async, apply);
  bool waited = slow.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
  // Cleared before the release, because the waiting recovery derives a key as soon as it gets the
  // mutex. Were the flag still set, that derivation would set entered_ a second time and throw.
  holdDerive_ = false;
  releasePromise_.set_value();
  signIn.join();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(quick.get());
  EXPECT_TRUE(waited);
  EXPECT_TRUE(slow.get());
  EXPECT_EQ(handOffs_, 1);
  EXPECT_EQ(store->epoch(), 2u);
}

}  // namespace
}  // namespace velmor::awggatewayweb
