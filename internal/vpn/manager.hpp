// The VPN Manager: the facade through which the daemon drives every tunnel.
// It knows which transports this machine can run, where each keeps its
// configuration files and which systemd unit template starts a tunnel, and
// it owns the private state tree under <state-dir>/vpn. Its operations
// compose the parts that each own one concern: the records
// (uplink_store.hpp, server_store.hpp), the observation of the router
// (observe.hpp), one unit's systemctl commands (units.hpp), the uplink
// routes (routes.hpp), the server firewall table
// (server_firewall.hpp), the peer servers' files (peer_server_files.hpp),
// the servers' units and runtime (server_units.hpp), the pending downloads
// (client_exports.hpp) and the lifecycles of uplinks (uplink_lifecycle.hpp)
// and servers (server_lifecycle.hpp).
//
// Every public operation takes the manager's mutex for its whole run
// (external commands included); the helpers assume the caller holds it.
// The gateway Service mutex, when needed, is always taken before this one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/command_runner.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/fs.hpp"
#include "internal/base/paths.hpp"
#include "internal/base/timestamp.hpp"
#include "internal/vpn/client_exports.hpp"
#include "internal/vpn/input.hpp"
#include "internal/vpn/observe.hpp"
#include "internal/vpn/peer_server_files.hpp"
#include "internal/vpn/record.hpp"
#include "internal/vpn/routes.hpp"
#include "internal/vpn/server.hpp"
#include "internal/vpn/server_firewall.hpp"
#include "internal/vpn/server_lifecycle.hpp"
#include "internal/vpn/server_store.hpp"
#include "internal/vpn/server_units.hpp"
#include "internal/vpn/source.hpp"
#include "internal/vpn/units.hpp"
#include "internal/vpn/uplink_lifecycle.hpp"
#include "internal/vpn/uplink_store.hpp"

namespace velmor::vpn {

using base::Context;
using base::Result;
using base::Status;

// What construction looks at on the machine; tests replace it.
struct SystemProbe {
  std::function<bool(const std::string&)> regularFile;  // after following links
  std::function<bool(const std::string&)> onPath;       // an executable found on PATH
  std::function<std::string(const char*)> env;
  std::function<unsigned()> effectiveUid;
};
// The real machine, with `env` as its environment (PATH included).
SystemProbe systemProbe(std::function<std::string(std::string_view)> env);

inline constexpr const char* kClientProvider = "/usr/local/libexec/velmor-vpn-client-provider";

// Everything the manager takes from outside, given once at construction.
struct ManagerOptions {
  std::shared_ptr<base::CommandRunner> runner;
  std::function<base::SystemTime()> now;
  // Keys, pre-shared keys and export tokens come from here.
  std::function<Result<std::string>(std::size_t)> random;
  // Paths of the router; an empty stateDir means no state tree (and no
  // PPTP or L2TP row).
  base::Paths paths;
  SystemProbe probe;
  // Endpoint host names; the system's resolver when empty.
  Resolver resolve = {};
};

// One row of the tunnel inventory.
struct Tunnel {
  std::string name;
  std::string transport;
  bool active = false;
  bool autostart = false;
  std::vector<std::string> addresses;
  std::string endpoint;
  std::vector<std::string> allowedIPs;
  std::string latestHandshakeAt;
  std::optional<std::int64_t> handshakeAgeSeconds;
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
  bool managed = false;
  bool canEnable = false;
  std::string enableBlocker;
  bool routeAllTraffic = false;
  std::string lastError;
  std::string lastErrorAt;

  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::OmitEmpty;
    return std::tuple{field("name", &Tunnel::name),
                      field("transport", &Tunnel::transport),
                      field("active", &Tunnel::active),
                      field("autostart", &Tunnel::autostart),
                      field("addresses", &Tunnel::addresses),
                      field("endpoint", &Tunnel::endpoint, OmitEmpty),
                      field("allowed_ips", &Tunnel::allowedIPs),
                      field("latest_handshake_at", &Tunnel::latestHandshakeAt, OmitEmpty),
                      field("handshake_age_seconds", &Tunnel::handshakeAgeSeconds, OmitEmpty),
                      field("rx_bytes", &Tunnel::rxBytes),
                      field("tx_bytes", &Tunnel::txBytes),
                      field("managed", &Tunnel::managed),
                      field("can_enable", &Tunnel::canEnable),
                      field("enable_blocker", &Tunnel::enableBlocker, OmitEmpty),
                      field("route_all_traffic", &Tunnel::routeAllTraffic),
                      field("last_error", &Tunnel::lastError, OmitEmpty),
                      field("last_error_at", &Tunnel::lastErrorAt, OmitEmpty)};
  }
};

