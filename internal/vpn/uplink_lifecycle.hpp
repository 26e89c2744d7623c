// The uplinks' lifecycle: creating, taking over, releasing, updating,
// deleting, enabling and disabling one uplink, and bringing every stored
// uplink to its recorded state. Each operation drives the router in a fixed
// order and undoes its own steps when a later one fails; the record is
// written last, so that it always describes a state that was reached.
//
// It composes the uplinks' records (uplink_store.hpp), their units
// (units.hpp) and their routes (routes.hpp). What belongs to the whole
// manager comes in as hooks: making the state tree, whether a name is free
// among every tunnel, server and interface of the router (names.hpp), and
// the server firewall, which admits an enabled uplink's traffic.
//
// Not thread-safe: the manager calls it under its mutex, which each of
// these operations needs for its whole run, waits and rollbacks included.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/command_runner.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/timestamp.hpp"
#include "internal/vpn/input.hpp"
#include "internal/vpn/names.hpp"
#include "internal/vpn/observe.hpp"
#include "internal/vpn/record.hpp"
#include "internal/vpn/routes.hpp"
#include "internal/vpn/server_store.hpp"
#include "internal/vpn/source.hpp"
#include "internal/vpn/units.hpp"
#include "internal/vpn/uplink_store.hpp"

namespace velmor::vpn {

// An edit of a stored uplink made whole: the stored credentials when the
// input gives none, the stored text for method "current", the stored
// secrets where the text has masks.
[[nodiscard]] base::Result<Input> completeEdit(const Record& old, Input input);

class UplinkLifecycle {
 public:
  // The parts it drives; the manager owns them and outlives this.
  struct Parts {
    const std::vector<Source>* sources = nullptr;
    const UplinkStore* store = nullptr;
    // A server's provider file shares its directory with the uplinks'; it
    // is never a tunnel to take over.
    const ServerStore* servers = nullptr;
    const UnitControl* units = nullptr;
    UplinkRoutes* routes = nullptr;
    // Runs the transport's own check of a configuration and reads the
    // address of a tunnel whose unit is active before it is.
    std::shared_ptr<base::CommandRunner> runner;
    std::function<base::SystemTime()> now;
    // The state tree's root; the checks' scratch directories go there.
    // Empty: nothing can be stored ("VPN_STATE_UNAVAILABLE").
    std::string stateRoot;
  };
  struct Hooks {
    // Creates the state tree where it is missing.
    std::function<base::Status()> init;
    NameCheck nameAvailable;
    // Applies the server firewall with `uplink` in place of its stored
    // record.
    std::function<base::Status(const base::Context&, const Record& uplink)> serverFirewall;
    // "VPN_L2TP_INSTANCE_CONFLICT" when another L2TP uplink or server than
    // the named uplink is enabled or running.
    std::function<base::Status(const base::Context&, const std::string& name)> l2tpConflict;
  };

  UplinkLifecycle() = default;
  UplinkLifecycle(Parts parts, Hooks hooks) : p_(std::move(parts)), h_(std::move(hooks)) {}

  // Stores a new uplink, disabled, after the transport's check of its
  // configuration.
  [[nodiscard]] base::Result<MutationResult> Create(const base::Context& ctx, const Input& input);
  // Takes over a tunnel found on the router by writing a record for it;
  // its unit stays as it is.
  [[nodiscard]] base::Result<MutationResult> AdoptExisting(const base::Context& ctx,
                                                           std::string_view transport,
                                                           std::string_view name);
  // Forgets an uplink's record and routes; its file and unit stay.
  [[nodiscard]] base::Status ReleaseAdoption(const base::Context& ctx, std::string_view transport,
                                             std::string_view name);
  // Replaces the configuration, in place and with one restart when running;
  // a failed restart puts the old one back.
  [[nodiscard]] base::Result<MutationResult> Update(const base::Context& ctx,
                                                    std::string_view transport,
                                                    std::string_view name, const Input& input);
  // Removes a disabled uplink with its files: "VPN_TUNNEL_ACTIVE" while
  // it is enabled, running or enabled at boot.
  [[nodiscard]] base::Result<MutationResult> Delete(const base::Context& ctx,
                                                    std::string_view transport,
                                                    std::string_view name);
  // Enables or disables an uplink; no routeAll keeps the stored setting.
  // A failure puts unit, routes, provider file and server firewall back.
  [[nodiscard]] base::Result<MutationResult> Toggle(const base::Context& ctx,
                                                    std::string_view transport,
                                                    std::string_view name, bool enable,
                                                    std::optional<bool> routeAll = std::nullopt);
  // Brings every stored uplink to its recorded state, in the records'
  // order; the first failure stops it.
  [[nodiscard]] base::Status ReconcileAll(const base::Context& ctx);

