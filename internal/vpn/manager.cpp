/*
 * Builds the VPN manager from a probe of the machine and passes the daemon's calls on to the parts
 * that do the work. NewLinux fills the stores, firewall, routes and unit control first and the two
 * lifecycles last, joining them with pointers and callbacks into the manager, which must therefore
 * keep its address. A change to an uplink or server locks mu_ and runs in uplinkLife_ or
 * serverLife_; these call back through hooks for the name, port, firewall and L2TP checks. The
 * hooks run with mu_ already held and the mutex is not recursive, so nothing they reach may lock
 * it again. With an empty stateRoot_, Init and both reconcile calls succeed at once without doing
 * anything.
 */
#include "internal/vpn/manager.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "internal/base/text.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn {

using base::fail;

namespace {

// Tries the directories in PATH order and stops at the first match. An empty entry means the
// current directory, so wg is then looked up as ./wg.
bool executableOnPath(const std::string& path, const std::string& name) {
  for (const auto& dir : base::split(path, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    // stat follows links, so a link to a program counts. The regular-file test is needed because a
    // directory normally passes the X_OK check too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

// The uplink transports this machine can run, from what `probe` finds.
std::vector<Source> sourceTable(const SystemProbe& probe, const base::Paths& paths,
                                const std::string& stateRoot) {
  // The dedicated userspace unit is preferred for amneziawg when its template is installed;
  // otherwise the tunnel runs under the stock awg-quick@ template.
  const std::string v2Unit = probe.regularFile(paths.unitDir + "/velmor-awg-v2-userspace@.service")
                                 ? "velmor-awg-v2-userspace@"
                                 : "awg-quick@";
  // These three rows are present whatever the probe finds; only the rows added below depend on
  // installed programs.
  std::vector<Source> sources = {
      {"wireguard", paths.wireguardDir, "wg", "wg-quick", "wg-quick@"},
      {"amneziawg", paths.amneziawgDir, "awg", "awg-quick", v2Unit},
      {"amneziawgv3", paths.amneziawgV3Dir, "awg", "awg-quick", "velmor-awg-v3@"},
  };
  if (probe.onPath("openvpn")) {
    sources.push_back({"openvpn", paths.openvpnClientDir, "openvpn", "", "openvpn-client@"});
  }
  // Both PPP transports keep their files under the state root, so without one they get no row. The
  // programs are tested at fixed paths here, not through PATH.
  bool provider = !stateRoot.empty() && probe.regularFile(kClientProvider) &&
                  probe.regularFile("/usr/sbin/pppd");
  if (provider && probe.regularFile("/usr/sbin/pptp")) {
    sources.push_back(
        {"pptp", stateRoot + "/client-providers/pptp", "", "", "velmor-pptp-client@"});
  }
  // L2TP needs both daemons: xl2tpd for the tunnel and ipsec for its encryption. With only one of
  // them the row is left out.
  if (provider && probe.regularFile("/usr/sbin/xl2tpd") && probe.regularFile("/usr/sbin/ipsec")) {
    sources.push_back(
        {"l2tp", stateRoot + "/client-providers/l2tp", "", "", "velmor-l2tp-client@"});
  }
  return sources;
}

}  // namespace

// Each lambda holds its own copy of env, so the probe may outlive the caller's function object.
// PATH is read again at each lookup, not once at construction.
SystemProbe systemProbe(std::function<std::string(std::string_view)> env) {
  return SystemProbe{
      .regularFile = base::isRegularFile,
      .onPath = [env](const std::string& name) { return executableOnPath(env("PATH"), name); },
      .env = [env](const char* name) { return env(name); },
      .effectiveUid = [] { return static_cast<unsigned>(::geteuid()); },
  };
}

// Transport wireguard and name home give wireguard--home.json. With the transport in front,
// tunnels of two transports may share a name without sharing a file.
std::string recordFileName(std::string_view transport, std::string_view name) {
  return std::string(transport) + "--" + std::string(name) + ".json";
}

std::unique_ptr<Manager> Manager::NewLinux(ManagerOptions options) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Manager> m(new Manager());
  // These references point into the by-value options. They stay valid to the end because only
  // runner, now, random and resolve are moved out of it, never probe or paths.
  const auto& probe = options.probe;
  const auto& paths = options.paths;
  // A stateDir of /s gives the root /s/vpn. This comes first because the stores, the source table
  // and the routes directory are all derived from it.
  if (!paths.stateDir.empty()) m->stateRoot_ = paths.stateDir + "/vpn";
  m->store_ = ServerStore(m->stateRoot_);
  m->uplinks_ = UplinkStore(m->stateRoot_);
  m->sources_ = sourceTable(probe, paths, m->stateRoot_);
  const std::string& unitDir = paths.unitDir;
  bool awg = probe.onPath("awg") && probe.onPath("awg-quick");
  // Server programs are looked up on PATH, while the PPP client rows use fixed paths, so a machine
  // may offer L2TP or PPTP on one side only. A transport without its programs stays in the map as
  // false.
  m->serverAdapters_ = std::map<std::string, bool>{
      {"wireguard", probe.onPath("wg") && probe.onPath("wg-quick")},
      {"amneziawg", awg},
      {"amneziawgv3", awg && probe.regularFile(unitDir + "/velmor-awg-v3@.service")},
      {"openvpn", probe.onPath("openvpn")},
      {"l2tp", probe.onPath("ipsec") && probe.onPath("xl2tpd")},
      {"pptp", probe.onPath("pptpd")},
  };
  m->serverPortInventory_ = probe.onPath("ss");
  // Has to be set before openVPNServerDir() is called below, which would otherwise return the
  // default directory.
  m->serverOpenVPNDir_ = paths.openvpnServerDir;
  m->serverRunDir_ = paths.serverRunDir;
  // The flag is true only for effective uid 0 together with VELMOR_NETWORK_APPLY set to exactly 1;
  // a value such as yes leaves it false. When no run directory is configured, runtime under the
  // state root is used.
  m->firewall_ =
      ServerFirewall(m->serverRunDir_.empty() ? m->stateRoot_ + "/runtime" : m->serverRunDir_,
                     probe.effectiveUid() == 0 && probe.env("VELMOR_NETWORK_APPLY") == "1");
  // From here on the parts must take m->runner_, since options.runner is empty after the move.
  m->runner_ = std::move(options.runner);
  m->units_ = UnitControl(m->runner_);
  m->now_ = std::move(options.now);
  m->random_ = std::move(options.random);
  // Through the manager, so that keys and tokens draw from one source.
  m->peers_ =
      PeerServerFiles(m->store_, [self = m.get()](std::size_t n) { return self->random(n); },
                      {.wireguard = paths.wireguardDir,
                       .amneziawg = paths.amneziawgDir,
                       .amneziawgv3 = paths.amneziawgV3Dir});
  m->ppp_ = PPPServerFiles(&m->store_);
  m->openvpn_ = OpenVPNServerFiles({.store = &m->store_,
                                    .providerDir = m->openVPNServerDir(),
                                    .random = [self = m.get()](std::size_t n) { return self->random(n); }});
  // The uplink records are fetched through the manager at each call, so route work sees the
  // records as they are then, not as they were at construction.
  m->routes_ =
      UplinkRoutes({.runner = m->runner_,
                    .resolve = options.resolve ? std::move(options.resolve) : systemResolver(),
                    .dir = m->routesDir(),
                    .records = [self = m.get()] { return self->uplinkStore().records(); }});
  m->serverUnits_ = ServerUnits({.sources = &m->sources_,
                                 .peers = &m->peers_,
                                 .openVPNDir = m->openVPNServerDir(),
                                 .runner = m->runner_});
  // Last: they drive the parts above, which stay where they are.
  m->uplinkLife_ = m->uplinkLifecycle();
  m->serverLife_ = m->serverLifecycle();
  return m;
}

// The first group holds the parts, mostly by address, and the second the hooks, bound to this. The
// result is thus valid only as long as this manager.
UplinkLifecycle Manager::uplinkLifecycle() {
  return UplinkLifecycle({.sources = &sources_,
                          .store = &uplinks_,
                          .servers = &store_,
                          .units = &units_,
                          .routes = &routes_,
                          .runner = runner_,
                          .now = std::bind_front(&Manager::now, this),
                          .stateRoot = stateRoot_},
                         {.init = std::bind_front(&Manager::Init, this),
                          .nameAvailable = std::bind_front(&Manager::nameAvailable, this),
                          .serverFirewall = [this](const Context& ctx, const Record& uplink) {
                            // No server is passed, so only this uplink replaces its stored version
                            // while the table is built.
                            return applyServerFirewall(ctx, nullptr, &uplink);
                          },
                          .l2tpConflict = [this](const Context& ctx, const std::string& name) {
                            return validateL2TPRuntimeConflict(ctx, L2TPSide::Client, name);
                          }});
}

Status Manager::validateL2TPRuntimeConflict(const Context& ctx, L2TPSide side, std::string_view name) const {
  // One L2TP instance at a time: xl2tpd and the IPsec daemon are shared by
  // every L2TP tunnel of the machine, client or server.
  VELMOR_ASSIGN_OR_RETURN(auto uplinks, uplinks_.records());
  for (const auto& r : uplinks) {
    // Only the uplink being enabled is left out, and only on the client side. Enabling client
    // office skips uplink office, but an L2TP server also called office still counts as a
    // conflict.
    if (r.transport != "l2tp" || (side == L2TPSide::Client && r.name == name)) continue;
    Runtime rt = uplinkLife_.runtime(ctx, r);
    // The record alone is not enough: a unit that still runs, or that would start at boot, blocks
    // the new instance even when its record says disabled.
    if (r.enabled || rt.active || rt.enabled) return fail("VPN_L2TP_INSTANCE_CONFLICT");
  }
  VELMOR_ASSIGN_OR_RETURN(auto servers, store_.records());
  for (const auto& s : servers) {
    // The mirror of the uplink test: a server is skipped only when it is itself the one being
    // enabled.
    if (s.input.transport != "l2tp" || (side == L2TPSide::Server && s.input.name == name)) continue;
    Runtime rt = serverUnits_.runtime(ctx, s);
    if (s.enabled || rt.active || rt.enabled) return fail("VPN_L2TP_INSTANCE_CONFLICT");
  }
  return {};
}

ServerLifecycle Manager::serverLifecycle() {
  return ServerLifecycle(
      {.store = &store_,
       .peers = &peers_,
       .ppp = &ppp_,
       .openvpn = &openvpn_,
       .random = [this](std::size_t n) { return random(n); },
       .units = &units_,
       .servers = &serverUnits_,
       .now = std::bind_front(&Manager::now, this),
       .stateRoot = stateRoot_},
      {.init = std::bind_front(&Manager::Init, this),
       .nameAvailable = std::bind_front(&Manager::nameAvailable, this),
       .adapterAvailable = std::bind_front(&Manager::serverAdapterAvailable, this),
       .checkUpdate = [this](const Context& ctx, const ServerRecord& current,
                             const vpn::ServerPreview& wanted) -> Status {
         // The conflict check against other servers comes first, and its failure returns before
         // the port is examined.
         VELMOR_TRY(validateServerConflicts(&current, wanted));
         return serverPortAvailable(ctx, &current, wanted);
       },
       .firewall =
           [this](const Context& ctx, const ServerRecord* server) {
             return applyServerFirewall(ctx, server, nullptr);
           },
       .forget =
           [this](const std::string& transport, const std::string& name) {
             // A server made again under this name must meet neither the
             // list kept of this one nor its pending downloads.
             lastIssued_.reset();
             exports_.forget(transport, name);
           },
       .l2tpConflict =
           [this](const Context& ctx, const std::string& name) {
             return validateL2TPRuntimeConflict(ctx, L2TPSide::Server, name);
           }});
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
    // Preparing must succeed before activating is tried. The first failure ends the loop with the
    // uplink's name added to the error; routes already activated stay, and later uplinks are not
    // reached.
    if (auto st = routes_.prepareDefaultRoute(ctx, r); !st) return fail(st.error().wrap(r.name));
    if (auto st = routes_.activateDefaultRoute(ctx, r); !st) return fail(st.error().wrap(r.name));
  }
  return {};
}

Result<MutationResult> Manager::Create(const Context& ctx, const Input& input) {
  std::lock_guard lock(mu_);
  return uplinkLife_.Create(ctx, input);
}

Result<MutationResult> Manager::AdoptExisting(const Context& ctx, std::string_view transport,
                                              std::string_view name) {
  std::lock_guard lock(mu_);
  return uplinkLife_.AdoptExisting(ctx, transport, name);
}

Status Manager::ReleaseAdoption(const Context& ctx, std::string_view transport,
                                std::string_view name) {
  std::lock_guard lock(mu_);
  return uplinkLife_.ReleaseAdoption(ctx, transport, name);
}

Result<MutationResult> Manager::Update(const Context& ctx, std::string_view transport,
                                       std::string_view name, const Input& input) {
  std::lock_guard lock(mu_);
  return uplinkLife_.Update(ctx, transport, name, input);
}

Result<MutationResult> Manager::Delete(const Context& ctx, std::string_view transport,
                                       std::string_view name) {
  std::lock_guard lock(mu_);
  return uplinkLife_.Delete(ctx, transport, name);
}

Result<MutationResult> Manager::Toggle(const Context& ctx, std::string_view transport,
                                       std::string_view name, bool enable,
                                       std::optional<bool> routeAll) {
  std::lock_guard lock(mu_);
  return uplinkLife_.Toggle(ctx, transport, name, enable, routeAll);
}

Status Manager::Reconcile(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (stateRoot_.empty()) return {};
  // The state directories have to exist before either lifecycle works on them.
  VELMOR_TRY(Init());
  // Chains of the iptables scheme before this table existed go once, when
  // the daemon first reconciles; nothing makes them again.
  firewall_.removeLegacyOnce(ctx, *runner_);
  // A failure here returns early, so the servers are not reconciled in that run.
  VELMOR_TRY(uplinkLife_.ReconcileAll(ctx));
  // Servers after the uplinks: their firewall admits the uplinks' traffic
  // too, so it is applied once both are in their recorded state.
  return serverLife_.ReconcileAll(ctx);
}

// Must be called without mu_. The preview takes and releases the lock, and the other overload
// takes it again; locking here as well would deadlock. The two empty strings say that no existing
// server is being edited.
Result<MutationResult> Manager::CreateServer(const Context& ctx, const ServerInput& input) {
  VELMOR_ASSIGN_OR_RETURN(CheckedServer plan, ServerPreview(ctx, "", "", input));
  return CreateServer(ctx, plan);
}

Result<MutationResult> Manager::CreateServer(const Context& ctx, const CheckedServer& plan) {
  std::lock_guard lock(mu_);
  return serverLife_.Create(ctx, plan.preview());
}

Result<MutationResult> Manager::UpdateServer(const Context& ctx, std::string_view transport,
                                             std::string_view name, const ServerInput& input) {
  std::lock_guard lock(mu_);
  return serverLife_.Update(ctx, transport, name, input);
}

Result<MutationResult> Manager::ToggleServer(const Context& ctx, std::string_view transport,
                                             std::string_view name, bool enable,
                                             bool pptpConfirmed) {
  std::lock_guard lock(mu_);
  return serverLife_.Toggle(ctx, transport, name, enable, pptpConfirmed);
}

Result<MutationResult> Manager::DeleteServer(const Context& ctx, std::string_view transport,
                                             std::string_view name) {
  std::lock_guard lock(mu_);
  return serverLife_.Delete(ctx, transport, name);
}

Status Manager::RefuseActiveServer(const Context& ctx, std::string_view transport,
                                   std::string_view name) {
  std::lock_guard lock(mu_);
  return serverLife_.RefuseActive(ctx, transport, name);
}

Status Manager::Init() {
  if (stateRoot_.empty()) return {};
  // The empty entry is the state root itself and stands first, because the others are directories
  // inside it.
  for (const char* sub :
       {"", "/tunnels", "/routes", "/servers", "/server-secrets", "/client-providers"}) {
    VELMOR_TRY(ensurePrivateDir(stateRoot_ + sub));
  }
  removeStalePreflights();
  for (const auto& s : sources_) {
    // Only source directories below the state root are created, such as client-providers/pptp;
    // those configured elsewhere are left alone. The added slash keeps a sibling such as
    // /s/vpn-old from matching the root /s/vpn.
    if (s.dir.rfind(stateRoot_ + "/", 0) == 0) VELMOR_TRY(ensurePrivateDir(s.dir));
  }
  return {};
}

void Manager::removeStalePreflights() {
  // A check killed half-way leaves its scratch directory, with a copy of
  // the configuration and its keys, behind. No check runs now: Init runs
  // under mu_ or before the manager is shared.
  auto entries = base::listDir(stateRoot_);
  // Clean-up is best effort: when the root cannot be listed, nothing is removed and Init still
  // goes on.
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.isDir || !e.name.starts_with(".preflight-")) continue;
    // The error_code overload keeps remove_all from throwing on a file system error, so one
    // stubborn directory does not stop the removal of the rest.
    std::error_code ignored;
    std::filesystem::remove_all(stateRoot_ + "/" + e.name, ignored);
  }
}

