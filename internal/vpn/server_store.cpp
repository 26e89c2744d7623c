/*
 * Turns a transport and a name into the paths of a server's files, and reads records and client
 * lists back with their checks. Record file and private directory share the stem that serverKey
 * gives, so one pair leads to both. Reading goes in two steps: records or load yields a
 * ServerRecord, and its input then tells clients and clientCount which directory to open. Nothing
 * is cached and no lock is taken here: each read goes to the disk again.
 */
#include "internal/vpn/server_store.hpp"

#include <algorithm>
#include <tuple>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn {

using base::fail;
using base::Result;

namespace {

// What an entry must hold depends on how the transport knows its clients: OpenVPN by serial and
// expiry, peers by address and public key, pptp and l2tp by address. An OpenVPN entry with a
// public key but an empty serial is refused. A transport outside these groups passes on name and
// creation time alone.
bool validClient(const ServerClientRecord& c, std::string_view transport) {
  if (!validName(c.name) || c.name != base::trimSpace(c.name) || c.createdAt.empty()) return false;
  if (transport == "openvpn") return !c.serial.empty() && !c.expiresAt.empty();
  if (peerServerTransport(transport)) return !c.address.empty() && !c.publicKey.empty();
  if (transport == "pptp" || transport == "l2tp") return !c.address.empty();
  return true;
}

}  // namespace

std::string ServerStore::recordPath(std::string_view transport, std::string_view name) const {
  return recordsDir() + "/" + serverKey(transport, name) + ".json";
}

std::string ServerStore::secretDir(std::string_view transport, std::string_view name) const {
  return secretsDir() + "/" + serverKey(transport, name);
}

std::string ServerStore::clientsPath(std::string_view transport, std::string_view name) const {
  return secretDir(transport, name) + "/clients.json";
}

std::string ServerStore::revocationsPath(std::string_view transport, std::string_view name) const {
  return secretDir(transport, name) + "/revocations.json";
}

std::string ServerStore::clientProfilePath(std::string_view client, std::string_view transport,
                                           std::string_view name) const {
  // The client's name enters the file name as it stands, so it has to be a checked one: a slash in
  // it would lead to another directory.
  return secretDir(transport, name) + "/client-" + std::string(client) + ".profile";
}

std::string ServerStore::serverKeyPath(const ServerRecord& r) const {
  return secretDir(r.input.transport, r.input.name) + "/server.key";
}

std::string ServerStore::serverPublicKeyPath(const ServerRecord& r) const {
  return secretDir(r.input.transport, r.input.name) + "/server.pub";
}

std::string ServerStore::headerProtectionKeyPath(const ServerRecord& r) const {
  return secretDir(r.input.transport, r.input.name) + "/header-protection.key";
}

std::string ServerStore::clientPSKPath(std::string_view client, const ServerRecord& r) const {
  return secretDir(r.input.transport, r.input.name) + "/client-" + std::string(client) + ".psk";
}

Result<std::vector<ServerRecord>> ServerStore::records() const {
  const std::string dir = recordsDir();
  VELMOR_ASSIGN_OR_RETURN(auto entries, base::listDir(dir));
  std::vector<ServerRecord> out;
  for (const auto& e : entries) {
    // Directories and files with other endings are passed over, not refused.
    if (e.isDir || !e.name.ends_with(".json")) continue;
    ServerRecord r;
    // The file name is rebuilt from what the file holds: pptp--other.json holding zeta rebuilds to
    // pptp--zeta.json and fails. One bad record fails the whole read.
    if (!statefile::Read(dir + "/" + e.name, r) || r.schema != kServerSchema ||
        e.name != serverKey(r.input.transport, r.input.name) + ".json") {
      return fail("VPN_STATE_INVALID");
    }
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const ServerRecord& a, const ServerRecord& b) {
    // Names may repeat across transports, so the transport breaks the tie.
    return std::tie(a.input.name, a.input.transport) < std::tie(b.input.name, b.input.transport);
  });
  return out;
}

Result<ServerRecord> ServerStore::load(std::string_view rawTransport,
                                       std::string_view rawName) const {
  std::string transport = base::toLower(base::trimSpace(rawTransport));
  std::string name(base::trimSpace(rawName));
  // Checked before the path is built from it, and before the transport: a bad name with an unknown
  // transport gives VPN_INVALID_NAME.
  if (!validName(name)) return fail("VPN_INVALID_NAME");
  if (!serverTransport(transport)) return fail("VPN_SERVER_NOT_FOUND");
  ServerRecord r;
  if (auto st = statefile::Read(recordPath(transport, name), r); !st) {
    return fail(st.error().isNotExist() ? "VPN_SERVER_NOT_FOUND" : "VPN_STATE_INVALID");
  }
  // Compared with the trimmed, lower-cased request, so a record holding "PPTP" is refused too.
  if (r.schema != kServerSchema || r.input.name != name || r.input.transport != transport) {
    return fail("VPN_STATE_INVALID");
  }
  return r;
}

Result<std::set<std::string>> ServerStore::keys() const {
  VELMOR_ASSIGN_OR_RETURN(auto servers, records());
  std::set<std::string> keys;
  for (const auto& s : servers) keys.insert(s.input.transport + "/" + s.input.name);
  return keys;
}

Result<std::vector<ServerClientRecord>> ServerStore::clients(const ServerRecord& record,
                                                             std::string* text,
                                                             base::FileStamp* stamp) const {
  const ServerInput& in = record.input;
  std::vector<ServerClientRecord> clients;
  base::FileStamp read;
  auto data = statefile::ReadBytes(clientsPath(in.transport, in.name), read);
  if (!data) {
    // Returns before `text` and `stamp` are touched: they keep what the caller passed in.
    if (data.error().isNotExist()) return std::vector<ServerClientRecord>{};
    return fail("VPN_STATE_INVALID");
  }
  // The list is an array, as its count reads it: a null that decoding
  // would leave as no clients is no list either.
  if (!base::json::arrayLength(*data) || !base::json::decode(*data, clients, base::json::Mode::Lenient))
    return fail("VPN_STATE_INVALID");
  for (const auto& c : clients) {
    if (!validClient(c, in.transport)) return fail("VPN_STATE_INVALID");
  }
  // Moved out only once every entry has passed, so a refused list leaves both outputs alone.
  if (text) *text = std::move(*data);
  if (stamp) *stamp = read;
  return clients;
}

Result<std::int64_t> ServerStore::clientCount(const ServerRecord& record) const {
  auto data = statefile::ReadBytes(clientsPath(record.input.transport, record.input.name));
  if (!data) {
    if (data.error().isNotExist()) return 0;
    return fail("VPN_STATE_INVALID");
  }
  auto n = base::json::arrayLength(*data);
  // Asks whether there is a length, not whether it is zero: an empty array counts 0.
  if (!n) return fail("VPN_STATE_INVALID");
  return static_cast<std::int64_t>(*n);
}

}  // namespace velmor::vpn
