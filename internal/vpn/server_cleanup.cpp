// What a daemon killed in the middle of a server change leaves behind, put
// right at the next start: creation writes the secret directory first and
// the record last, deletion removes the record before the secret
// directory, so a secret directory without its record is a server that
// never was or no longer is.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/text.hpp"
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
  if (!serverTransport(transport) || !validName(name) || name != base::trimSpace(name)) return std::nullopt;
  return std::pair{transport, name};
}

}  // namespace

void Manager::removeUnfinishedServers() {
  std::lock_guard lock(mu);
  if (stateRoot_.empty()) return;
  auto entries = listDir(serverSecretsDir());
  if (!entries) return;
  for (const auto& e : *entries) {
    auto key = e.isDir ? splitKey(e.name) : std::nullopt;
    if (!key) continue;
    const auto& [transport, name] = *key;
    struct stat st;
    if (::lstat(serverRecordPath(transport, name).c_str(), &st) == 0 || errno != ENOENT) continue;
    ServerRecord r;
    r.input.transport = transport;
    r.input.name = name;
    // The provider file goes too, but only when it is the one this server
    // wrote: it carries the server's own private key.
    const std::string provider = serverProviderPath(r);
    auto key32 = trustedConfig(peerServerKeyPath(r));
    auto text = provider.empty() ? base::Result<std::string>(std::string()) : trustedConfig(provider);
    if (key32 && text && !provider.empty() &&
        text->find("\nPrivateKey = " + std::string(base::trimSpace(*key32)) + "\n") != std::string::npos) {
      (void)removeFileAndSync(provider);
    }
    std::error_code ignored;
    std::filesystem::remove_all(serverSecretPath(transport, name), ignored);
  }
}

}  // namespace velmor::vpn