const Source* Manager::source(std::string_view transport) const {
  return findSource(sources_, transport);
}

bool Manager::serverAdapterAvailable(std::string_view transport) const {
  // Without a table only openvpn counts as available. With one, a transport that is not in it is
  // unavailable, and the name has to match exactly.
  if (!serverAdapters_) return transport == "openvpn";
  auto it = serverAdapters_->find(std::string(transport));
  return it != serverAdapters_->end() && it->second;
}

std::string Manager::routePath(const Record& r) const { return routes_.statePath(r); }

std::string Manager::openVPNServerDir() const {
  return serverOpenVPNDir_.empty() ? "/etc/openvpn/server" : serverOpenVPNDir_;
}

Status Manager::applyServerFirewall(const Context& ctx, const ServerRecord* server,
                                    const Record* uplink) {
  // Success, not an error, so that lifecycles run the same way where the firewall is switched off.
  if (!firewall_.enabled()) return {};
  VELMOR_ASSIGN_OR_RETURN(std::vector<ServerRecord> servers, store_.records());
  VELMOR_ASSIGN_OR_RETURN(std::vector<Record> uplinks, uplinks_.records());
  // Changes these local lists only. The table can thus be built for a state that is not stored
  // yet, while the records on disk stay as they are.
  putInPlace(servers, uplinks, server, uplink);
  // Reads an uplink's route state from its file when the firewall asks for it; a failed read is
  // handed back as the error, not as an empty state.
  auto routeState = [this](const Record& r) -> Result<RouteState> {
    RouteState state;
    VELMOR_TRY(statefile::Read(routePath(r), state));
    return state;
  };
  return firewall_.apply(ctx, *runner_, servers, uplinks, routeState);
}

}  // namespace velmor::vpn
