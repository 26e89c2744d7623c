// A manager on a modelled router for the server tests: every path below a
// temporary directory, provider directories in place, `ss` and the
// AmneziaWG/WireGuard tools installed, a clock the test moves and a random
// source that never repeats itself (keys, pre-shared keys and tokens of one
// test must differ, as they do on a router).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/netaddr.hpp"
#include "internal/base/paths.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/testing/router_model.hpp"
#include "internal/testing/snapshot.hpp"
#include "internal/testing/vpn_manager_fixture.hpp"
#include "internal/vpn/manager.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn::testing {

class ServerWorld {
 public:
  ServerWorld()
      : root_(ManagerWorld::makeRoot()),
        paths_(base::Paths::under(root_)),
        model_(modelledRouter(paths_)) {
    manager_ = Manager::NewLinux({
        .runner = model_,
        .now = [this] { return now_; },
        .random = [this](std::size_t n) { return nextRandom(n); },
        .paths = paths_,
        .probe = probe(),
    });
    EXPECT_TRUE(manager_->Init());
  }
  ~ServerWorld() { std::filesystem::remove_all(root_); }
  ServerWorld(const ServerWorld&) = delete;
  ServerWorld& operator=(const ServerWorld&) = delete;

  // awg, wg, their quick helpers and ss on the path; the AWG3 unit file
  // installed, the userspace AWG2 one not (AWG2 runs as awg-quick@).
  vpn::SystemProbe probe() const {
    return vpn::SystemProbe{
        .regularFile = [unit = paths_.unitDir + "/velmor-awg-v3@.service"](
                           const std::string& p) { return p == unit; },
        .onPath =
            [this](const std::string& p) {
              return p == "awg" || p == "awg-quick" || p == "wg" || p == "wg-quick" ||
                     (p == "ss" && withSs_);
            },
        .env = [](const char*) { return std::string(); },
        .effectiveUid = [] { return static_cast<unsigned>(::geteuid()); },
    };
  }

  // Builds the manager again on the same router and files, finding `p`.
  void rebuild(const vpn::SystemProbe& p) {
    manager_ = Manager::NewLinux({.runner = model_,
                                  .now = [this] { return now_; },
                                  .random = [this](std::size_t n) { return nextRandom(n); },
                                  .paths = paths_,
                                  .probe = p});
  }

  // Builds the manager again without `ss` on the path (no port inventory).
  void dropSs() {
    withSs_ = false;
    rebuild(probe());
  }

  // Builds the manager again as the daemon runs when it is root with
  // VELMOR_NETWORK_APPLY=1: allowed to change the router's network, the
  // server firewall included.
  void allowNetworkApply() {
    vpn::SystemProbe p = probe();
    p.env = [](const char* key) { return std::string(key) == "VELMOR_NETWORK_APPLY" ? "1" : ""; };
    p.effectiveUid = [] { return 0u; };
    rebuild(p);
    EXPECT_TRUE(manager_->Init());
    EXPECT_TRUE(manager_->serverFirewallEnabled());
  }

  void advance(std::int64_t seconds) { now_ += std::chrono::seconds(seconds); }

  // Different bytes on every call (splitmix64 over a counter); fails while
  // randomFails_ is set.
  base::Result<std::string> nextRandom(std::size_t n) {
    if (randomFails_) return base::fail("random source failed");
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
      std::uint64_t z = (counter_ += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      for (int i = 0; i < 8 && out.size() < n; ++i)
        out.push_back(static_cast<char>((z >> (8 * i)) & 0xff));
    }
    return out;
  }

  // A valid input: the server holds the first address of `network`, and
  // clients are told to reach it at 203.0.113.10:<port>.
  static ServerInput serverInput(const std::string& name, const std::string& transport,
                                 int port = 0, const std::string& network = "10.8.0.0/24") {
    ServerInput in;
    in.name = name;
    in.transport = transport;
    in.listenPort = port;
    auto prefix = base::IPPrefix::parse(network).value().masked();
    const base::IPAddr first4 = prefix.addr();
    auto bytes = first4.bytes();
    std::array<std::uint8_t, 4> first{bytes[0], bytes[1], bytes[2],
                                      static_cast<std::uint8_t>(bytes[3] + 1)};
    in.serverAddress = base::IPAddr::v4(first).toString() + "/" + std::to_string(prefix.bits());
    in.clientNetwork = network;
    in.publishedEndpoint = "203.0.113.10:" + std::to_string(port == 0 ? 51821 : port);
    return in;
  }

