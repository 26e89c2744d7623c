// The files of WireGuard and AmneziaWG servers that this part alone writes:
// the server's keys in its secret directory, and the configuration its
// unit brings up, in the transport's provider directory. It remembers what
// each configuration was last written from, so that issuing a client to a
// server of thousands appends one peer block instead of reading every
// client's key again.
//
// Not safe for concurrent use: the manager calls it under its mutex.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/fs.hpp"
#include "internal/vpn/server.hpp"
#include "internal/vpn/server_store.hpp"

namespace velmor::vpn {

class PeerServerFiles {
 public:
  // The provider directories; an empty one is the tool's usual directory.
  struct Dirs {
    std::string wireguard;
    std::string amneziawg;
    std::string amneziawgv3;
  };
  PeerServerFiles() = default;
  PeerServerFiles(ServerStore store, RandomSource random, Dirs dirs);

  // The provider directory of a peer transport ("wireguard" for any other).
  std::string dir(std::string_view transport) const;
  // <dir>/<name>.conf
  std::string configPath(const ServerRecord& record) const;

  // A new key pair, and for AWG3 a header-protection key, each in its own
  // 0600 file of the existing secret directory: "VPN_SERVER_KEY_FAILED"
  // when the random source fails, "VPN_STATE_WRITE_FAILED" when the
  // private or header-protection key cannot be written (the public key's
  // write error as it is).
  [[nodiscard]] base::Status createSecrets(const ServerRecord& record);
  // The private and public key texts, each a trusted file of 32 bytes of
  // base64 and checked against each other: "VPN_SERVER_KEY_INVALID".
  [[nodiscard]] base::Result<KeyPair> loadKeys(const ServerRecord& record) const;
  // AWG3's header-protection key; empty for the other transports.
  [[nodiscard]] base::Result<std::string> loadHeaderProtectionKey(const ServerRecord& record) const;

  // Writes the whole configuration from the record, its keys and the
  // stored clients with their pre-shared keys; its text into `text` when
  // given. A client without an address, key or readable pre-shared key
  // makes it fail before anything is written.
  [[nodiscard]] base::Status write(const ServerRecord& record, std::string* text = nullptr);
  // Adds `added` to the configuration, once the stored client list went
  // from version `clientsBefore` to `clientsAfter`. Appends its block when
  // the file is still the version last written from `record` and
  // `clientsBefore`, and writes it all again otherwise. `config` and
  // `configStamp` hold a text of the file the caller kept and its version
  // (empty when none), and then what was written; the kept text is used
  // only when it is still the file's.
  [[nodiscard]] base::Status addClient(const ServerRecord& record,
                                       const base::FileStamp& clientsBefore,
                                       const base::FileStamp& clientsAfter,
                                       const ServerClientRecord& added, const std::string& psk,
                                       std::string& config, base::FileStamp& configStamp);

 private:
  ServerStore store_;
  RandomSource random_;
  Dirs dirs_;
  // For each configuration written, by path: what it was made from (the
  // record and the version of the client list) and the version written.
  struct Written {
    std::string record;  // its JSON
    base::FileStamp clients;
    base::FileStamp config;
  };
  std::map<std::string, Written> written_;
};

}  // namespace velmor::vpn
