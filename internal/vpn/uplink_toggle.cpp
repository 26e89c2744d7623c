// Enabling and disabling uplinks, and bringing every stored uplink to its
// recorded state at start-up and on reload.
#include "internal/base/timestamp.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/vpn/start_failure.hpp"
#include "internal/vpn/state_tree.hpp"
#include "internal/vpn/uplink_lifecycle.hpp"

namespace velmor::vpn {

using base::Context;
using base::fail;
using base::Result;
using base::Status;

namespace {

// The time allowed for one whole rollback, shared by all its steps.
constexpr auto kToggleRollbackTime = std::chrono::seconds(45);

// Puts the uplink's name before the error text, so that a failure while reconciling many uplinks
// tells which one it was: "home" and "x" give "home: x".
base::Error named(const Record& r, const base::Error& e) {
  return base::Error(r.name + ": " + e.text());
}

}  // namespace

// Brings the system back to `was` and `old` after a toggle has failed part way. It runs on its own
// background context, so a caller's cancelled or expired one does not stop the undo. Whichever
// step fails, the result is "VPN_ROLLBACK_FAILED", and callers return that in place of the error
// that led here.
Status UplinkLifecycle::rollbackToggle(const Runtime& was, const Record& fresh, const Record& old) {
  Context ctx = Context::background().withTimeout(kToggleRollbackTime);
  auto steps = [&]() -> Status {
    // The routes now installed may be those of `fresh`, so they are removed by that record before
    // the ones of `old` are prepared.
    VELMOR_TRY(p_.routes->removeDefaultRoute(ctx, fresh));
    const Source* src = source(old.transport);
    if (!src) return fail("VPN_ADAPTER_UNAVAILABLE");
    std::string unit = src->unitFor(old.name);
    VELMOR_TRY(p_.units->restore(ctx, unit, was));
    if (old.enabled) {
      VELMOR_TRY(p_.routes->prepareDefaultRoute(ctx, old));
      VELMOR_TRY(p_.routes->activateDefaultRoute(ctx, old));
    }
    VELMOR_TRY(writeProvider(old));
    VELMOR_TRY(h_.serverFirewall(ctx, old));
    // Steps that report success are not enough: the unit's state is read again and both flags must
    // equal those seen before the toggle.
    Runtime now = runtime(ctx, old);
    if (now.active != was.active || now.enabled != was.enabled) return fail("runtime differs");
    return {};
  };
  if (!steps()) return fail("VPN_ROLLBACK_FAILED");
  return {};
}

// The route and firewall half of a toggle, run before the unit is touched. Disabling only removes
// routes; enabling prepares them and opens the firewall, and leaves activation to toggleUnit, once
// the unit runs.
Status UplinkLifecycle::toggleRoutes(const Context& ctx, bool enable, const Runtime& was,
                                     const Record& old, const Record& fresh) {
  // A failed removal of a running uplink's routes puts them back first.
  auto routesRemoved = [&](const Record& r) -> Status {
    auto st = p_.routes->removeDefaultRoute(ctx, r);
    if (st) return {};
    // If putting the routes back fails too, that error is returned instead of the removal's.
    if (old.enabled && was.active) VELMOR_TRY(reapplyRoutes(old));
    return st;
  };
  if (!enable) return routesRemoved(fresh);
  // Enabling an uplink that already runs can change its routing mode; the routes of the old mode
  // have to go before the new ones are prepared.
  if (was.active && fresh.routeAllTraffic != old.routeAllTraffic) VELMOR_TRY(routesRemoved(old));
  VELMOR_TRY(p_.routes->prepareDefaultRoute(ctx, fresh));
  Record marked = fresh;
  // `fresh` still carries the old enabled flag, which Toggle sets only at the end, so the firewall
  // is given a copy that already says enabled.
  marked.enabled = true;
  if (auto st = h_.serverFirewall(ctx, marked); !st) {
    (void)p_.routes->removeDefaultRoute(ctx, fresh);
    return st;
  }
  return {};
}

Result<Runtime> UplinkLifecycle::toggleUnit(const Context& ctx, base::SystemTime since, bool enable,
                                            const Runtime& was, const Record& old,
                                            const Record& fresh) {
  const std::string unit = source(old.transport)->unitFor(old.name);
  bool failed = false;
  if (!enable && (was.active || was.enabled)) {
    failed = !p_.units->disableNow(ctx, unit);
  } else if (enable && !(was.active && was.enabled)) {
    failed = !p_.units->enableNow(ctx, unit);
  }
  const bool startFailed = enable && failed;
  Runtime is = runtime(ctx, old);
  std::optional<std::string> waitFailure;
  if (enable && !failed && pppOrOpenVPN(old.transport) && !(is.active && is.enabled)) {
    is = waitTunnelRuntime(ctx, old);
    if (!(is.active && is.enabled))
      waitFailure = startFailure(*p_.runner, old.transport, unit, since);
  } else if (startFailed && pppOrOpenVPN(old.transport)) {
    // A unit that tells systemd when it is ready (openvpn-client@ is one)
    // fails its start when the tunnel does: the journal still says why,
    // and only a reason it names is worth more than the failed command.
    std::string why = startFailure(*p_.runner, old.transport, unit, since);
    if (why != "VPN_TUNNEL_NOT_READY") waitFailure = std::move(why);
  }
  if (enable && is.active && is.enabled && !failed)
    failed = !p_.routes->activateDefaultRoute(ctx, fresh);
  if (failed || is.active != enable || is.enabled != enable) {
    VELMOR_TRY(rollbackToggle(was, fresh, old));
    if (waitFailure) {
      rememberFailure(*waitFailure, old);
      return fail(*waitFailure);
    }
    return fail("VPN_LIFECYCLE_FAILED");
  }
  return is;
}

Result<MutationResult> UplinkLifecycle::Toggle(const Context& ctx, std::string_view transport,
                                               std::string_view name, bool enable,
                                               std::optional<bool> routeAll) {
  VELMOR_ASSIGN_OR_RETURN(Record old, p_.store->load(transport, name));
  if (!source(old.transport)) return fail("VPN_ADAPTER_UNAVAILABLE");
  if (enable && old.transport == "l2tp" && h_.l2tpConflict)
    VELMOR_TRY(h_.l2tpConflict(ctx, old.name));
  Record fresh = old;
  if (routeAll) fresh.routeAllTraffic = *routeAll;
  if (pppOrOpenVPN(old.transport)) {
    // A file it names that was never attached, or credentials never
    // given (a record edited by hand among them): the unit would start and
    // fail on them.
    VELMOR_ASSIGN_OR_RETURN(ParsedInput parsed, ParseInput(recordInput(fresh)));
    if (!parsed.preview.requiredInputs.empty()) return fail("VPN_REQUIRED_INPUT_MISSING");
  }
  VELMOR_ASSIGN_OR_RETURN(fresh, normalizeManagedRecord(fresh));
  VELMOR_TRY(writeProvider(fresh));
  const Runtime was = runtime(ctx, old);
  // The journal window opens a second early: the unit's clock and ours
  // read whole seconds.
  const base::SystemTime since = p_.now() - std::chrono::seconds(1);
  if (auto st = toggleRoutes(ctx, enable, was, old, fresh); !st) {
    (void)writeProvider(old);
    return fail(st.error());
  }
  VELMOR_ASSIGN_OR_RETURN(Runtime is, toggleUnit(ctx, since, enable, was, old, fresh));
  if (!enable) {
    Record marked = fresh;
    marked.enabled = false;
    if (auto st = h_.serverFirewall(ctx, marked); !st) {
      VELMOR_TRY(rollbackToggle(was, fresh, old));
      return fail(st.error());
    }
  }
  fresh.enabled = enable;
  fresh.lastError.clear();
  fresh.lastErrorAt.clear();
  fresh.updatedAt = base::formatTimestamp(p_.now());
  if (!statefile::Write(p_.store->recordPath(fresh.transport, fresh.name), fresh)) {
    VELMOR_TRY(rollbackToggle(was, fresh, old));
    return fail("VPN_STATE_WRITE_FAILED");
  }
  return MutationResult{enable ? "enabled" : "disabled", fresh.name, fresh.transport, is.active,
                        is.enabled};
}

Status UplinkLifecycle::reconcileUplink(const Context& ctx, const Record& stored) {
  auto normalized = normalizeManagedRecord(stored);
  if (!normalized) return fail(named(stored, normalized.error()));
  Record r = std::move(*normalized);
  const std::string path = p_.store->recordPath(r.transport, r.name);
  bool rewritten = r.config != stored.config;
  if (rewritten) {
    r.updatedAt = base::formatTimestamp(p_.now());
    if (auto st = statefile::Write(path, r); !st) return fail(named(r, st.error()));
  }
  const Source* src = source(r.transport);
  // A provider file that differs from the record was left by an operation
  // cut short (an update killed before its record was written); a unit
  // running now may run that other file, so it is restarted below.
  bool providerDiffered = false;
  if (src) providerDiffered = !providerMatches(r, *src);
  if (auto st = writeProvider(r); !st) {
    if (rewritten) (void)statefile::Write(path, stored);
    return fail(named(r, st.error()));
  }
  if (!src) {
    if (!r.enabled) return {};
    return fail("VPN_ADAPTER_UNAVAILABLE");
  }
  const std::string unit = src->unitFor(r.name);
  Runtime rt = runtime(ctx, r);
  if (!r.enabled) {
    if (auto st = p_.routes->removeDefaultRoute(ctx, r); !st) return fail(named(r, st.error()));
    if (!rt.active && !rt.enabled) return {};
    (void)p_.units->disableNow(ctx, unit);
    rt = runtime(ctx, r);
    if (rt.active || rt.enabled) return fail("VPN_RECONCILE_FAILED");
    return {};
  }
  return reconcileEnabled(ctx, r, rt, providerDiffered);
}

// Prepares routes, opens the firewall, starts or restarts the unit if needed, then activates the
// routes. Each failure after the routes are prepared removes them again.
Status UplinkLifecycle::reconcileEnabled(const Context& ctx, const Record& r, const Runtime& rt,
                                         bool providerDiffered) {
  const std::string unit = source(r.transport)->unitFor(r.name);
  if (auto st = p_.routes->prepareDefaultRoute(ctx, r); !st) {
    // Routes prepared for a configuration the record no longer has (an
    // update cut short): the state file says what is installed, so it is
    // removed by it and prepared afresh.
    if (st.error().code() != "VPN_ROUTE_STATE_MISMATCH") return fail(named(r, st.error()));
    if (auto again = p_.routes->removeDefaultRoute(ctx, r); !again)
      return fail(named(r, again.error()));
    if (auto again = p_.routes->prepareDefaultRoute(ctx, r); !again)
      return fail(named(r, again.error()));
  }
  if (auto st = h_.serverFirewall(ctx, r); !st) {
    (void)p_.routes->removeDefaultRoute(ctx, r);
    return fail(named(r, st.error()));
  }
  // Only a unit that is both active and enabled is restarted; any other goes through enableNow,
  // even if its provider file differed.
  bool restart = rt.active && rt.enabled && providerDiffered;
  if (!(rt.active && rt.enabled) || restart) {
    bool failed = !(restart ? p_.units->restart(ctx, unit) : p_.units->enableNow(ctx, unit));
    if (failed || !readyAfterStart(ctx, r)) {
      (void)p_.routes->removeDefaultRoute(ctx, r);
      return fail("VPN_RECONCILE_FAILED");
    }
  }
  // Also done when the unit was already up and nothing was restarted.
  if (auto st = p_.routes->activateDefaultRoute(ctx, r); !st) {
    (void)p_.units->disableNow(ctx, unit);
    (void)p_.routes->removeDefaultRoute(ctx, r);
    return fail(named(r, st.error()));
  }
  return {};
}

Status UplinkLifecycle::ReconcileAll(const Context& ctx) {
  VELMOR_ASSIGN_OR_RETURN(auto recs, p_.store->records());
  // Stops at the first failure, so uplinks later in the sorted order are not reconciled in that
  // run.
  for (const auto& r : recs) VELMOR_TRY(reconcileUplink(ctx, r));
  return {};
}

}  // namespace velmor::vpn