  // Writes the record's provider file (nothing without a source row); an
  // OpenVPN uplink's in the form its unit starts, with its credential file.
  [[nodiscard]] base::Status writeProvider(const Record& record) const;
  // Writes an OpenVPN uplink's credential file and returns its path, or
  // nothing and an empty path when the uplink has no credentials.
  [[nodiscard]] base::Result<std::string> writeOpenVPNAuth(const Record& record) const;
  // The provider file's text as writeProvider writes it, and whether the
  // files on disk (the OpenVPN credential file too) are those.
  std::string providerText(const Record& record) const;
  bool providerMatches(const Record& record, const Source& source) const;
  // Whether the record's unit is active and enabled at boot; an OpenVPN or
  // PPP unit counts as active once its interface has a routable address.
  Runtime runtime(const base::Context& ctx, const Record& record) const;

 private:
  const Source* source(std::string_view transport) const {
    return findSource(*p_.sources, transport);
  }
  // The transport's own check of a configuration, in a private scratch
  // directory: "VPN_CONFIG_PREFLIGHT_FAILED" when the tool refuses it.
  [[nodiscard]] base::Status preflight(const base::Context& ctx, const std::string& name,
                                       const std::string& text, const Source& source,
                                       const Manual& manual);
  // The record with its configuration decoded and normalised again:
  // "VPN_STATE_INVALID" when it no longer decodes.
  [[nodiscard]] base::Result<Record> normalizeManagedRecord(const Record& record) const;
  // Waits until the unit is active and enabled (only the transports whose
  // start takes a while are waited for).
  Runtime waitTunnelRuntime(const base::Context& ctx, const Record& record);
  void rememberFailure(const std::string& code, Record record);
  // The new record of an update: identity checked, credentials and masked
  // secrets taken from the stored one where the input leaves them out.
  [[nodiscard]] base::Result<Record> updatedRecord(const Record& old, const Input& input);
  // Puts the old configuration back after a failed update of a running
  // uplink, under its own deadline.
  [[nodiscard]] base::Status rollbackUpdate(const Record& old, const Record& fresh);
  // After a start or restart: active and enabled, waited for where starts
  // take a while.
  bool readyAfterStart(const base::Context& ctx, const Record& record);
  // Puts unit, routes, provider file and firewall back as they were before
  // a toggle, under its own deadline: "VPN_ROLLBACK_FAILED" on any failure.
  [[nodiscard]] base::Status rollbackToggle(const Runtime& was, const Record& fresh,
                                            const Record& old);
  // Re-applies the routes of a running uplink after their removal failed
  // half-way: "VPN_ROLLBACK_FAILED" when that fails too.
  [[nodiscard]] base::Status reapplyRoutes(const Record& record);
  // One record's part of ReconcileAll.
  [[nodiscard]] base::Status reconcileUplink(const base::Context& ctx, const Record& stored);
  // An enabled uplink's part: routes, firewall, a started (or, when the
  // provider file on disk was another, restarted) unit and active routes.
  [[nodiscard]] base::Status reconcileEnabled(const base::Context& ctx, const Record& r,
                                              const Runtime& rt, bool providerDiffered);
  // The steps of a toggle before its unit changes: enabling prepares the
  // routes and admits the uplink in the server firewall, disabling removes
  // its routes; a route-all switch of a running uplink drops its old routes.
  [[nodiscard]] base::Status toggleRoutes(const base::Context& ctx, bool enable, const Runtime& was,
                                          const Record& old, const Record& fresh);
  // Starts or stops the unit and activates the routes of an enabled one:
  // the runtime reached, or the failure after the toggle was rolled back.
  [[nodiscard]] base::Result<Runtime> toggleUnit(const base::Context& ctx, base::SystemTime since, bool enable,
                                                 const Runtime& was, const Record& old,
                                                 const Record& fresh);

  Parts p_;
  Hooks h_;
};

}  // namespace velmor::vpn
