// The credential and session store of the web console's single user.
//
// AuthStore is created once at start; every operation takes its mutex for
// the whole run, key derivation and the recovery hand-off included. Only
// the recovery check of an unchanged settings file answers without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/fs.hpp"
#include "internal/base/json.hpp"

namespace velmor::awggatewayweb {

using base::Result;
using base::Status;

// The password of a new credential and of a recovery: a build setting.
extern const char* const kInitialPassword;
inline constexpr const char* kUser = "velmor";
inline constexpr int kPbkdf2Iterations = 600000;

// PBKDF2-HMAC-SHA-256 of `password` with `salt`, 32 bytes.
[[nodiscard]] Result<std::string> deriveKey(std::string_view password, std::string_view salt);
// The key derivation as a value, so that tests can replace its cost.
using Derive = std::function<Result<std::string>(std::string_view password, std::string_view salt)>;

struct Credential {
  std::int64_t schema = 0;
  std::string salt;  // 16 bytes, lower-case hex
  std::string hash;  // 32 bytes, lower-case hex
  std::uint64_t epoch = 0;
  bool mustChange = false;

  // Whether `candidate` derives to the stored hash; compared in constant
  // time. False for a malformed salt or hash or a candidate over 1024 bytes.
  bool verify(std::string_view candidate, const Derive& derive = deriveKey) const;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("schema", &Credential::schema), field("salt", &Credential::salt),
                      field("hash", &Credential::hash), field("epoch", &Credential::epoch),
                      field("must_change", &Credential::mustChange)};
  }
};

// A fresh credential; "PASSWORD_POLICY" outside 6..1024 bytes.
[[nodiscard]] Result<Credential> makeCredential(std::string_view password, std::uint64_t epoch, bool mustChange,
                                                const Derive& derive = deriveKey);
// Compact JSON and a newline, replacing the file at `path` atomically
// (missing directories are created with mode 0700).
[[nodiscard]] Status writeCredential(const std::string& path, const Credential& credential);

struct SettingsRead {
  bool reset = false;  // the reset_password value
  // Which settings file the read saw: enough to tell, with one stat(),
  // that the file has not changed since; the default stamp for none.
  base::FileStamp identity;
  // When the file last changed, inode included (ctime), in nanoseconds
  // since the epoch: a read soon after it may have seen a file that
  // changes again within the same stamp.
  std::int64_t changedNs = 0;
};

// Reads the recovery settings file: its reset_password value (false when the
// file is missing; "INVALID_SETTINGS" for a line that is not a
// reset_password assignment) and the identity of the file read.
[[nodiscard]] Result<SettingsRead> readRecoverySettings(const std::string& path);
// The reset_password value alone.
[[nodiscard]] Result<bool> recoverySetting(const std::string& path);
// 32 random bytes as 64 lower-case hex characters.
[[nodiscard]] Result<std::string> token();

class AuthStore {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  using ReadSettings = std::function<Result<SettingsRead>(const std::string& path)>;

  // What the store reaches outside itself through; tests replace them.
  struct Seams {
    Now now = Clock::now;  // sessions and the login throttle
    WallClock wallClock = std::chrono::system_clock::now;  // compared with file change times
    Derive derive = deriveKey;
    ReadSettings readSettings = readRecoverySettings;
  };

  // Reads the credential file, creating it with the initial password when
  // it is missing. "INVALID_CREDENTIAL_STORE" on any failure.
  [[nodiscard]] static Result<std::unique_ptr<AuthStore>> open(const std::string& path,
                                                               const std::string& settings,
                                                               Now now = Clock::now);
  [[nodiscard]] static Result<std::unique_ptr<AuthStore>> open(const std::string& path,
                                                               const std::string& settings, Seams seams);

  // A new session token; "BUSY" past 12 attempts in the throttle window,
  // "INVALID_CREDENTIALS" for a wrong password.
  [[nodiscard]] Result<std::string> login(std::string_view password);
  bool valid(std::string_view token);
  void logout(std::string_view token);
  bool passwordChangeRequired();
  // "CURRENT_PASSWORD_INCORRECT", "PASSWORD_POLICY" or a write error; on
  // success every session ends.
  [[nodiscard]] Status change(std::string_view current, std::string_view next);
  // When the settings ask for a recovery: writes the recovery credential,
  // runs `handOff` (the daemon switches the setting off) and, if that
  // succeeded, makes it current and ends every session; all of it under the
  // store's mutex. A settings file that one stat() shows unchanged since a
  // read found nothing pending is answered at once, without the mutex.
  [[nodiscard]] Status applyRecovery(const std::function<Status()>& handOff);
  // True when one stat() shows the settings file unchanged since a read
  // found no recovery pending: applyRecovery would then do nothing. Never
  // waits for the mutex.
  bool recoveryQuiet();

  std::uint64_t epoch();

 private:
  struct Session {
    std::uint64_t epoch;
    Clock::time_point until;
  };

  AuthStore() = default;
  Status recoverLocked(const std::function<Status()>& handOff);
  bool knownQuiet(const base::FileStamp& seen);
  void rememberQuiet(std::optional<base::FileStamp> identity);

  std::mutex mu_;
  std::string path_;
  std::string settings_;
  Credential value_;
  std::map<std::string, Session, std::less<>> sessions_;
  int attempts_ = 0;
  std::optional<Clock::time_point> window_;
  Seams seams_;

  // The settings file as last read with nothing pending; held only for a
  // copy or a comparison, never across file access.
  std::mutex quietMu_;
  std::optional<base::FileStamp> quiet_;
};

}  // namespace velmor::awggatewayweb
