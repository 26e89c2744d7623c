// Client profiles waiting for their one download, by token. In memory
// only: a restart forgets them by design, and each lives five minutes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/timestamp.hpp"
#include "internal/vpn/server.hpp"

namespace velmor::vpn {

class ClientExports {
 public:
  // Tokens are 32 bytes of `random` as 64 lower-case hex characters.
  using Random = std::function<base::Result<std::string>(std::size_t)>;

  // A new token: "VPN_SERVER_KEY_FAILED" when the random source fails.
  [[nodiscard]] static base::Result<std::string> drawToken(const Random& random);
  // Keeps `e` under `token` until `e.expiresAt`; expired ones go first.
  void keep(std::string token, base::SystemTime now, ServerExport e);
  // The token of an unexpired download of this owner for this client.
  std::optional<std::string> pending(base::SystemTime now, std::string_view owner, std::string_view transport,
                                     std::string_view server, std::string_view client) const;
  const ServerExport& at(const std::string& token) const { return byToken_.at(token); }
  // The profile of `token`, used up whatever the outcome; every kept token
  // is compared in full, so that the time taken says nothing about how much
  // of a guess was right. "VPN_CLIENT_EXPORT_NOT_FOUND" for an unknown,
  // expired or foreign one.
  [[nodiscard]] base::Result<std::string> take(std::string_view token, std::string_view owner, base::SystemTime now);
  // Forgets the downloads of one client, or of every client of a server
  // when `client` is empty.
  void forget(std::string_view transport, std::string_view server, std::string_view client = {});

 private:
  std::map<std::string, ServerExport> byToken_;
};

}  // namespace velmor::vpn
