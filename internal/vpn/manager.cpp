#include "internal/vpn/manager.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/base/text.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn {

using base::fail;

namespace {

bool executableOnPath(const std::string& path, const std::string& name) {
  for (const auto& dir : base::split(path, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

SystemProbe systemProbe(std::function<std::string(std::string_view)> env) {
  return SystemProbe{
      .regularFile = base::isRegularFile,
      .onPath = [env](const std::string& name) { return executableOnPath(env("PATH"), name); },
      .env = [env](const char* name) { return env(name); },
      .effectiveUid = [] { return static_cast<unsigned>(::geteuid()); },
  };
}

std::string recordFileName(std::string_view transport, std::string_view name) {
  return std::string(transport) + "--" + std::string(name) + ".json";
}

std::unique_ptr<Manager> Manager::NewLinux(ManagerOptions options) {
  std::unique_ptr<Manager> m(new Manager());
  const auto& probe = options.probe;
  const auto& paths = options.paths;
  if (!paths.stateDir.empty()) m->stateRoot_ = paths.stateDir + "/vpn";
  m->store_ = ServerStore(m->stateRoot_);
  m->uplinks_ = UplinkStore(m->stateRoot_);
  const std::string& unitDir = paths.unitDir;
  const std::string v2Unit = probe.regularFile(unitDir + "/velmor-awg-v2-userspace@.service")
                                 ? "velmor-awg-v2-userspace@"
                                 : "awg-quick@";
  m->sources_ = {
      {"wireguard", paths.wireguardDir, "wg", "wg-quick", "wg-quick@"},
      {"amneziawg", paths.amneziawgDir, "awg", "awg-quick", v2Unit},
      {"amneziawgv3", paths.amneziawgV3Dir, "awg", "awg-quick", "velmor-awg-v3@"},
  };
  if (probe.onPath("openvpn")) {
    m->sources_.push_back({"openvpn", paths.openvpnClientDir, "openvpn", "", "openvpn-client@"});
  }
  bool provider = !m->stateRoot_.empty() && probe.regularFile(kClientProvider) &&
                  probe.regularFile("/usr/sbin/pppd");
  if (provider && probe.regularFile("/usr/sbin/pptp")) {
    m->sources_.push_back({"pptp", m->stateRoot_ + "/client-providers/pptp", "", "", "velmor-pptp-client@"});
  }
  if (provider && probe.regularFile("/usr/sbin/xl2tpd") && probe.regularFile("/usr/sbin/ipsec")) {
    m->sources_.push_back({"l2tp", m->stateRoot_ + "/client-providers/l2tp", "", "", "velmor-l2tp-client@"});
  }
  bool awg = probe.onPath("awg") && probe.onPath("awg-quick");
  m->serverAdapters_ = std::map<std::string, bool>{
      {"wireguard", probe.onPath("wg") && probe.onPath("wg-quick")},
      {"amneziawg", awg},
      {"amneziawgv3", awg && probe.regularFile(unitDir + "/velmor-awg-v3@.service")},
      {"openvpn", probe.onPath("openvpn")},
      {"l2tp", probe.onPath("ipsec") && probe.onPath("xl2tpd")},
      {"pptp", probe.onPath("pptpd")},
  };
  m->serverPortInventory_ = probe.onPath("ss");
  m->serverOpenVPNDir_ = paths.openvpnServerDir;
  m->serverRunDir_ = paths.serverRunDir;
  m->firewall_ = ServerFirewall(m->serverRunDir_.empty() ? m->stateRoot_ + "/runtime" : m->serverRunDir_,
                                probe.effectiveUid() == 0 && probe.env("VELMOR_NETWORK_APPLY") == "1");
  m->runner_ = std::move(options.runner);
  m->units_ = UnitControl(m->runner_);
  m->now_ = std::move(options.now);
  m->random_ = std::move(options.random);
  // Through the manager, so that keys and tokens draw from one source.
  m->peers_ = PeerServerFiles(m->store_, [self = m.get()](std::size_t n) { return self->random(n); },
                              {.wireguard = paths.wireguardDir,
                               .amneziawg = paths.amneziawgDir,
                               .amneziawgv3 = paths.amneziawgV3Dir});
  m->routes_ = UplinkRoutes({.runner = m->runner_,
                             .resolve = options.resolve ? std::move(options.resolve) : systemResolver(),
                             .dir = m->routesDir(),
                             .records = [self = m.get()] { return self->uplinkStore().records(); }});
  return m;
}

void Manager::SetEndpointRoutePreference(std::string_view gateway, std::string_view device) {
  routes_.setPreference(gateway, device);
}

Status Manager::ReconcileRoutes(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (stateRoot_.empty()) return {};
  VELMOR_ASSIGN_OR_RETURN(std::vector<Record> all, uplinks_.records());
  for (const auto& r : all) {
    if (!r.enabled) continue;
    if (auto st = routes_.prepareDefaultRoute(ctx, r); !st) return fail(st.error().wrap(r.name));
    if (auto st = routes_.activateDefaultRoute(ctx, r); !st) return fail(st.error().wrap(r.name));
  }
  return {};
}

Status Manager::Init() {
  if (stateRoot_.empty()) return {};
  for (const char* sub : {"", "/tunnels", "/routes", "/servers", "/server-secrets", "/client-providers"}) {
    VELMOR_TRY(ensurePrivateDir(stateRoot_ + sub));
  }
  removeStalePreflights();
  for (const auto& s : sources_) {
    if (s.dir.rfind(stateRoot_ + "/", 0) == 0) VELMOR_TRY(ensurePrivateDir(s.dir));
  }
  return {};
}

void Manager::removeStalePreflights() {
  // A check killed half-way leaves its scratch directory, with a copy of
  // the configuration and its keys, behind. No check runs now: Init runs
  // under mu_ or before the manager is shared.
  auto entries = base::listDir(stateRoot_);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.isDir || !e.name.starts_with(".preflight-")) continue;
    std::error_code ignored;
    std::filesystem::remove_all(stateRoot_ + "/" + e.name, ignored);
  }
}

const Source* Manager::source(std::string_view transport) const {
  std::string wanted = base::toLower(base::trimSpace(transport));
  for (const auto& s : sources_) {
    if (s.transport == wanted) return &s;
  }
  return nullptr;
}

bool Manager::serverAdapterAvailable(std::string_view transport) const {
  if (!serverAdapters_) return transport == "openvpn";
  auto it = serverAdapters_->find(std::string(transport));
  return it != serverAdapters_->end() && it->second;
}

std::string Manager::routePath(const Record& r) const { return routes_.statePath(r); }

std::string Manager::openVPNServerDir() const {
  return serverOpenVPNDir_.empty() ? "/etc/openvpn/server" : serverOpenVPNDir_;
}

Status Manager::applyServerFirewall(const Context& ctx, const ServerRecord* server, const Record* uplink) {
  if (!firewall_.enabled()) return {};
  VELMOR_ASSIGN_OR_RETURN(std::vector<ServerRecord> servers, store_.records());
  VELMOR_ASSIGN_OR_RETURN(std::vector<Record> uplinks, uplinks_.records());
  putInPlace(servers, uplinks, server, uplink);
  auto routeState = [this](const Record& r) -> Result<RouteState> {
    RouteState state;
    VELMOR_TRY(statefile::Read(routePath(r), state));
    return state;
  };
  return firewall_.apply(ctx, *runner_, servers, uplinks, routeState);
}

}  // namespace velmor::vpn
