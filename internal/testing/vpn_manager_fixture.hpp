// A manager on a modelled router, every path below a temporary directory:
// the fixture of the tests that drive uplinks end to end.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "internal/base/paths.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/testing/router_model.hpp"
#include "internal/testing/snapshot.hpp"
#include "internal/vpn/manager.hpp"
#include "internal/testing/vpn_testdata.hpp"

namespace velmor::vpn::testing {

inline constexpr std::int64_t kNow = 1'780'000'000;

// A tunnel's configuration whose endpoint is an address literal, so that no
// test resolves a name.
inline std::string awg2Config(const std::string& endpoint = "198.51.100.7:51820",
                              const std::string& allowed = "0.0.0.0/0") {
  return "[Interface]\nPrivateKey = " + testdata::kPrivate + "\nAddress = 10.8.0.2/32\nJc = 4\nJmin = 40\n"
         "Jmax = 70\nS1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n\n[Peer]\nPublicKey = " + testdata::kPublic +
         "\nPresharedKey = " + testdata::kPreshared + "\nAllowedIPs = " + allowed + "\nEndpoint = " + endpoint + "\n";
}

// Which uplink transports the machine of a test has: the WireGuard family
// always, OpenVPN, PPTP and L2TP with `Dialling` (their tools, the client
// provider and their unit templates).
enum class Transports { WireGuardFamily, Dialling };

// The directory the PPP uplinks' provider files of `transport` go to.
inline std::string pppProviderDir(const base::Paths& paths, const std::string& transport) {
  return paths.stateDir + "/vpn/client-providers/" + transport;
}

// A modelled router running the tunnel templates from the directories of
// `paths`, which are made, with the state directory.
inline std::shared_ptr<velmor::testing::RouterModel> modelledRouter(const base::Paths& paths,
                                                                    Transports transports = Transports::WireGuardFamily) {
  for (const auto* dir : {&paths.wireguardDir, &paths.amneziawgDir, &paths.amneziawgV3Dir}) {
    std::filesystem::create_directories(*dir);
    ::chmod(dir->c_str(), 0755);
  }
  std::filesystem::create_directories(paths.stateDir);
  ::chmod(paths.stateDir.c_str(), 0700);
  velmor::testing::RouterModelOptions options{.templates = {{"wg-quick@", paths.wireguardDir},
                                                            {"awg-quick@", paths.amneziawgDir},
                                                            {"velmor-awg-v3@", paths.amneziawgV3Dir}},
                                              .now = kNow};
  if (transports == Transports::Dialling) {
    std::filesystem::create_directories(paths.openvpnClientDir);
    ::chmod(paths.openvpnClientDir.c_str(), 0755);
    options.templates["openvpn-client@"] = paths.openvpnClientDir;
    options.templates["velmor-pptp-client@"] = pppProviderDir(paths, "pptp");
    options.templates["velmor-l2tp-client@"] = pppProviderDir(paths, "l2tp");
    options.units = {"velmor-l2tp-server@.service", "velmor-pptp-server@.service"};
  }
  return std::make_shared<velmor::testing::RouterModel>(std::move(options));
}

// Plain, so that a test can make a fresh one per case.
class ManagerWorld {
 public:
  explicit ManagerWorld(Transports transports = Transports::WireGuardFamily)
      : transports_(transports),
        root_(makeRoot()),
        paths_(base::Paths::under(root_)),
        model_(modelledRouter(paths_, transports)) {
    manager_ = Manager::NewLinux({
        .runner = model_,
        .now = [] { return base::SystemTime(std::chrono::seconds(kNow)); },
        .random = [](std::size_t n) -> base::Result<std::string> { return std::string(n, '\x5a'); },
        .paths = paths_,
        .probe = probe(),
        .resolve = [this](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
          auto found = names_.find(host);
          if (found != names_.end()) return found->second;
          return std::vector<std::string>{host};
        },
    });
    EXPECT_TRUE(manager_->Init());
  }
  ~ManagerWorld() { std::filesystem::remove_all(root_); }
  ManagerWorld(const ManagerWorld&) = delete;
  ManagerWorld& operator=(const ManagerWorld&) = delete;

  static std::string makeRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-vpn-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp";
    return tmpl;
  }

  vpn::SystemProbe probe() const {
    const bool dialling = transports_ == Transports::Dialling;
    return vpn::SystemProbe{
        .regularFile =
            [dialling](const std::string& path) {
              static const std::set<std::string> tools{vpn::kClientProvider, "/usr/sbin/pppd", "/usr/sbin/pptp",
                                                       "/usr/sbin/xl2tpd", "/usr/sbin/ipsec"};
              return dialling && tools.count(path) > 0;
            },
        .onPath =
            [dialling](const std::string& p) {
              if (p == "awg" || p == "awg-quick" || p == "wg" || p == "wg-quick") return true;
              return dialling && (p == "openvpn" || p == "pptpd" || p == "xl2tpd" || p == "ipsec");
            },
        .env = [](const char*) { return std::string(); },
        .effectiveUid = [] { return static_cast<unsigned>(::geteuid()); },
    };
  }

  // The router's WAN: wan0 with 192.0.2.2/24 and a default route via
  // 192.0.2.1, as the simulated router has it.
  void seedWan() {
    for (const char* line : {"ip link add wan0 type veth peer name wan0p", "ip link set wan0 up",
                             "ip link set wan0p up", "ip addr add 192.0.2.2/24 dev wan0",
                             "ip route add default via 192.0.2.1 dev wan0"}) {
      ASSERT_TRUE(model_->run(line)) << line;
    }
  }

  std::string providerDir(const std::string& transport) const {
    if (transport == "openvpn") return paths_.openvpnClientDir;
    if (transport == "pptp" || transport == "l2tp") return pppProviderDir(paths_, transport);
    if (transport == "amneziawgv3") return paths_.amneziawgV3Dir;
    if (transport == "amneziawg") return paths_.amneziawgDir;
    return paths_.wireguardDir;
  }

  // A provider file as another tool would have left it.
  std::string writeProvider(const std::string& transport, const std::string& name, const std::string& text,
                            unsigned mode = 0600) {
    std::string path = providerDir(transport) + "/" + name + ".conf";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // A record written as the manager writes them.
  Record writeRecord(const std::string& transport, const std::string& name, const std::string& config,
                     bool enabled = false) {
    Record r;
    r.name = name;
    r.transport = transport;
    r.method = "text";
    r.config = config;
    r.enabled = enabled;
    r.createdAt = r.updatedAt = "2026-06-01T00:00:00Z";
    EXPECT_TRUE(statefile::Write(manager_->uplinkStore().recordPath(transport, name), r));
    return r;
  }

  // Every file below the root with its bytes, for "nothing changed" checks.
  std::string filesText() const { return velmor::testing::treeText(root_, {.relative = true}); }

  base::Context ctx_ = base::Context::background();
  Transports transports_;
  std::string root_;
  base::Paths paths_;
  std::shared_ptr<velmor::testing::RouterModel> model_;
  std::map<std::string, std::vector<std::string>> names_;
  std::unique_ptr<Manager> manager_;
};

class ManagerOnModel : public ::testing::Test, public ManagerWorld {};

}  // namespace velmor::vpn::testing
