// The inbound servers' lifecycle: creating a checked server, updating,
// enabling, disabling and deleting one, and bringing every server's unit to
// its recorded state. Each change is applied in a fixed order and verified
// by observing the server; the record is written last, so that it always
// describes a state that was reached, and a failed step undoes the earlier
// ones. A creation or deletion marks the server's secret directory until it
// is done, so that start-up after a crash can finish or undo it.
//
// It composes the servers' files (server_store.hpp, peer_server_files.hpp),
// their units (units.hpp) and what the router shows of them
// (server_units.hpp). What belongs to the whole manager comes in as hooks:
// making the state tree, the name check (names.hpp), the tools this machine
// has, an update's conflicts and port check against the other servers, the
// server firewall, and what is kept of a server elsewhere (its pending
// downloads and the client list kept from its last issue).
//
// Not thread-safe: the manager calls it under its mutex, which each of
// these operations needs for its whole run, waits and rollbacks included.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/timestamp.hpp"
#include "internal/vpn/names.hpp"
#include "internal/vpn/openvpn_server_files.hpp"
#include "internal/vpn/peer_server_files.hpp"
#include "internal/vpn/ppp_server_files.hpp"
#include "internal/vpn/record.hpp"
#include "internal/vpn/server.hpp"
#include "internal/vpn/server_store.hpp"
#include "internal/vpn/server_units.hpp"
#include "internal/vpn/units.hpp"

namespace velmor::vpn {

class ServerLifecycle {
 public:
  // The parts it drives; the manager owns them and outlives this.
  struct Parts {
    const ServerStore* store = nullptr;
    PeerServerFiles* peers = nullptr;
    const PPPServerFiles* ppp = nullptr;
    const OpenVPNServerFiles* openvpn = nullptr;
    // Draws the PPP servers' secrets.
    RandomSource random;
    const UnitControl* units = nullptr;
    const ServerUnits* servers = nullptr;
    std::function<base::SystemTime()> now;
    // The state tree's root; empty: nothing can be stored
    // ("VPN_STATE_UNAVAILABLE").
    std::string stateRoot;
  };
  struct Hooks {
    // Creates the state tree where it is missing.
    std::function<base::Status()> init;
    NameCheck nameAvailable;
    // Whether this machine has the tools that run the transport's servers.
    std::function<bool(std::string_view transport)> adapterAvailable;
    // An update's conflicts with the other servers and its port check.
    std::function<base::Status(const base::Context&, const ServerRecord& current,
                               const ServerPreview& wanted)>
        checkUpdate;
    // Applies the server firewall with `server` in place of its stored
    // record; null: the records as stored.
    std::function<base::Status(const base::Context&, const ServerRecord* server)> firewall;
    // A server is gone: what is kept of it elsewhere goes too.
    std::function<void(const std::string& transport, const std::string& name)> forget;
    // "VPN_L2TP_INSTANCE_CONFLICT" when another L2TP uplink or server than
    // the named server is enabled or running.
    std::function<base::Status(const base::Context&, const std::string& name)> l2tpConflict;
  };

  ServerLifecycle() = default;
  ServerLifecycle(Parts parts, Hooks hooks) : p_(std::move(parts)), h_(std::move(hooks)) {}

  // Stores a server whose input was checked (normalised, no conflict, its
  // port free), disabled; only what the check could not see (its files, the
  // router's interface names) is looked at again.
  [[nodiscard]] base::Result<MutationResult> Create(const base::Context& ctx,
                                                    const ServerPreview& checked);
  // Replaces the input of a stored server; a running one restarts once.
  // "VPN_SERVER_CLIENT_NETWORK_CONFLICT" when clients hold addresses of a
  // network it would change.
  [[nodiscard]] base::Result<MutationResult> Update(const base::Context& ctx,
                                                    std::string_view transport,
                                                    std::string_view name,
                                                    const ServerInput& input);
  // Enables or disables a server: firewall first, then its unit, verified
  // by observing it; a failure puts both back.
  [[nodiscard]] base::Result<MutationResult> Toggle(const base::Context& ctx,
                                                    std::string_view transport,
                                                    std::string_view name, bool enable,
                                                    bool pptpConfirmed);
  // Removes a disabled server with its files and secrets.
  [[nodiscard]] base::Result<MutationResult> Delete(const base::Context& ctx,
                                                    std::string_view transport,
                                                    std::string_view name);
  // "VPN_SERVER_ACTIVE" when the server is enabled, running or enabled at
  // boot; its record's errors otherwise.
  [[nodiscard]] base::Status RefuseActive(const base::Context& ctx, std::string_view transport,
                                          std::string_view name);
  // Brings every server to its recorded state, then applies the server
  // firewall; the first failure stops it.
  [[nodiscard]] base::Status ReconcileAll(const base::Context& ctx);

  // The transport's configuration from the record, its keys and clients.
  // OpenVPN, PPTP and L2TP servers are refused with
  // "VPN_SERVER_ADAPTER_UNAVAILABLE": their files are not written here.
  [[nodiscard]] base::Status writeProvider(const ServerRecord& record);

 private:
  Runtime waitRuntime(const base::Context& ctx, const ServerRecord& record) const;
  // Puts the unit back as `was` saw it, under its own deadline.
  [[nodiscard]] base::Status rollbackToggle(const Runtime& was, const ServerRecord& record) const;
  // The configuration, firewall and unit of the record as it was before an
  // update, each step under its own bound.
  [[nodiscard]] base::Status rollbackUpdate(const ServerRecord& old);

  Parts p_;
  Hooks h_;
};

}  // namespace velmor::vpn