// The inventory and when it was collected.
struct Inventory {
  std::vector<Tunnel> tunnels;
  std::string collectedAt;
};

// A managed uplink's preview with its live state.
struct Details {
  Preview preview;
  bool active = false;
  bool autostart = false;
  std::string lastError;
  std::string lastErrorAt;
};

// A client made by the issuer of its transport, before it is stored.
struct IssuedClient;

// A server input as the manager checked it: normalised, no conflict with
// another server, its port free, with its preview. A create applies it
// without checking it again; only the manager makes one.
class CheckedServer {
 public:
  const ServerPreview& preview() const { return preview_; }

 private:
  friend class Manager;
  explicit CheckedServer(ServerPreview preview) : preview_(std::move(preview)) {}
  ServerPreview preview_;
};

class Manager {
 public:
  // Builds the transport source table and server adapter availability from
  // what `options.probe` finds; never fails and creates nothing on disk.
  static std::unique_ptr<Manager> NewLinux(ManagerOptions options);

  // Stores the preferred next hop and device of uplink endpoint routes.
  void SetEndpointRoutePreference(std::string_view gateway, std::string_view device);

  // Creates and checks the state tree; does nothing without a state root.
  [[nodiscard]] Status Init();

  const std::vector<Source>& sources() const { return sources_; }
  // The row of a transport (compared after trimming and lower-casing).
  const Source* source(std::string_view transport) const;
  bool serverAdapterAvailable(std::string_view transport) const;
  bool serverFirewallEnabled() const { return firewall_.enabled(); }
  bool serverPortInventory() const { return serverPortInventory_; }
  const std::string& stateRoot() const { return stateRoot_; }
  const std::string& endpointRouteGateway() const { return routes_.preferredGateway(); }
  const std::string& endpointRouteDevice() const { return routes_.preferredDevice(); }

  // The uplinks' records (uplink_store.hpp), where an uplink's routes are
  // kept, and the OpenVPN servers' provider directory.
  const UplinkStore& uplinkStore() const { return uplinks_; }
  std::string routePath(const Record& record) const;
  std::string openVPNServerDir() const;

  // The `systemctl` commands on one tunnel's unit (units.hpp).
  const UnitControl& units() const { return units_; }

  // --- inventory (inventory.cpp) ---------------------------------------
  // Every tunnel of every transport this machine runs, managed or not,
  // sorted by transport and name. Takes mu_.
  [[nodiscard]] Result<Inventory> Tunnels(const Context& ctx);
  // The tunnels, the servers when asked for, and the router's links, from
  // one observation: what the status and a server's checks see. Takes mu_.
  struct RouterView;
  [[nodiscard]] Result<RouterView> View(const Context& ctx, bool withServers = true);
  // A provider file found in a transport's directory: a tunnel the
  // inventory lists.
  struct TunnelFile {
    const Source* source;
    std::string name;
    std::string path;
  };
  // Decodes an input without storing anything; an edit of a stored uplink
  // ("current_name"/"current_transport" set) takes mu_.
  [[nodiscard]] Result<Preview> PreviewInput(const Input& input);
  [[nodiscard]] Result<Details> GetDetails(const Context& ctx, std::string_view transport, std::string_view name);
  // The stored configuration text, secrets included. Takes mu_.
  [[nodiscard]] Result<std::string> Configuration(std::string_view transport, std::string_view name);

