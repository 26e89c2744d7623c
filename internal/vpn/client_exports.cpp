/*
 * Keeps client profiles in a map from token to export and hands each out at most once. A token is
 * drawn first, then stored with its export by keep, looked up by pending and consumed by take.
 * Expired entries linger until the next keep, so both lookups check the expiry themselves.
 */
#include "internal/vpn/client_exports.hpp"

#include <openssl/crypto.h>

#include "internal/base/text.hpp"

namespace velmor::vpn {

using base::fail;

namespace {

// The sizes must match first, since CRYPTO_memcmp reads the same number of bytes from both sides.
bool sameToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

base::Result<std::string> ClientExports::drawToken(const Random& random) {
  VELMOR_ASSIGN_OR_RETURN(std::string raw, random(32));
  if (raw.size() != 32) return fail("VPN_SERVER_KEY_FAILED: short random read");
  return base::hexEncode(raw);
}

void ClientExports::keep(std::string token, base::SystemTime now, ServerExport e) {
  // An entry whose expiry equals `now` already counts as expired, as in the lookups.
  std::erase_if(byToken_, [now](const auto& kept) { return kept.second.expiresAt <= now; });
  byToken_[std::move(token)] = std::move(e);
}

std::optional<std::string> ClientExports::pending(base::SystemTime now, std::string_view owner,
                                                  std::string_view transport, std::string_view server,
                                                  std::string_view client) const {
  for (const auto& [token, e] : byToken_) {
    if (e.expiresAt > now && e.owner == owner && e.transport == transport && e.serverName == server &&
        e.clientName == client) {
      return token;
    }
  }
  return std::nullopt;
}

base::Result<std::string> ClientExports::take(std::string_view token, std::string_view owner, base::SystemTime now) {
  auto hit = byToken_.end();
  for (auto it = byToken_.begin(); it != byToken_.end(); ++it) {
    // There is no break after a hit, because stopping early would make the time depend on the
    // token's position.
    if (sameToken(it->first, token)) hit = it;
  }
  if (hit == byToken_.end()) return fail("VPN_CLIENT_EXPORT_NOT_FOUND");
  // The export is moved out before the erase invalidates the iterator, and the owner and expiry
  // are checked only after it.
  ServerExport e = std::move(hit->second);
  byToken_.erase(hit);
  if (e.owner != owner || e.expiresAt <= now) return fail("VPN_CLIENT_EXPORT_NOT_FOUND");
  return std::move(e.config);
}

void ClientExports::forget(std::string_view transport, std::string_view server, std::string_view client) {
  std::erase_if(byToken_, [&](const auto& kept) {
    const ServerExport& e = kept.second;
    return e.transport == transport && e.serverName == server && (client.empty() || e.clientName == client);
  });
}

}  // namespace velmor::vpn