  // A stored server as creation leaves it (secrets, empty client list,
  // configuration, record), without running a unit: for tests that need a
  // server but are not about its lifecycle.
  ServerRecord makeServer(const ServerInput& input, bool enabled = false) {
    auto preview = normalizeServerInput(input);
    EXPECT_TRUE(preview) << preview.error().text();
    ServerRecord r;
    r.input = static_cast<const ServerInput&>(*preview);
    r.enabled = enabled;
    r.createdAt = r.updatedAt = base::formatTimestamp(now_);
    const auto& in = r.input;
    EXPECT_TRUE(ensurePrivateDir(manager_->serverStore().secretDir(in.transport, in.name)));
    EXPECT_TRUE(peerFiles().createSecrets(r));
    EXPECT_TRUE(
        statefile::Bytes(manager_->serverStore().clientsPath(in.transport, in.name), "[]", 0600));
    EXPECT_TRUE(manager_->writeServerProvider(r));
    storeRecord(r);
    return r;
  }

  // The peer servers' files of this world, as the manager's own part
  // writes them, with a memory of its own.
  PeerServerFiles peerFiles() {
    return PeerServerFiles(manager_->serverStore(), [this](std::size_t n) { return nextRandom(n); },
                           {.wireguard = paths_.wireguardDir,
                            .amneziawg = paths_.amneziawgDir,
                            .amneziawgv3 = paths_.amneziawgV3Dir});
  }

  void storeRecord(const ServerRecord& r) {
    EXPECT_TRUE(
        statefile::Write(manager_->serverStore().recordPath(r.input.transport, r.input.name), r));
  }

  // Starts the server's unit as an enabled server would run.
  void startUnit(const ServerRecord& r) {
    ASSERT_TRUE(model_->run("systemctl enable --now " + manager_->serverUnits().unit(r)));
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void writeFile(const std::string& path, const std::string& text, unsigned mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
  }

  // Every file below the root with its bytes, for "nothing changed" checks.
  std::string filesText() const { return velmor::testing::treeText(root_, {.relative = true}); }

  base::Context ctx_ = base::Context::background();
  std::string root_;
  base::Paths paths_;
  std::shared_ptr<velmor::testing::RouterModel> model_;
  base::SystemTime now_ = base::SystemTime(std::chrono::seconds(kNow));
  std::uint64_t counter_ = 0;
  bool randomFails_ = false;
  bool withSs_ = true;
  std::unique_ptr<Manager> manager_;
};

class ServerOnModel : public ::testing::Test, public ServerWorld {};

// A record stored directly, for transports whose secrets are not made here.
inline ServerRecord storeOnly(ServerWorld& w, const ServerInput& input, bool enabled = false) {
  auto p = normalizeServerInput(input);
  EXPECT_TRUE(p) << p.error().text();
  ServerRecord r;
  r.input = static_cast<const ServerInput&>(*p);
  r.enabled = enabled;
  r.createdAt = r.updatedAt = "2026-06-01T00:00:00Z";
  w.storeRecord(r);
  return r;
}

// A client as issuing leaves it: a row in clients.json and its .psk file.
inline ServerClientRecord addClient(ServerWorld& w, const ServerRecord& server,
                                    const std::string& name, const std::string& address) {
  RandomSource random = [&w](std::size_t n) { return w.nextRandom(n); };
  ServerClientRecord c{
      name, "", address, generateWGKeypair(random)->publicKey, "2026-06-01T00:00:00Z", ""};
  auto clients = w.manager_->serverStore().clients(server).value();
  clients.push_back(c);
  EXPECT_TRUE(statefile::Write(
      w.manager_->serverStore().clientsPath(server.input.transport, server.input.name), clients));
  EXPECT_TRUE(statefile::Bytes(w.manager_->serverStore().clientPSKPath(name, server),
                               *generatePSK(random) + "\n", 0600));
  return c;
}

}  // namespace velmor::vpn::testing
