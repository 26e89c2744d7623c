// The gateway Service: the daemon's one long-lived object. It owns the VPN
// manager and the gateway's state, and knows nothing of HTTP: its public
// operations take and return records, and the control API (api.hpp) maps
// requests onto them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/awggateway/access_list.hpp"
#include "internal/awggateway/firewall.hpp"
#include "internal/awggateway/gateway_state.hpp"
#include "internal/awggateway/servers.hpp"
#include "internal/awggateway/system_uplinks.hpp"
#include "internal/awggateway/uplinks.hpp"
#include "internal/base/command_runner.hpp"
#include "internal/base/context.hpp"
#include "internal/base/envelope.hpp"
#include "internal/base/error.hpp"
#include "internal/base/paths.hpp"
#include "internal/base/timestamp.hpp"
#include "internal/vpn/manager.hpp"

namespace velmor::awggateway {

using base::Context;
using base::Result;
using base::Status;

// Everything the service takes from outside, given once at construction.
// productionOptions() gives the real machine's; tests give doubles and a
// Paths tree below a temporary root.
struct ServiceOptions {
  std::shared_ptr<base::CommandRunner> runner;  // shared with the VPN manager
  std::function<base::SystemTime()> now;
  std::function<Result<std::string>(std::size_t)> random;
  // The environment: "" for an unset variable.
  std::function<std::string(std::string_view)> env;
  base::Paths paths;
  vpn::SystemProbe probe;
  // One DNS exchange of the access-list resolver; empty: the network's
  // (policyresolver::exchangeDNS).
  policyresolver::ExchangeFunc dnsExchange;
};

// The real machine: programs started from the search path, the system
// clock, OpenSSL's random source, this process's environment and the
// standard paths with `stateDir`. The only place that reads the process
// environment.
ServiceOptions productionOptions(const std::string& stateDir);

// By server name: true when the server is active and starts at boot.
std::map<std::string, bool> enabledIn(const vpn::Manager::ServerList& list);

class Service {
 public:
  // Reads VELMOR_UPLINK_DEVICE and VELMOR_UPLINK_GATEWAY from the options'
  // environment; never fails and creates nothing.
  static std::unique_ptr<Service> New(ServiceOptions options);

  // Start-up reconciliation, run once before the control socket exists.
  [[nodiscard]] Status Init(const Context& ctx);

  // Serialises every control request, failover pass and access-list
  // refresh: the operations below require it held by their caller, from
  // before the operation until its result has been used.
  [[nodiscard]] std::unique_lock<std::mutex> exclusive() { return std::unique_lock(mu_); }

  // The web console applied a password recovery: switch the recovery
  // setting off again. "PASSWORD_RECOVERY_CLEAR_FAILED" on failure.
  [[nodiscard]] Status AcknowledgePasswordRecovery();

  // --- system uplinks ---------------------------------------------------
  // Previews (store false) or adds (store true) the system uplink named
  // `name` with surrounding white space removed. "VPN_INVALID_NAME",
  // "AWG_SYSTEM_UPLINK_EXISTS", or the state's load or write error.
  [[nodiscard]] Result<SystemUplinkCreated> SystemUplinkCreate(std::string_view name, bool store);
  // Removes the system uplink named exactly `name`.
  // "AWG_SYSTEM_UPLINK_NOT_FOUND", "AWG_SYSTEM_UPLINK_IN_USE" while a
  // server's current or preferred egress names it, or the state's error.
  [[nodiscard]] Status SystemUplinkDelete(std::string_view name);
  // An egress "@system:<name>" must name an existing system uplink:
  // "AWG_GATEWAY_EGRESS_INVALID" otherwise, or the state's load error. Any
  // other egress passes unchecked.
  [[nodiscard]] Status validateSystemEgress(std::string_view egress) const;
  // The record of an uplink's endpoint route through the configured uplink
  // device and next hop. "AWG_GATEWAY_UPLINK_ROUTE_UNAVAILABLE" without a
  // device or an IPv4 next hop, else the errors of endpointIPv4.
  [[nodiscard]] Result<UplinkRoute> makeUplinkRoute(std::string_view name, std::string_view transport,
                                                    std::string_view endpoint) const;

