// What a daemon killed in the middle of a server change leaves behind, put
// right at the next start. Creation marks the secret directory before it
// writes anything and unmarks it after the record; deletion marks it before
// its first removal: a marked directory without its record is a server
// that never was or no longer is. A directory without a mark (a record
// removed by hand) is somebody's and stays.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "internal/base/text.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/vpn/manager.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn {

namespace {

// "<transport>--<name>" split, for a key of a server transport and a valid
// name only.
std::optional<std::pair<std::string, std::string>> splitKey(std::string_view key) {
  auto at = key.find("--");
  if (at == std::string_view::npos) return std::nullopt;
  std::string transport(key.substr(0, at));
  std::string name(key.substr(at + 2));
  if (!serverTransport(transport) || !validName(name) || name != base::trimSpace(name))
    return std::nullopt;
  return std::pair{transport, name};
}

}  // namespace

std::string unfinishedMarker(std::string_view secretDir) {
  // Beside the directory, not in it: a creation marks before the directory
  // exists, so that no moment leaves a directory without its mark.
  auto slash = secretDir.rfind('/');
  return std::string(secretDir.substr(0, slash + 1)) + ".unfinished-" +
         std::string(secretDir.substr(slash + 1));
}

void Manager::removeUnfinishedServers() {
  std::lock_guard lock(mu_);
  if (stateRoot_.empty()) return;
  auto entries = base::listDir(store_.secretsDir());
  if (!entries) return;
  for (const auto& e : *entries) {
    auto key = e.isDir ? splitKey(e.name) : std::nullopt;
    if (!key) continue;
    const auto& [transport, name] = *key;
    struct stat st;
    if (::lstat(store_.recordPath(transport, name).c_str(), &st) == 0 || errno != ENOENT) {
      // The server is whole: a mark left is that of a change that ended
      // just before removing it, or never got to remove anything.
      (void)base::removeFileAndSync(unfinishedMarker(store_.secretDir(transport, name)));
      if (transport == "openvpn") finishRevocations(name);
      removeStrayClientFiles(transport, name);
      continue;
    }
    if (::lstat(unfinishedMarker(store_.secretDir(transport, name)).c_str(), &st) != 0) continue;
    removeUnfinishedServer(transport, name);
  }
  // Marks whose change got no further than the mark, or ended just before
  // removing it.
  for (const auto& e : *entries) {
    std::string_view file = e.name;
    if (e.isDir || !file.starts_with(".unfinished-")) continue;
    auto key = splitKey(file.substr(12));
    if (!key) continue;
    struct stat st;
    if (::lstat(store_.secretDir(key->first, key->second).c_str(), &st) == 0) continue;
    (void)base::removeFileAndSync(store_.secretsDir() + "/" + e.name);
  }
}

void Manager::removeUnfinishedServer(const std::string& transport, const std::string& name) {
  {
    ServerRecord r;
    r.input.transport = transport;
    r.input.name = name;
    // The provider file goes too, but only when it is the one this server
    // wrote: a peer server's carries the server's own private key, an
    // OpenVPN server's names the key file in this server's directory.
    const std::string provider = serverUnits_.providerPath(r);
    auto text =
        provider.empty() ? base::Result<std::string>(std::string()) : trustedConfig(provider);
    bool ours = false;
    if (text && !provider.empty() && transport == "openvpn") {
      ours = text->find("\nkey " + openvpn_.file(r, "server.key") + "\n") != std::string::npos;
    } else if (text && !provider.empty()) {
      auto key32 = trustedConfig(store_.serverKeyPath(r));
      ours = key32 && text->find("\nPrivateKey = " + std::string(base::trimSpace(*key32)) + "\n") !=
                          std::string::npos;
    }
    if (ours) (void)base::removeFileAndSync(provider);
    std::error_code ignored;
    std::filesystem::remove_all(store_.secretDir(transport, name), ignored);
  }
  (void)base::removeFileAndSync(unfinishedMarker(store_.secretDir(transport, name)));
}

void Manager::finishRevocations(const std::string& name) {
  // A revoke writes the revocation before it takes the client off the
  // list: cut short in between, the list still offers a client whose
  // certificate the server refuses. Its revocation stands, so the rest of
  // the revoke is done here.
  auto server = store_.load("openvpn", name);
  if (!server) return;
  std::vector<RevocationRecord> revoked;
  if (!statefile::Read(store_.revocationsPath("openvpn", name), revoked)) return;
  auto clients = store_.clients(*server);
  if (!clients) return;
  std::set<std::string> serials;
  for (const auto& r : revoked) serials.insert(r.serial);
  std::vector<ServerClientRecord> kept;
  for (const auto& c : *clients) {
    if (!serials.contains(c.serial)) kept.push_back(c);
  }
  if (kept.size() != clients->size())
    (void)statefile::Write(store_.clientsPath("openvpn", name), kept);
}

void Manager::removeStrayClientFiles(const std::string& transport, const std::string& name) {
  auto server = store_.load(transport, name);
  if (!server) return;
  auto clients = store_.clients(*server);
  if (!clients) return;
  std::set<std::string> known;
  for (const auto& c : *clients) known.insert(c.name);
  const std::string dir = store_.secretDir(transport, name);
  auto entries = base::listDir(dir);
  if (!entries) return;
  // An issue or a revoke cut short leaves the profile (with the client's
  // private key), pre-shared key or PPP password of a client the list does
  // not have.
  for (const auto& e : *entries) {
    std::string_view file = e.name;
    if (e.isDir || !file.starts_with("client-")) continue;
    std::string_view stem = file.substr(7);
    for (std::string_view suffix : {".profile", ".psk", ".password"}) {
      if (stem.ends_with(suffix) &&
          !known.contains(std::string(stem.substr(0, stem.size() - suffix.size())))) {
        (void)base::removeFileAndSync(dir + "/" + e.name);
      }
    }
  }
}

}  // namespace velmor::vpn
