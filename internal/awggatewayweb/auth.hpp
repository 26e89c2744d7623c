// The credential and session store of the web console's single user.
//
// AuthStore is created once at start; every operation takes its mutex for
// the whole run, key derivation and the recovery hand-off included.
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
#include "internal/base/json.hpp"

namespace velmor::awggatewayweb {

using base::Result;
using base::Status;

// The password of a new credential and of a recovery: a build setting.
extern const char* const kInitialPassword;
inline constexpr const char* kUser = "velmor";
inline constexpr int kPbkdf2Iterations = 600000;

struct Credential {
  std::int64_t schema = 0;
  std::string salt;  // 16 bytes, lower-case hex
  std::string hash;  // 32 bytes, lower-case hex
  std::uint64_t epoch = 0;
  bool mustChange = false;

  // Whether `candidate` derives to the stored hash; compared in constant
  // time. False for a malformed salt or hash or a candidate over 1024 bytes.
  bool verify(std::string_view candidate) const;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("schema", &Credential::schema), field("salt", &Credential::salt),
                      field("hash", &Credential::hash), field("epoch", &Credential::epoch),
                      field("must_change", &Credential::mustChange)};
  }
};

// PBKDF2-HMAC-SHA-256 of `password` with `salt`, 32 bytes.
[[nodiscard]] Result<std::string> deriveKey(std::string_view password, std::string_view salt);
// A fresh credential; "PASSWORD_POLICY" outside 6..1024 bytes.
[[nodiscard]] Result<Credential> makeCredential(std::string_view password, std::uint64_t epoch, bool mustChange);
// Compact JSON and a newline, written to path.tmp and renamed over path.
[[nodiscard]] Status writeCredential(const std::string& path, const Credential& credential);
// The reset_password value of the settings file; false when it is missing,
// "INVALID_SETTINGS" for a line that is not a reset_password assignment.
[[nodiscard]] Result<bool> recoverySetting(const std::string& path);
// 32 random bytes as 64 lower-case hex characters.
[[nodiscard]] Result<std::string> token();

class AuthStore {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // Reads the credential file, creating it with the initial password when
  // it is missing. "INVALID_CREDENTIAL_STORE" on any failure.
  [[nodiscard]] static Result<std::unique_ptr<AuthStore>> open(const std::string& path,
                                                               const std::string& settings,
                                                               Now now = Clock::now);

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
  // succeeded, makes it current and ends every session.
  [[nodiscard]] Status applyRecovery(const std::function<Status()>& handOff);

  std::uint64_t epoch();

 private:
  struct Session {
    std::uint64_t epoch;
    Clock::time_point until;
  };

  AuthStore() = default;

  std::mutex mu_;
  std::string path_;
  std::string settings_;
  Credential value_;
  std::map<std::string, Session, std::less<>> sessions_;
  int attempts_ = 0;
  std::optional<Clock::time_point> window_;
  Now now_;
};

}  // namespace velmor::awggatewayweb
