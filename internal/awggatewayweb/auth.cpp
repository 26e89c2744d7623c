/*
 * Keeps the web password, its sign-in sessions and the reset that a settings file can ask for. The
 * credential lives on disk and in memory, sessions in memory only, and each session carries the
 * credential's epoch, so a new password ends the old sessions. Changes are written to disk before
 * memory follows, which keeps the running store unchanged when a write fails. mu_ guards the
 * credential, sessions and throttle; quietMu_ guards just the remembered identity of a settings
 * file that asks for nothing.
 */
#include "internal/awggatewayweb/auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <openssl/evp.h>

#include "internal/base/fs.hpp"
#include "internal/base/random.hpp"
#include "internal/base/text.hpp"

namespace velmor::awggatewayweb {

using base::Error;
using base::fail;

namespace {

constexpr std::size_t kMaxPassword = 1024;
constexpr auto kSessionLife = std::chrono::hours(8);
constexpr auto kThrottleWindow = std::chrono::seconds(10);
constexpr int kThrottleAttempts = 12;
// A file rewritten twice within its file system's time-stamp granularity
// can show the same times after the second write; no file system we run
// on counts in units coarser than this.
constexpr std::int64_t kTimeGranularityNs = 1'000'000'000;

// The settings file's identity by one stat(); nullopt when it cannot be
// told, so that the caller takes the full path and reports the error.
std::optional<base::FileStamp> statSettings(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return base::stampOf(st);
  // A missing file gets the empty identity, the same one readRecoverySettings reports for it, so
  // absence can be remembered as quiet too.
  if (errno == ENOENT) return base::FileStamp{};
  return std::nullopt;
}

// Whether a later change of the file is bound to show in its identity.
bool settled(const SettingsRead& read, std::chrono::system_clock::time_point readAt) {
  if (read.identity == base::FileStamp{}) return true;
  auto readNs = std::chrono::duration_cast<std::chrono::nanoseconds>(readAt.time_since_epoch()).count();
  // With a change at 10.0 s, a read at 10.4 s is not settled, since a second write could still
  // show the same times; a read at 11.0 s is.
  return read.changedNs <= readNs - kTimeGranularityNs;
}

// Blank lines and "#" lines are skipped, and an empty text means no reset. An unknown key or a bad
// value refuses the whole file, and of several reset_password lines the last one counts.
Result<bool> parseRecoverySettings(std::string_view text) {
  bool reset = false;
  for (const auto& raw : base::split(text, '\n')) {
    std::string_view line = base::trimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || base::trimSpace(line.substr(0, eq)) != "reset_password") {
      return fail("INVALID_SETTINGS");
    }
    auto value = base::parseBoolWord(base::trimSpace(line.substr(eq + 1)));
    if (!value) return fail("INVALID_SETTINGS");
    reset = *value;
  }
  return reset;
}

}  // namespace

Result<std::string> deriveKey(std::string_view password, std::string_view salt) {
  std::string key(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        kPbkdf2Iterations, EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    return fail("key derivation failed");
  }
  return key;
}

bool Credential::verify(std::string_view candidate, const Derive& derive) const {
  auto saltBytes = base::hexDecode(salt);
  auto hashBytes = base::hexDecode(hash);
  // A malformed record or an overlong candidate is refused before the costly derivation starts.
  if (!saltBytes || !hashBytes || saltBytes->size() != 16 || hashBytes->size() != 32 ||
      candidate.size() > kMaxPassword) {
    return false;
  }
  auto derived = derive(candidate, *saltBytes);
  if (!derived || derived->size() != 32) return false;
  unsigned char diff = 0;
  // Gathers the differences of all 32 bytes without stopping early, so the time taken does not
  // tell how many leading bytes matched.
  for (std::size_t i = 0; i < 32; ++i) diff |= static_cast<unsigned char>((*derived)[i] ^ (*hashBytes)[i]);
  return diff == 0;
}

