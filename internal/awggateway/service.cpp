/*
 * Builds the service from its options and, at start-up, brings stored state and routing back in
 * step. Init works from the manager outwards to the routes and stops at the first step that
 * returns an error.
 */
#include "internal/awggateway/service.hpp"

#include "internal/awggateway/password_recovery.hpp"
#include "internal/base/fs.hpp"
#include "internal/base/text.hpp"

namespace velmor::awggateway {

std::unique_ptr<Service> Service::New(ServiceOptions options) {
  std::unique_ptr<Service> s(new Service(std::move(options)));
  // `options` has been moved from; everything below must read the stored copy.
  const ServiceOptions& o = s->options_;
  s->uplinkDevice_ = base::trimSpace(o.env("VELMOR_UPLINK_DEVICE"));
  s->uplinkGateway_ = base::trimSpace(o.env("VELMOR_UPLINK_GATEWAY"));
  s->statePath_ = o.paths.stateDir + "/gateway.json";
  s->accessPath_ = o.paths.stateDir + "/access-lists.json";
  s->vpn_ = vpn::Manager::NewLinux({.runner = o.runner, .now = o.now, .random = o.random, .paths = o.paths, .probe = o.probe});
  s->vpn_->SetEndpointRoutePreference(s->uplinkGateway_, s->uplinkDevice_);
  return s;
}

Status Service::Init(const Context& ctx) {
  VELMOR_TRY(ctx.check());
  // An existing directory keeps its mode; the state files refuse one that
  // group or others may write.
  VELMOR_TRY(base::mkdirAll(stateDir(), 0700));
  VELMOR_TRY(vpn_->Init());
  vpn_->removeUnfinishedServers();
  VELMOR_TRY(vpn_->Reconcile(ctx));
  // Runs before reconcileRoutes so that routing is built from gateway.json as the repairs left it.
  // It returns nothing: a change it cannot finish does not stop start-up.
  finishPendingServerChanges(ctx);
  return reconcileRoutes(ctx);
}

Status Service::AcknowledgePasswordRecovery() {
  if (auto st = consumePasswordRecovery(options_.paths.recoverySettings); !st) {
    return base::fail(st.error().wrap("PASSWORD_RECOVERY_CLEAR_FAILED"));
  }
  return {};
}

}  // namespace velmor::awggateway
