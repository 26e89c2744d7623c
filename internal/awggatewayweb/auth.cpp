#include "internal/awggatewayweb/auth.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/base/fs.hpp"
#include "internal/base/text.hpp"

namespace velmor::awggatewayweb {

using base::fail;

namespace {

constexpr std::size_t kMaxPassword = 1024;
constexpr auto kSessionLife = std::chrono::hours(8);
constexpr auto kThrottleWindow = std::chrono::seconds(10);
constexpr int kThrottleAttempts = 12;

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail("random source failed: " + std::to_string(ERR_get_error()));
  }
  return out;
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

bool Credential::verify(std::string_view candidate) const {
  auto saltBytes = base::hexDecode(salt);
  auto hashBytes = base::hexDecode(hash);
  if (!saltBytes || !hashBytes || saltBytes->size() != 16 || hashBytes->size() != 32 ||
      candidate.size() > kMaxPassword) {
    return false;
  }
  auto derived = deriveKey(candidate, *saltBytes);
  if (!derived) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < 32; ++i) diff |= static_cast<unsigned char>((*derived)[i] ^ (*hashBytes)[i]);
  return diff == 0;
}

Result<Credential> makeCredential(std::string_view password, std::uint64_t epoch, bool mustChange) {
  if (password.size() < 6 || password.size() > kMaxPassword) return fail("PASSWORD_POLICY");
  VELMOR_ASSIGN_OR_RETURN(std::string salt, randomBytes(16));
  VELMOR_ASSIGN_OR_RETURN(std::string key, deriveKey(password, salt));
  return Credential{1, base::hexEncode(salt), base::hexEncode(key), epoch, mustChange};
}

Status writeCredential(const std::string& path, const Credential& credential) {
  VELMOR_TRY(base::mkdirAll(base::dirName(path), 0700));
  return base::replaceFile(path, base::json::encode(credential) + "\n", 0600);
}

Result<bool> recoverySetting(const std::string& path) {
  auto text = base::readFile(path);
  if (!text) {
    if (text.error().isNotExist()) return false;
    return fail(text.error());
  }
  bool reset = false;
  for (const auto& raw : base::split(*text, '\n')) {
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

Result<std::string> token() {
  VELMOR_ASSIGN_OR_RETURN(std::string bytes, randomBytes(32));
  return base::hexEncode(bytes);
}

Result<std::unique_ptr<AuthStore>> AuthStore::open(const std::string& path, const std::string& settings, Now now) {
  std::unique_ptr<AuthStore> store(new AuthStore());
  store->path_ = path;
  store->settings_ = settings;
  store->now_ = std::move(now);
  auto text = base::readFile(path);
  if (!text && !text.error().isNotExist()) return fail("INVALID_CREDENTIAL_STORE");
  if (!text) {
    auto fresh = makeCredential(kInitialPassword, 1, true);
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
  auto now = now_();
  if (!window_ || now - *window_ > kThrottleWindow) {
    window_ = now;
    attempts_ = 0;
  }
  if (++attempts_ > kThrottleAttempts) return fail("BUSY");
  if (!value_.verify(password)) return fail("INVALID_CREDENTIALS");
  VELMOR_ASSIGN_OR_RETURN(std::string t, token());
  sessions_[t] = Session{value_.epoch, now + kSessionLife};
  return t;
}

bool AuthStore::valid(std::string_view t) {
  std::lock_guard lock(mu_);
  if (t.empty()) return false;
  auto it = sessions_.find(t);
  if (it == sessions_.end()) return false;
  if (it->second.epoch == value_.epoch && now_() <= it->second.until) return true;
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
  if (!value_.verify(current)) return fail("CURRENT_PASSWORD_INCORRECT");
  if (next.size() < 8 || next.size() > kMaxPassword) return fail("PASSWORD_POLICY");
  VELMOR_ASSIGN_OR_RETURN(Credential fresh, makeCredential(next, value_.epoch + 1, false));
  VELMOR_TRY(writeCredential(path_, fresh));
  value_ = fresh;
  sessions_.clear();
  return {};
}

Status AuthStore::applyRecovery(const std::function<Status()>& handOff) {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(bool reset, recoverySetting(settings_));
  if (!reset) return {};
  VELMOR_ASSIGN_OR_RETURN(Credential fresh, makeCredential(kInitialPassword, value_.epoch + 1, true));
  VELMOR_TRY(writeCredential(path_, fresh));
  VELMOR_TRY(handOff());
  value_ = fresh;
  sessions_.clear();
  return {};
}

}  // namespace velmor::awggatewayweb