Result<Credential> makeCredential(std::string_view password, std::uint64_t epoch, bool mustChange,
                                  const Derive& derive) {
  // Lengths are in bytes. change() asks for at least 8 itself, before it gets here.
  if (password.size() < 6 || password.size() > kMaxPassword) return fail("PASSWORD_POLICY");
  // A new salt each time, so the same password never gives a recognizable hash twice.
  VELMOR_ASSIGN_OR_RETURN(std::string salt, base::randomBytes(16));
  VELMOR_ASSIGN_OR_RETURN(std::string key, derive(password, salt));
  return Credential{1, base::hexEncode(salt), base::hexEncode(key), epoch, mustChange};
}

Status writeCredential(const std::string& path, const Credential& credential) {
  VELMOR_TRY(base::mkdirAll(base::dirName(path), 0700));
  return base::replaceFile(path, base::json::encode(credential) + "\n", 0600);
}

Result<SettingsRead> readRecoverySettings(const std::string& path) {
  auto fd = base::openFile(path, O_RDONLY);
  // No settings file is the normal case and means no reset; other open errors are passed on.
  if (!fd && fd.error().isNotExist()) return SettingsRead{};
  if (!fd) return fail(fd.error());
  // The identity is that of the file actually read, not of whatever the
  // path names a moment later.
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail(Error::fromErrno("stat", path, errno));
  VELMOR_ASSIGN_OR_RETURN(std::string text, base::readAtMost(fd->get(), base::kDefaultReadLimit, path));
  VELMOR_ASSIGN_OR_RETURN(bool reset, parseRecoverySettings(text));
  // Uses the change time because, unlike the modification time, a program cannot set it back to a
  // chosen value.
  return SettingsRead{reset, base::stampOf(st), std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

Result<bool> recoverySetting(const std::string& path) {
  VELMOR_ASSIGN_OR_RETURN(SettingsRead read, readRecoverySettings(path));
  return read.reset;
}

Result<std::string> token() {
  VELMOR_ASSIGN_OR_RETURN(std::string bytes, base::randomBytes(32));
  return base::hexEncode(bytes);
}

Result<std::unique_ptr<AuthStore>> AuthStore::open(const std::string& path, const std::string& settings, Now now) {
  return open(path, settings, Seams{.now = std::move(now)});
}

Result<std::unique_ptr<AuthStore>> AuthStore::open(const std::string& path, const std::string& settings,
                                                   Seams seams) {
  std::unique_ptr<AuthStore> store(new AuthStore());
  store->path_ = path;
  store->settings_ = settings;
  store->seams_ = std::move(seams);
  auto text = base::readFile(path);
  // Only a missing file leads to a fresh credential. One that cannot be read must fail, or a read
  // error would bring back the initial password.
  if (!text && !text.error().isNotExist()) return fail("INVALID_CREDENTIAL_STORE");
  if (!text) {
    auto fresh = makeCredential(kInitialPassword, 1, true, store->seams_.derive);
    if (!fresh || !writeCredential(path, *fresh)) return fail("INVALID_CREDENTIAL_STORE");
    store->value_ = *fresh;
    return store;
  }
  if (!base::json::decode(*text, store->value_, base::json::Mode::Lenient) || store->value_.schema != 1) {
    return fail("INVALID_CREDENTIAL_STORE");
  }
  return store;
}

Result<std::string> AuthStore::login(std::string_view password) {
  std::lock_guard lock(mu_);
  auto now = seams_.now();
  // The window opens with the first attempt after the previous one ran out, not at fixed times.
  if (!window_ || now - *window_ > kThrottleWindow) {
    window_ = now;
    attempts_ = 0;
  }
  // Counted before the check, so successful sign-ins count too: attempts 1 to 12 in a window are
  // verified, and the 13th gets BUSY without a derivation.
  if (++attempts_ > kThrottleAttempts) return fail("BUSY");
  if (!value_.verify(password, seams_.derive)) return fail("INVALID_CREDENTIALS");
  VELMOR_ASSIGN_OR_RETURN(std::string t, token());
  sessions_[t] = Session{value_.epoch, now + kSessionLife};
  return t;
}

bool AuthStore::valid(std::string_view t) {
  std::lock_guard lock(mu_);
  if (t.empty()) return false;
  auto it = sessions_.find(t);
  if (it == sessions_.end()) return false;
  if (it->second.epoch == value_.epoch && seams_.now() <= it->second.until) return true;
  // Expired sessions and those of an older epoch are dropped when they are next presented; no
  // timer clears them.
  sessions_.erase(it);
  return false;
}

void AuthStore::logout(std::string_view t) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(t); it != sessions_.end()) sessions_.erase(it);
}