  // --- uplinks (service_uplinks.cpp) --------------------------------------
  // Each answers like its endpoint: the reply, or the error with the reply
  // status of the step that failed.
  // Preview (nothing changes) or create; transport "system" goes to the
  // system uplinks.
  [[nodiscard]] OpResult<base::json::Ordered> UplinkPreview(const Context& ctx, vpn::Input input, bool create);
  [[nodiscard]] OpResult<base::json::Ordered> UplinkPreviewOnly(const Context& ctx, vpn::Input input) {
    return UplinkPreview(ctx, std::move(input), false);
  }
  [[nodiscard]] OpResult<base::json::Ordered> UplinkCreate(const Context& ctx, vpn::Input input) {
    return UplinkPreview(ctx, std::move(input), true);
  }
  [[nodiscard]] OpResult<base::json::Ordered> UplinkDetails(const Context& ctx, UplinkRef ref);
  [[nodiscard]] OpResult<vpn::MutationResult> UplinkAdopt(const Context& ctx, UplinkConfirm req);
  [[nodiscard]] OpResult<vpn::MutationResult> UplinkUpdate(const Context& ctx, vpn::Input input);
  [[nodiscard]] OpResult<vpn::MutationResult> UplinkSetEnabled(const Context& ctx, UplinkToggle req);
  [[nodiscard]] OpResult<base::json::Ordered> UplinkDelete(const Context& ctx, UplinkConfirm req);

  // --- servers and clients (service_servers.cpp, service_clients.cpp) ------
  [[nodiscard]] OpResult<base::json::Ordered> ServerPorts(const Context& ctx, Unread);
  [[nodiscard]] OpResult<base::json::Ordered> ServerPreviewOp(const Context& ctx, GatewayServerInput input);
  [[nodiscard]] OpResult<vpn::MutationResult> ServerCreate(const Context& ctx, GatewayServerInput input);
  [[nodiscard]] OpResult<vpn::MutationResult> ServerUpdate(const Context& ctx, GatewayServerInput input);
  [[nodiscard]] OpResult<base::json::Ordered> ServerConfigurationOp(const Context& ctx, ServerNameRef ref);
  [[nodiscard]] OpResult<vpn::MutationResult> ServerToggle(const Context& ctx, ServerToggleRequest req);
  [[nodiscard]] OpResult<vpn::MutationResult> ServerDelete(const Context& ctx, ServerDeleteRequest req);
  [[nodiscard]] OpResult<vpn::ServerClientList> ClientList(const Context& ctx, ServerNameRef ref);
  [[nodiscard]] OpResult<vpn::ClientIssueResult> ClientCreate(const Context& ctx, ClientRef ref);
  [[nodiscard]] OpResult<vpn::ClientIssueResult> ClientPrepareExport(const Context& ctx, ClientRef ref);
  [[nodiscard]] OpResult<base::json::Ordered> ClientExport(const Context& ctx, TokenRequest req);
  [[nodiscard]] OpResult<vpn::MutationResult> ClientRevoke(const Context& ctx, ClientRevokeRequest req);

  // --- routing and firewall of all servers (service_routing.cpp) ----------
  // Reapplies every managed uplink and server, repairs the servers'
  // routing and rebuilds the gateway firewall; logs its completion.
  [[nodiscard]] Status Reload(const Context& ctx);
  [[nodiscard]] OpResult<base::OkReply> ReloadOp(const Context& ctx, Unread);
  // By server name: true when the server is active and starts at boot.
  [[nodiscard]] Result<std::map<std::string, bool>> enabledServers(const Context& ctx);
  // Every server's routing from the state file and the manager's view,
  // then the gateway firewall. Success clears routingStale().
  [[nodiscard]] Status reconcileRoutes(const Context& ctx);
  // Whether a completed change left routing or firewall pieces that the
  // next failover pass must remove.
  bool routingStale() const { return routingStale_; }
  // The gateway firewall for these routes and enabled servers.
  [[nodiscard]] Status reconcileFirewall(const Context& ctx, const std::map<std::string, ServerRoute>& routes,
                                         const std::map<std::string, bool>& enabled);

  // --- access lists (service_access.cpp) -----------------------------------
  // "access-lists.json" read and every list compiled; a missing file is no
  // lists. "ACL_STATE_INVALID" for an unreadable or untrusted file,
  // "ACL_SERVER_INVALID" for a list under a name no server can have, a
  // list's own error (server lists as "<server>:<error>").
  [[nodiscard]] Result<AccessLists> loadAccessLists() const;
  // Stores `next` and re-applies the firewall when the access rules it
  // renders differ from those of `previous`. When applying fails,
  // `previous` is stored and applied again and the failure returned, or
  // "ACL_ROLLBACK_FAILED" when that fails too.
  [[nodiscard]] Status commitAccessLists(const Context& ctx, const AccessLists& next, const AccessLists& previous);
  // The resolver the access lists use: the options' exchange and clock.
  policyresolver::Resolver accessResolver() const;
  [[nodiscard]] OpResult<AccessLists> AccessListsGet(const Context& ctx, Unread);
  // Replaces one list, resolves every blocked name once and applies the
  // result, or changes nothing.
  [[nodiscard]] OpResult<AccessLists> AccessListsSave(const Context& ctx, AccessListSave request);
  // Every 15 seconds until `ctx` ends, one refresh pass; the DNS work runs
  // without the mutex.
  void RunAccessLists(const Context& ctx);
  // One pass of that loop: resolves the due names and commits the result
  // unless the lists were saved meanwhile. Takes the mutex itself.
  void accessListsPass(const Context& ctx);