  // --- uplink lifecycle (uplink_lifecycle.hpp) ----------------------------
  // Each takes mu_ for its whole run, waits and rollbacks included.
  // Stores a new uplink, disabled.
  [[nodiscard]] Result<MutationResult> Create(const Context& ctx, const Input& input);
  // Takes over a tunnel found on the router by writing a record for it.
  [[nodiscard]] Result<MutationResult> AdoptExisting(const Context& ctx, std::string_view transport,
                                                     std::string_view name);
  // Forgets an uplink's record and routes; its file and unit stay.
  [[nodiscard]] Status ReleaseAdoption(const Context& ctx, std::string_view transport, std::string_view name);
  // Replaces the configuration, in place and with one restart when running.
  [[nodiscard]] Result<MutationResult> Update(const Context& ctx, std::string_view transport, std::string_view name,
                                              const Input& input);
  // Removes a disabled uplink with its files.
  [[nodiscard]] Result<MutationResult> Delete(const Context& ctx, std::string_view transport, std::string_view name);
  // Enables or disables an uplink; no routeAll keeps the stored setting.
  [[nodiscard]] Result<MutationResult> Toggle(const Context& ctx, std::string_view transport, std::string_view name,
                                              bool enable, std::optional<bool> routeAll = std::nullopt);
  // Brings every stored uplink to its recorded state.
  [[nodiscard]] Status Reconcile(const Context& ctx);

  // --- servers: model and files (server.cpp, server_store.hpp) ---------
  const ServerStore& serverStore() const { return store_; }
  // Each server's unit and provider file, and whether it runs
  // (server_units.hpp).
  const ServerUnits& serverUnits() const { return serverUnits_; }
  // Validation, conflicts and the port check, changing nothing. Takes mu_.
  [[nodiscard]] Result<CheckedServer> ServerPreview(const Context& ctx, std::string_view currentTransport,
                                                    std::string_view currentName, const ServerInput& input);
  // The stored provider configuration text, private key included. Takes mu_.
  [[nodiscard]] Result<std::string> ServerConfiguration(std::string_view transport, std::string_view name);
  [[nodiscard]] Status validateServerConflicts(const ServerRecord* current, const vpn::ServerPreview& candidate) const;
  // The configuration of a peer server (server_lifecycle.hpp); the caller
  // holds mu_ or, in tests, is alone.
  [[nodiscard]] Status writeServerProvider(const ServerRecord& record) { return serverLife_.writeProvider(record); }

  // --- servers: keys and configuration (peer_server_files.hpp) ---------
  // The peer servers' keys and configuration paths; writing them is the
  // manager's own, under mu_.
  const PeerServerFiles& peerServers() const { return peers_; }
  const PPPServerFiles& pppServers() const { return ppp_; }
  const OpenVPNServerFiles& openVPNServers() const { return openvpn_; }

  // --- servers: runtime and listing (server_runtime.cpp) ----------------
  struct ServerList {
    std::vector<Server> servers;
    std::string collectedAt;
  };
  // Every server with its observed state, sorted by name. Takes mu_.
  [[nodiscard]] Result<ServerList> Servers(const Context& ctx);
  [[nodiscard]] Result<Server> ServerDetails(const Context& ctx, std::string_view transport, std::string_view name);
  [[nodiscard]] Result<std::vector<ServerPortUse>> ServerPortUses(const Context& ctx);
  // Every server's client network, in the order of the server list; from
  // the records alone. Takes mu_.
  [[nodiscard]] Result<std::vector<std::string>> ServerClientNetworks();
  // The names of the servers whose record says enabled. Takes mu_.
  [[nodiscard]] Result<std::set<std::string>> EnabledServerNames();
  [[nodiscard]] Status serverPortAvailable(const Context& ctx, const ServerRecord* current,
                                           const vpn::ServerPreview& candidate);

