// The files of OpenVPN servers: the small certificate authority made at
// creation (CA, server certificate and their keys), the revocation list
// that follows revocations.json, the configuration openvpn-server@ runs,
// and the client certificates with their profiles.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/timestamp.hpp"
#include "internal/vpn/openvpn_pki.hpp"
#include "internal/vpn/server.hpp"
#include "internal/vpn/server_store.hpp"

namespace velmor::vpn {

// A row of revocations.json.
struct RevocationRecord {
  std::string serial;
  std::string revokedAt;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("serial", &RevocationRecord::serial),
                      field("revoked_at", &RevocationRecord::revokedAt)};
  }
};

struct IssuedOpenVPNProfile {
  std::string profile;
  std::string expiresAt;  // RFC 3339, to the second
  ServerClientRecord record;
};

class OpenVPNServerFiles {
 public:
  struct Options {
    const ServerStore* store = nullptr;
    // Where openvpn-server@ finds <name>.conf.
    std::string providerDir;
    RandomSource random;
  };

  OpenVPNServerFiles() = default;
  explicit OpenVPNServerFiles(Options options) : o_(std::move(options)) {}

  std::string configPath(const ServerRecord& record) const;
  std::string file(const ServerRecord& record, std::string_view name) const;

  // Makes the PKI and writes its four files; the record gets the CA's and
  // the server certificate's expiry times.
  [[nodiscard]] base::Status createSecrets(ServerRecord& record, base::SystemTime now) const;
  // The four PKI files, read as trusted files and checked together at `now`.
  [[nodiscard]] base::Result<OpenVPNPKI> load(const ServerRecord& record,
                                              base::SystemTime now) const;
  // Renews the revocation list where it cannot stay, then writes the
  // configuration.
  [[nodiscard]] base::Status write(const ServerRecord& record, base::SystemTime now) const;
  // A new client's certificate, key and profile; nothing is written.
  [[nodiscard]] base::Result<IssuedOpenVPNProfile> issue(std::string_view client,
                                                         const ServerRecord& record,
                                                         base::SystemTime now) const;

 private:
  Options o_;
};

}  // namespace velmor::vpn
