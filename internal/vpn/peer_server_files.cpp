/*
 * Creates and reads the key files of servers and writes their tunnel configs. createSecrets must
 * run before write, which loads the keys back, checks them and builds the whole config from the
 * record and the stored clients. Each successful write leaves an entry in written_ with the record
 * and the stamps of the client list and the config. addClient relies on that entry to append a
 * single peer, and falls back to write when anything no longer matches.
 */
#include "internal/vpn/peer_server_files.hpp"

#include "internal/base/base64.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn {

using base::fail;
using base::Result;
using base::Status;

namespace {

// One key file's trimmed text, which must hold 32 bytes of base64.
Result<std::string> readKeyFile(const std::string& path) {
  // An unreadable file, bad base64 and a wrong length all give the same error. Trimming removes
  // the newline that createSecrets puts after each key.
  auto text = trustedConfig(path);
  if (!text) return fail("VPN_SERVER_KEY_INVALID");
  std::string key(base::trimSpace(*text));
  auto raw = base::base64::decode(key);
  if (!raw || raw->size() != 32) return fail("VPN_SERVER_KEY_INVALID");
  return key;
}

// Starts with an empty line, so a block can be appended to a finished config as it is. write and
// addClient share it, which keeps an appended peer in the same form as a rebuilt one.
std::string peerBlock(const ServerClientRecord& c, std::string_view psk) {
  return "\n[Peer]\n# " + c.name + "\nPublicKey = " + c.publicKey +
         "\nPresharedKey = " + std::string(psk) + "\nAllowedIPs = " + c.address + "\n";
}

}  // namespace

PeerServerFiles::PeerServerFiles(ServerStore store, RandomSource random, Dirs dirs)
    : store_(std::move(store)), random_(std::move(random)), dirs_(std::move(dirs)) {}

std::string PeerServerFiles::dir(std::string_view transport) const {
  if (transport == "amneziawgv3")
    return dirs_.amneziawgv3.empty() ? "/etc/amnezia/amneziawg-v3" : dirs_.amneziawgv3;
  if (transport == "amneziawg")
    return dirs_.amneziawg.empty() ? "/etc/amnezia/amneziawg" : dirs_.amneziawg;
  // Any transport other than the two above ends up in the WireGuard directory.
  return dirs_.wireguard.empty() ? "/etc/wireguard" : dirs_.wireguard;
}

std::string PeerServerFiles::configPath(const ServerRecord& record) const {
  return dir(record.input.transport) + "/" + record.input.name + ".conf";
}

Status PeerServerFiles::createSecrets(const ServerRecord& record) {
  auto pair = generateWGKeypair(random_);
  if (!pair) return fail("VPN_SERVER_KEY_FAILED");
  if (!statefile::Bytes(store_.serverKeyPath(record), pair->privateKey + "\n", 0600,
                        kConfigReader)) {
    return fail("VPN_STATE_WRITE_FAILED");
  }
  VELMOR_TRY(statefile::Bytes(store_.serverPublicKeyPath(record), pair->publicKey + "\n", 0600,
                              kConfigReader));
  if (record.input.transport != "amneziawgv3") return {};
  // Made by the preshared key generator and read back through readKeyFile, so it too must be 32
  // bytes in base64.
  auto hpk = generatePSK(random_);
  if (!hpk) return fail("VPN_SERVER_KEY_FAILED");
  if (!statefile::Bytes(store_.headerProtectionKeyPath(record), *hpk + "\n", 0600, kConfigReader)) {
    return fail("VPN_STATE_WRITE_FAILED");
  }
  return {};
}

Result<KeyPair> PeerServerFiles::loadKeys(const ServerRecord& record) const {
  VELMOR_ASSIGN_OR_RETURN(auto priv, readKeyFile(store_.serverKeyPath(record)));
  VELMOR_ASSIGN_OR_RETURN(auto pub, readKeyFile(store_.serverPublicKeyPath(record)));
  // Two well-formed files may still not belong together, so the public key is derived again from
  // the private one and compared.
  auto derived = wgPublicKey(priv);
  if (!derived || *derived != pub) return fail("VPN_SERVER_KEY_INVALID");
  return KeyPair{std::move(priv), std::move(pub)};
}

