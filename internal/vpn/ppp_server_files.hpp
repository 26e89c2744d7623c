// The files of PPTP and L2TP/IPsec servers: the IPsec preshared key made
// at creation, one password per client, and the provider directory that
// pptpd, or xl2tpd with strongSwan, run from (chap-secrets binds each
// client to its fixed address).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/vpn/server.hpp"
#include "internal/vpn/server_store.hpp"

namespace velmor::vpn {

// The host addresses of an IPv4 network of /24 to /30, in order;
// "VPN_SERVER_NETWORK_INVALID" for another prefix length.
[[nodiscard]] base::Result<std::vector<std::string>> mappableHosts(std::string_view prefix);
// The first and last pool address: the hosts but the server's own, at
// least two of them.
[[nodiscard]] base::Result<std::pair<std::string, std::string>> clientPoolRange(
    const ServerRecord& record);
// pptpd's form of a range, "10.8.0.2-254"; both ends must share their
// first three octets.
[[nodiscard]] base::Result<std::string> pptpPoolRange(std::string_view first,
                                                      std::string_view last);

struct IssuedPPPClient {
  std::string profile;
  ServerClientRecord record;
};

class PPPServerFiles {
 public:
  PPPServerFiles() = default;
  explicit PPPServerFiles(const ServerStore* store) : store_(store) {}

  std::string providerDir(const ServerRecord& record) const;
  std::string pskPath(const ServerRecord& record) const;
  std::string passwordPath(std::string_view client, const ServerRecord& record) const;

  // What creation makes besides the directory: the L2TP preshared key.
  [[nodiscard]] base::Status createSecrets(const ServerRecord& record,
                                           const RandomSource& random) const;
  // Writes every provider file from the record and its client list.
  [[nodiscard]] base::Status write(const ServerRecord& record) const;
  // A new client's address, password file and profile; only the password
  // file is written, and it is removed again when a later step fails.
  [[nodiscard]] base::Result<IssuedPPPClient> issue(std::string_view client,
                                                    const std::vector<ServerClientRecord>& existing,
                                                    const ServerRecord& record,
                                                    const RandomSource& random,
                                                    base::SystemTime now) const;

 private:
  const ServerStore* store_ = nullptr;
};

}  // namespace velmor::vpn