  // The gateway at a glance: uplinks with their health, servers,
  // interfaces, server routes and system uplinks (Unavailable on failure).
  [[nodiscard]] OpResult<base::json::Ordered> GatewayStatus(const Context& ctx, Unread);

  // --- failover (failover.cpp) -----------------------------------------------
  // Every 10 seconds until `ctx` ends, one failover pass under the mutex,
  // limited to 8 seconds; a failed pass is logged and the next one retries.
  void RunFailover(const Context& ctx);
  // One pass: counts each candidate uplink's failed checks, moves enabled
  // servers whose uplink failed (or whose preferred uplink is ready again),
  // repairs the routing of the others, and rebuilds the firewall when a
  // server moved or one uses a system egress. Routing left stale by a
  // disable is rebuilt first. A move that fails is undone and its error
  // returned.
  [[nodiscard]] Status reconcileFailover(const Context& ctx);
  const std::map<std::string, int>& failCounts() const { return failCounts_; }

  // --- the state file -----------------------------------------------------
  // gateway.json as it is now (see loadStateFile); loaded afresh by every
  // operation, never cached.
  [[nodiscard]] Result<DiskState> loadState() const;
  // Replaces gateway.json with `state` atomically; the trusted-file
  // layer's errors come back unchanged.
  [[nodiscard]] Status writeState(const DiskState& state);

  const std::string& stateDir() const { return options_.paths.stateDir; }
  const std::string& statePath() const { return statePath_; }
  const std::string& uplinkDevice() const { return uplinkDevice_; }
  const std::string& uplinkGateway() const { return uplinkGateway_; }
  vpn::Manager& vpn() { return *vpn_; }

 private:
  struct PreparedServer {
    GatewayServerInput input;
    vpn::CheckedServer checked;
  };
  // The router's interfaces, the egress and the gateway's own checks of a
  // server input, shared by preview, create and update.
  [[nodiscard]] OpResult<GatewayServerInput> checkServerInput(const Context& ctx, GatewayServerInput input);
  // checkServerInput, the edit identity and the manager's preview.
  [[nodiscard]] OpResult<PreparedServer> prepareServer(const Context& ctx, GatewayServerInput input);
  // A server change that spans the manager's files and gateway.json is
  // marked while it runs (service_pending.cpp): start-up finishes or undoes
  // one that a crash cut short, and touches no server without a mark.
  // The mark goes when its guard does, however the change ends.
  class PendingMark {
   public:
    PendingMark(Service& s, std::string name) : s_(&s), name_(std::move(name)) {}
    PendingMark(PendingMark&& o) noexcept : s_(std::exchange(o.s_, nullptr)), name_(std::move(o.name_)) {}
    PendingMark(const PendingMark&) = delete;
    PendingMark& operator=(const PendingMark&) = delete;
    PendingMark& operator=(PendingMark&&) = delete;
    ~PendingMark() {
      if (s_) s_->clearPending(name_);
    }

   private:
    Service* s_;
    std::string name_;
  };
  [[nodiscard]] Result<PendingMark> markPending(const PendingServerChange& change);
  void clearPending(const std::string& name);
  void finishPendingServerChanges(const Context& ctx);

  explicit Service(ServiceOptions options) : options_(std::move(options)) {}

  std::mutex mu_;
  ServiceOptions options_;
  std::string statePath_;
  std::unique_ptr<vpn::Manager> vpn_;
  std::string uplinkDevice_;
  std::string uplinkGateway_;
  // Servers whose gateway block must exist: those `enabled` marks and those
  // the manager's records say are enabled.
  [[nodiscard]] Result<std::map<std::string, bool>> confinedServers(const std::map<std::string, bool>& enabled);
  // The gateway table for these routes, confined servers and access
  // pieces: the system egresses' local networks filled in, then loaded.
  [[nodiscard]] Status applyFirewall(const Context& ctx, const std::map<std::string, ServerRoute>& routes,
                                     const std::map<std::string, bool>& confined, const AccessRules& access);
  // The access pieces of the firewall for these lists.
  [[nodiscard]] Result<AccessRules> accessRules(const AccessLists& lists, const std::map<std::string, ServerRoute>& routes,
                                                const std::map<std::string, bool>& confined) const;

  std::string accessPath_;
  // Consecutive failed readiness checks per uplink; in memory only.
  std::map<std::string, int> failCounts_;
  // A disable stood but removing its routing or firewall block failed; in
  // memory only, as start-up rebuilds everything anyway.
  bool routingStale_ = false;
};

}  // namespace velmor::awggateway