bool AuthStore::passwordChangeRequired() {
  std::lock_guard lock(mu_);
  return value_.mustChange;
}

std::uint64_t AuthStore::epoch() {
  std::lock_guard lock(mu_);
  return value_.epoch;
}

Status AuthStore::change(std::string_view current, std::string_view next) {
  std::lock_guard lock(mu_);
  if (!value_.verify(current, seams_.derive)) return fail("CURRENT_PASSWORD_INCORRECT");
  if (next.size() < 8 || next.size() > kMaxPassword) return fail("PASSWORD_POLICY");
  VELMOR_ASSIGN_OR_RETURN(Credential fresh, makeCredential(next, value_.epoch + 1, false, seams_.derive));
  // Written before memory changes: if this fails, the old password and all sessions stay in force.
  VELMOR_TRY(writeCredential(path_, fresh));
  value_ = fresh;
  sessions_.clear();
  return {};
}

// Every request, static files included, passes here, while a sign-in holds
// mu_ through its whole key derivation: the common answer, "nothing
// pending", must come without waiting for mu_ and without reading the file.
bool AuthStore::recoveryQuiet() {
  auto seen = statSettings(settings_);
  // When the file's identity cannot be told the answer is no, which sends the caller down the full
  // path.
  return seen && knownQuiet(*seen);
}

Status AuthStore::applyRecovery(const std::function<Status()>& handOff) {
  if (recoveryQuiet()) return {};
  std::lock_guard lock(mu_);
  return recoverLocked(handOff);
}

// The caller must hold mu_. handOff runs under that lock, so it must not call the methods here
// that take it.
Status AuthStore::recoverLocked(const std::function<Status()>& handOff) {
  // Taken before the read: a change after it gets a later change time.
  auto readAt = seams_.wallClock();
  auto read = seams_.readSettings(settings_);
  if (read && !read->reset) {
    // A file changed too recently is not remembered, so the next call reads it again.
    rememberQuiet(settled(*read, readAt) ? std::optional(read->identity) : std::nullopt);
    return {};
  }
  rememberQuiet(std::nullopt);
  if (!read) return fail(read.error());
  VELMOR_ASSIGN_OR_RETURN(Credential fresh,
                          makeCredential(kInitialPassword, value_.epoch + 1, true, seams_.derive));
  VELMOR_TRY(writeCredential(path_, fresh));
  // If handOff fails, the file already holds the new credential while memory keeps the old one and
  // its sessions. Nothing is remembered as quiet, so the next call tries again with the same
  // epoch.
  VELMOR_TRY(handOff());
  value_ = fresh;
  sessions_.clear();
  return {};
}

bool AuthStore::knownQuiet(const base::FileStamp& seen) {
  // Held just for the comparison. mu_ may be held when quietMu_ is taken, never the reverse, so
  // the two cannot deadlock.
  std::lock_guard lock(quietMu_);
  return quiet_ && *quiet_ == seen;
}

void AuthStore::rememberQuiet(std::optional<base::FileStamp> identity) {
  std::lock_guard lock(quietMu_);
  quiet_ = identity;
}

}  // namespace velmor::awggatewayweb
