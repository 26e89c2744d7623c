// The uplink endpoints' operations: the VPN manager does the tunnels, the
// gateway adds the endpoint host route records of gateway.json and keeps
// both in agreement when a step fails.
#include <boost/json.hpp>

#include "internal/awggateway/service.hpp"
#include "internal/base/envelope.hpp"
#include "internal/base/text.hpp"

namespace velmor::awggateway {

using base::fail;
using base::json::Ordered;
using base::json::Value;

namespace {

// Also the answer to an update whose stated current identity is missing or does not match, not
// just to an unknown transport.
constexpr std::string_view kProtocolInvalid = "AWG_GATEWAY_UPLINK_PROTOCOL_INVALID";


// Rollbacks run after the request may have ended; they get their own time.
Context freshContext() { return Context::background().withTimeout(std::chrono::seconds(30)); }

// Later checks compare the transport exactly and it becomes part of the route record's key, so "
// AmneziaWG " has to turn into "amneziawg" before either happens.
void normalizeTransport(vpn::Input& input) {
  input.transport = base::toLower(base::trimSpace(input.transport));
}

}  // namespace

// The match is exact and case-sensitive. "system" is not in the set, so an operation that also
// accepts system uplinks has to branch on it before calling this.
bool uplinkTransport(std::string_view transport) {
  return transport == "amneziawg" || transport == "amneziawgv3";
}

// Preview and creation share one path, so both apply the same checks. With create false the method
// returns before the manager's Create and before any write of the state; with create true it goes
// on to make the tunnel and then its route record.
OpResult<Ordered> Service::UplinkPreview(const Context& ctx, vpn::Input input, bool create) {
  normalizeTransport(input);
  // The manager keeps the trimmed name; the route record and its key must
  // name the same uplink.
  input.name = std::string(base::trimSpace(input.name));
  // A system uplink is only an entry in the state: it has no tunnel and no endpoint route, so the
  // manager is not asked. The create flag decides there whether the entry is stored.
  if (input.transport == "system") {
    auto made = SystemUplinkCreate(input.name, create);
    if (!made) {
      std::string code = made.error().code();
      // A bad name is the caller's mistake and a taken one is a conflict; what remains, such as a
      // state file that cannot be loaded or written, counts as a failure of the gateway.
      Refusal why = code == "VPN_INVALID_NAME"           ? Refusal::Invalid
                    : code == "AWG_SYSTEM_UPLINK_EXISTS" ? Refusal::Conflict
                                                         : Refusal::Failed;
      return refuse(why, made.error());
    }
    return Ordered{base::json::toValue(*made)};
  }
  // The gateway's uplinks never take over the router's default route.
  input.routeAllTraffic = false;
  if (!uplinkTransport(input.transport)) return refuseCode(Refusal::Invalid, kProtocolInvalid);
  auto preview = vpn_->PreviewInput(input);
  if (!preview) return refuse(Refusal::Invalid, preview.error());
  // Built before the tunnel exists: an endpoint that is not IPv4, or a router without a known
  // gateway, is refused while there is nothing to undo.
  auto route = makeUplinkRoute(input.name, input.transport, preview->endpoint);
  if (!route) return refuse(Refusal::Invalid, route.error());
  if (!create) {
    boost::json::object reply;
    reply["preview"] = base::json::toValue(*preview);
    reply["endpoint"] = preview->endpoint;
    reply["route"] = base::json::toValue(*route);
    return Ordered{std::move(reply)};
  }
  auto created = vpn_->Create(ctx, input);
  if (!created) return refuse(Refusal::Invalid, created.error());
  // The lambda catches the macro's early return. A failed load and a failed write both end up in
  // recorded, and so both reach the undo below instead of leaving the method with the tunnel in
  // place.
  auto recorded = [&]() -> Status {
    VELMOR_ASSIGN_OR_RETURN(DiskState state, loadState());
    state.uplinkRoutes[uplinkRouteKey(input.transport, input.name)] = *route;
    return writeState(state);
  }();
  if (!recorded) {
    // The manager and the state file must agree: without its record the
    // uplink goes again.
    (void)vpn_->Delete(freshContext(), input.transport, input.name);
    return refuse(Refusal::Failed, recorded.error());
  }
  return Ordered{base::json::toValue(*created)};
}

// The reply is the preview's own object with the running state and configuration added at the same
// level, so the preview has to serialise to a JSON object for as_object() to succeed.
OpResult<Ordered> Service::UplinkDetails(const Context& ctx, UplinkRef ref) {
  if (!uplinkTransport(ref.transport)) return refuseCode(Refusal::Invalid, kProtocolInvalid);
  auto details = vpn_->GetDetails(ctx, ref.transport, ref.name);
  if (!details) return refuse(Refusal::Invalid, details.error());
  auto config = vpn_->Configuration(ref.transport, ref.name);
  if (!config) return refuse(Refusal::Invalid, config.error());
  boost::json::object reply = base::json::toValue(details->preview).as_object();
  reply["active"] = details->active;
  reply["autostart"] = details->autostart;
  // The two error keys are left out when empty; a reader of the reply has to treat them as
  // optional.
  if (!details->lastError.empty()) reply["last_error"] = details->lastError;
  if (!details->lastErrorAt.empty()) reply["last_error_at"] = details->lastErrorAt;
  reply["config"] = *config;
  return Ordered{std::move(reply)};
}

// Takes over an existing tunnel in three steps: the manager adopts it, its route record is stored,
// and routes are reconciled if it starts automatically. A failure after the first step releases
// the adoption again.
OpResult<vpn::MutationResult> Service::UplinkAdopt(const Context& ctx, UplinkConfirm req) {
  if (!req.confirm) return refuseCode(Refusal::Invalid, "VPN_ADOPT_CONFIRMATION_REQUIRED");
  req.name = std::string(base::trimSpace(req.name));
  if (!uplinkTransport(req.transport)) return refuseCode(Refusal::Invalid, kProtocolInvalid);
  auto adopted = vpn_->AdoptExisting(ctx, req.transport, req.name);
  if (!adopted) return refuse(Refusal::Invalid, adopted.error());
  // The endpoint needed for the route record is known only from the details. Nothing is in the
  // state file yet, so releasing the adoption is the whole undo here.
  auto details = vpn_->GetDetails(ctx, req.transport, req.name);
  if (!details) {
    (void)vpn_->ReleaseAdoption(freshContext(), req.transport, req.name);
    return refuse(Refusal::Failed, details.error());
  }
  // From here on errors are collected rather than returned, so that each of them passes through
  // the one undo at the end. Every step tests failed first, which keeps the first error as the one
  // reported.
  std::optional<base::Error> failed;
  auto route = makeUplinkRoute(req.name, req.transport, details->preview.endpoint);
  if (!route) failed = route.error();
  auto state = loadState();
  if (!failed && !state) failed = state.error();
  const std::string key = uplinkRouteKey(req.transport, req.name);
  if (!failed) {
    state->uplinkRoutes[key] = *route;
    if (auto st = writeState(*state); !st) failed = st.error();
  }
  // Runs after the record is written. An adopted tunnel that does not start automatically skips
  // this step.
  if (!failed && adopted->autostart) {
    if (auto st = vpn_->ReconcileRoutes(ctx); !st) failed = st.error();
  }
  if (!failed) return *adopted;
  // Without a loaded state no record was written, and there is nothing to take back. Erasing a key
  // that is not in the map does nothing.
  if (state) {
    state->uplinkRoutes.erase(key);
    (void)writeState(*state);
  }
  // Both undo steps below share this one context and its 30 seconds.
  Context fresh = freshContext();
  (void)vpn_->ReleaseAdoption(fresh, req.transport, req.name);
  // The released tunnel may still run: it keeps a way to its endpoint.
  if (route) {
    (void)reconcileUplinkRoute(fresh, *options_.runner, true, route->name, route->transport, route->endpoint,
                               route->gateway, route->device);
  }
  return refuse(Refusal::Failed, *failed);
}

// The new endpoint is checked and its route built before the manager changes the tunnel; the
// record is replaced only after the manager has accepted the update.
OpResult<vpn::MutationResult> Service::UplinkUpdate(const Context& ctx, vpn::Input input) {
  normalizeTransport(input);
  input.name = std::string(base::trimSpace(input.name));
  input.routeAllTraffic = false;
  // An update cannot move a tunnel from "amneziawg" to "amneziawgv3". currentTransport is compared
  // as received, while transport has been trimmed and lowercased.
  if (!uplinkTransport(input.transport) || input.currentName.empty() || input.currentTransport != input.transport) {
    return refuseCode(Refusal::Invalid, kProtocolInvalid);
  }
  auto preview = vpn_->PreviewInput(input);
  if (!preview) return refuse(Refusal::Invalid, preview.error());
  auto route = makeUplinkRoute(input.name, input.transport, preview->endpoint);
  if (!route) return refuse(Refusal::Invalid, route.error());
  // Loaded before the tunnel changes: a damaged state file stops the update
  // while nothing has changed yet.
  auto state = loadState();
  if (!state) return refuse(Refusal::Failed, state.error());
  auto updated = vpn_->Update(ctx, input.transport, input.name, input);
  if (!updated) return refuse(Refusal::Invalid, updated.error());
  // The key depends on transport and name alone, so a changed endpoint overwrites the uplink's
  // record instead of adding a second one.
  state->uplinkRoutes[uplinkRouteKey(input.transport, input.name)] = *route;
  if (auto st = writeState(*state); !st) return refuse(Refusal::Failed, st.error());
  return *updated;
}

// gateway.json is not touched: a disabled uplink keeps its route record for when it is enabled
// again.
OpResult<vpn::MutationResult> Service::UplinkSetEnabled(const Context& ctx, UplinkToggle req) {
  if (!uplinkTransport(req.transport)) return refuseCode(Refusal::Invalid, kProtocolInvalid);
  auto toggled = vpn_->Toggle(ctx, req.transport, req.name, req.enabled);
  if (!toggled) return refuse(Refusal::Unavailable, toggled.error());
  return *toggled;
}

// The confirmation is required for system uplinks as well, since it is tested before the two kinds
// part.
OpResult<Ordered> Service::UplinkDelete(const Context& ctx, UplinkConfirm req) {
  if (!req.confirm) return refuseCode(Refusal::Invalid, "VPN_DELETE_CONFIRMATION_REQUIRED");
  if (req.transport == "system") {
    if (auto st = SystemUplinkDelete(req.name); !st) {
      std::string code = st.error().code();
      // A system uplink that a server still uses is a conflict the caller can resolve by changing
      // that server's egress first.
      Refusal why = code == "AWG_SYSTEM_UPLINK_NOT_FOUND" ? Refusal::NotFound
                    : code == "AWG_SYSTEM_UPLINK_IN_USE"  ? Refusal::Conflict
                                                          : Refusal::Failed;
      return refuse(why, st.error());
    }
    return Ordered{base::json::toValue(base::OkReply{})};
  }
  if (!uplinkTransport(req.transport)) return refuseCode(Refusal::Invalid, kProtocolInvalid);
  // The tunnel goes before its record: when the manager refuses, the record is still there and
  // both still agree.
  auto deleted = vpn_->Delete(ctx, req.transport, req.name);
  if (!deleted) return refuse(Refusal::Invalid, deleted.error());
  auto state = loadState();
  if (!state) return refuse(Refusal::Failed, state.error());
  // An uplink that never had a record can be deleted too, because erasing an absent key is no
  // error.
  state->uplinkRoutes.erase(uplinkRouteKey(req.transport, req.name));
  if (auto st = writeState(*state); !st) return refuse(Refusal::Failed, st.error());
  return Ordered{base::json::toValue(*deleted)};
}

}  // namespace velmor::awggateway