  // --- servers: lifecycle (server_lifecycle.hpp) -------------------------
  // Each takes mu_ for its whole run, waits and rollbacks included.
  // Stores a checked new server, disabled; only what the check could not
  // see (its files, the router's interface names) is looked at again.
  [[nodiscard]] Result<MutationResult> CreateServer(const Context& ctx, const CheckedServer& plan);
  // Checks the input and creates the server, for callers without a check
  // of their own.
  [[nodiscard]] Result<MutationResult> CreateServer(const Context& ctx, const ServerInput& input);
  [[nodiscard]] Result<MutationResult> UpdateServer(const Context& ctx, std::string_view transport,
                                                    std::string_view name, const ServerInput& input);
  [[nodiscard]] Result<MutationResult> ToggleServer(const Context& ctx, std::string_view transport,
                                                    std::string_view name, bool enable, bool pptpConfirmed);
  [[nodiscard]] Result<MutationResult> DeleteServer(const Context& ctx, std::string_view transport,
                                                    std::string_view name);
  // Removes the secret directory (and the provider file it wrote) of a
  // server whose record is missing: a creation or deletion cut short by a
  // crash. Run at start-up only; takes mu_. (server_cleanup.cpp)
  void removeUnfinishedServers();
  // "VPN_SERVER_ACTIVE" when the server is enabled, running or enabled at
  // boot; its record's errors otherwise. Takes mu_.
  [[nodiscard]] Status RefuseActiveServer(const Context& ctx, std::string_view transport, std::string_view name);

  // --- servers: clients and exports (server_clients.cpp) -----------------
  [[nodiscard]] Result<ServerClientList> ServerClients(std::string_view transport, std::string_view name);
  [[nodiscard]] Result<ClientIssueResult> IssueServerClient(std::string_view transport, std::string_view name,
                                                            std::string_view client, std::string_view owner);
  [[nodiscard]] Result<ClientIssueResult> PrepareServerClientExport(std::string_view transport,
                                                                    std::string_view name,
                                                                    std::string_view client,
                                                                    std::string_view owner);
  // The profile text; the token is used up whatever the outcome.
  [[nodiscard]] Result<std::string> ExportServerClient(std::string_view token, std::string_view owner);
  [[nodiscard]] Result<MutationResult> RevokeServerClient(const Context& ctx, std::string_view transport,
                                                          std::string_view name, std::string_view client);

  // --- servers: firewall (server_firewall.hpp) --------------------------
  // Replaces the table inet velmor_vpn from the stored records, with
  // `server` and `uplink` in place of their stored versions; a no-op
  // unless the server firewall is enabled.
  [[nodiscard]] Status applyServerFirewall(const Context& ctx, const ServerRecord* server, const Record* uplink);
  enum class L2TPSide { Client, Server };
  // "VPN_L2TP_INSTANCE_CONFLICT" when another L2TP uplink or server than
  // the one being enabled (on `side`, named `name`) is enabled or running.
  [[nodiscard]] Status validateL2TPRuntimeConflict(const Context& ctx, L2TPSide side, std::string_view name) const;

  // --- endpoint and default routes (routes.hpp) ---------------------------
  UplinkRoutes& routes() { return routes_; }
  // Prepares and activates the routes of every enabled uplink. Takes mu_.
  [[nodiscard]] Status ReconcileRoutes(const Context& ctx);

  base::CommandRunner& runner() { return *runner_; }
  base::SystemTime now() const { return now_(); }
  Result<std::string> random(std::size_t n) const { return random_(n); }


 private:
  Manager() = default;