Result<std::string> PeerServerFiles::loadHeaderProtectionKey(const ServerRecord& record) const {
  if (record.input.transport != "amneziawgv3") return std::string();
  return readKeyFile(store_.headerProtectionKeyPath(record));
}

Status PeerServerFiles::write(const ServerRecord& record, std::string* written) {
  const auto& in = record.input;
  VELMOR_ASSIGN_OR_RETURN(auto keys, loadKeys(record));
  base::FileStamp clientsStamp;
  // The stamp is taken with the list it describes, so written_ records exactly which clients this
  // config was built from.
  VELMOR_ASSIGN_OR_RETURN(auto clients, store_.clients(record, nullptr, &clientsStamp));
  VELMOR_ASSIGN_OR_RETURN(auto headerKey, loadHeaderProtectionKey(record));
  std::string text = "[Interface]\nAddress = " + in.serverAddress +
                     "\nListenPort = " + std::to_string(in.listenPort) +
                     "\nPrivateKey = " + keys.privateKey + "\nTable = off\n" +
                     awgParameterSet(in.transport, headerKey);
  for (const auto& c : clients) {
    if (c.address.empty() || c.publicKey.empty()) return fail("VPN_STATE_INVALID");
    // A damaged key file would otherwise end up as a line the tool
    // refuses, and the unit would fail to start for no visible reason.
    auto psk = readKeyFile(store_.clientPSKPath(c.name, record));
    if (!psk) return fail("VPN_SERVER_KEY_INVALID");
    text += peerBlock(c, *psk);
  }
  VELMOR_TRY(ensureProviderDir(dir(in.transport)));
  const std::string path = configPath(record);
  // Forgotten before the file is touched: if the write fails, no entry claims to know what is on
  // disk, and the next addClient rebuilds.
  written_.erase(path);
  base::FileStamp configStamp;
  VELMOR_TRY(statefile::Bytes(path, text, 0600, kConfigReader, &configStamp));
  written_[path] = {base::json::encode(record), clientsStamp, configStamp};
  if (written) *written = std::move(text);
  return {};
}

// `config` and `configStamp` go both ways: the caller may pass the text and stamp kept from the
// last call, and on success gets back those of the new file.
Status PeerServerFiles::addClient(const ServerRecord& record, const base::FileStamp& clientsBefore,
                                  const base::FileStamp& clientsAfter,
                                  const ServerClientRecord& added, const std::string& psk,
                                  std::string& config, base::FileStamp& configStamp) {
  if (added.address.empty() || added.publicKey.empty()) return fail("VPN_STATE_INVALID");
  const std::string path = configPath(record);
  auto written = written_.find(path);
  // Appending is right only if the file was built from this very record and from the client list
  // as it was just before the addition. A changed port or another client removed since then needs
  // a full rebuild.
  bool appendable = written != written_.end() && written->second.clients == clientsBefore &&
                    written->second.record == base::json::encode(record);
  const bool kept = appendable && !config.empty() && configStamp == written->second.config &&
                    configUnchanged(path, configStamp);
  // Without a usable kept text the file is read again, and it must still carry the stamp of the
  // last write; a file changed by someone else is rebuilt, not extended.
  if (appendable && !kept) {
    auto text = trustedConfig(path, configStamp);
    appendable = text && configStamp == written->second.config;
    if (appendable) config = std::move(*text);
  }
  if (!appendable) {
    config.clear();
    configStamp = {};
    // The rebuild ignores `added` and `psk` and reads the store, so the client and its key file
    // must already be saved there.
    VELMOR_TRY(write(record, &config));
    configStamp = written_[path].config;
    return {};
  }
  VELMOR_TRY(ensureProviderDir(dir(record.input.transport)));
  config += peerBlock(added, psk);
  written_.erase(written);
  if (auto st = statefile::Bytes(path, config, 0600, kConfigReader, &configStamp); !st) {
    // The text already contains the new peer, which did not reach the disk, so the caller must not
    // keep it.
    config.clear();
    configStamp = {};
    return st;
  }
  // The list's new stamp is stored, so the next addition, which passes it as `clientsBefore`, can
  // append again.
  written_[path] = {base::json::encode(record), clientsAfter, configStamp};
  return {};
}

}  // namespace velmor::vpn
