// The servers' part of the state tree, under the manager's state root:
//
//   servers/<transport>--<name>.json          the server's record
//   server-secrets/<transport>--<name>/       its private directory (0700):
//     clients.json, revocations.json          the client list, revoked serials
//     client-<client>.profile, .psk           what each client was issued
//     server.key, server.pub,                 the peer servers' keys
//     header-protection.key
//
// It names these files and reads records and client lists back with the
// checks every reader needs; they are written under the manager's mutex,
// by the server lifecycle, the client issuer and, for the keys,
// PeerServerFiles.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/fs.hpp"
#include "internal/vpn/server.hpp"

namespace velmor::vpn {

class ServerStore {
 public:
  // `stateRoot` is the manager's <state-dir>/vpn; empty for none.
  explicit ServerStore(std::string stateRoot = {}) : root_(std::move(stateRoot)) {}

  std::string recordsDir() const { return root_ + "/servers"; }
  std::string secretsDir() const { return root_ + "/server-secrets"; }
  std::string recordPath(std::string_view transport, std::string_view name) const;
  // The server's private directory.
  std::string secretDir(std::string_view transport, std::string_view name) const;
  std::string clientsPath(std::string_view transport, std::string_view name) const;
  std::string revocationsPath(std::string_view transport, std::string_view name) const;
  std::string clientProfilePath(std::string_view client, std::string_view transport,
                                std::string_view name) const;
  std::string serverKeyPath(const ServerRecord& record) const;
  std::string serverPublicKeyPath(const ServerRecord& record) const;
  std::string headerProtectionKeyPath(const ServerRecord& record) const;
  std::string clientPSKPath(std::string_view client, const ServerRecord& record) const;

  // Every record sorted by name: "VPN_STATE_INVALID" for one that cannot be
  // read, has another schema or sits under another file name (two files
  // would then claim one server, or one would hide another).
  [[nodiscard]] base::Result<std::vector<ServerRecord>> records() const;
  // One record; transport and name are trimmed and the transport
  // lower-cased: "VPN_INVALID_NAME", "VPN_SERVER_NOT_FOUND" or
  // "VPN_STATE_INVALID".
  [[nodiscard]] base::Result<ServerRecord> load(std::string_view transport,
                                                std::string_view name) const;
  // The "transport/name" keys of the stored servers.
  [[nodiscard]] base::Result<std::set<std::string>> keys() const;

  // The stored client list, each client checked for what its transport
  // needs: "VPN_STATE_INVALID" otherwise; no file is an empty list. The
  // file's text goes into `text` and its version into `stamp` when given
  // (left empty when there is no file yet).
  [[nodiscard]] base::Result<std::vector<ServerClientRecord>> clients(
      const ServerRecord& record, std::string* text = nullptr,
      base::FileStamp* stamp = nullptr) const;
  // The number of clients in the list, counted without decoding them, so
  // that a server of thousands lists as fast as one of a few;
  // "VPN_STATE_INVALID" for a list that is no JSON array.
  [[nodiscard]] base::Result<std::int64_t> clientCount(const ServerRecord& record) const;

 private:
  std::string root_;
};

}  // namespace velmor::vpn