  // --- the operations' own steps; the caller holds mu_ -----------------
  std::string routesDir() const { return stateRoot_ + "/routes"; }
  const std::string& serverRunDir() const { return serverRunDir_; }
  // Whether `name` may become a new uplink or server of `transport`: not
  // the name of an uplink or server of any transport, of a provider file of
  // another tunnel, or of a network interface of the router
  // ("VPN_TUNNEL_EXISTS", for servers "VPN_SERVER_EXISTS"). An adopted tunnel's own file and interface do
  // not count. A failed interface listing is "VPN_LIFECYCLE_FAILED" (for
  // servers "VPN_SERVER_LIFECYCLE_FAILED"). Caller holds mu_.
  [[nodiscard]] Status nameAvailable(const Context& ctx, const std::string& name, std::string_view transport,
                                     NewName kind) const;
  [[nodiscard]] Result<std::vector<TunnelFile>> tunnelFiles() const;
  ObservationRequest tunnelObservation(const std::vector<TunnelFile>& files) const;
  [[nodiscard]] Result<Inventory> inventory(const std::vector<TunnelFile>& files, const Observation& seen) const;
  [[nodiscard]] Result<Tunnel> readDecodedTunnel(const std::string& name, const std::string& path,
                                                 const Source& source, const Observation& seen) const;
  [[nodiscard]] Result<Tunnel> readTunnel(const std::string& name, const std::string& path, const Source& source,
                                          const Observation& seen) const;
  // The rows of `records` as `seen` shows them.
  [[nodiscard]] Result<ServerList> serverList(const std::vector<ServerRecord>& records, const Observation& seen) const;
  // Removes the profile and pre-shared key files of clients that the
  // server's client list does not have. The caller holds mu_.
  void removeStrayClientFiles(const std::string& transport, const std::string& name);
  // Takes the clients whose certificates revocations.json holds off an
  // OpenVPN server's list (a revoke cut short). The caller holds mu_.
  void finishRevocations(const std::string& name);
  // Removes one marked server without a record: its secret directory, the
  // provider file it wrote, and the mark. The caller holds mu_.
  void removeUnfinishedServer(const std::string& transport, const std::string& name);
  // Removes the scratch directories of checks that were cut short.
  void removeStalePreflights();
  // The lifecycles on this manager's parts, with its name check, server
  // firewall and memories as their hooks.
  UplinkLifecycle uplinkLifecycle();
  ServerLifecycle serverLifecycle();

  // Serialises every public operation.
  std::mutex mu_;

  std::vector<Source> sources_;
  std::shared_ptr<base::CommandRunner> runner_;
  std::function<base::SystemTime()> now_;
  std::function<Result<std::string>(std::size_t)> random_;
  std::string stateRoot_;
  std::string serverOpenVPNDir_;
  std::string serverRunDir_;
  std::optional<std::map<std::string, bool>> serverAdapters_;
  ServerFirewall firewall_;
  bool serverPortInventory_ = false;
  UplinkRoutes routes_;
  ServerStore store_;
  UplinkStore uplinks_;
  UnitControl units_;
  UplinkLifecycle uplinkLife_;
  ServerUnits serverUnits_;
  ServerLifecycle serverLife_;
  ClientExports exports_;
  PeerServerFiles peers_;
  PPPServerFiles ppp_;
  OpenVPNServerFiles openvpn_;
  // The client list and configuration of the server that was last issued
  // a client, as written: issuing several in a row to a server of
  // thousands then neither reads nor decodes them again. One server only,
  // so that memory stays flat; used only while the files still carry the
  // versions written.
  struct IssuedList {
    std::string path;
    base::FileStamp stamp;
    std::string text;
    std::vector<ServerClientRecord> clients;
    std::string configPath;
    std::string config;
    base::FileStamp configStamp;
  };
  std::optional<IssuedList> lastIssued_;
  // The last server's list when its file is still that version, or the
  // stored list read and decoded.
  [[nodiscard]] Result<IssuedList> issuedList(const ServerRecord& record);
  // Writes an issued client's profile and the list with it, adds it to
  // the configuration and restarts a running server; on failure takes all
  // of it back, key file included. On success `list` is the list written.
  [[nodiscard]] Status storeIssuedClient(const ServerRecord& server, const IssuedClient& issued, IssuedList& list);
  void removeClientFiles(const ServerRecord& server, std::string_view client);
  // What a revoke changed, and putting it back under its own deadline:
  // "VPN_ROLLBACK_FAILED" when any of it fails.
  struct RevokeUndo;
  [[nodiscard]] Status undoRevoke(const RevokeUndo& undo);

};

// The status's view: every tunnel and every server, and the router's links
// with their addresses as `ip -j address show` printed them.
struct Manager::RouterView {
  Inventory tunnels;
  ServerList servers;  // empty unless asked for
  // `ip -j address show` as it answered; nullopt when it did not.
  std::optional<std::string> addresses;
};

}  // namespace velmor::vpn
