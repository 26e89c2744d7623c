#include "internal/awggateway/service.hpp"

#include <cstdlib>

#include "internal/base/fs.hpp"
#include "internal/base/text.hpp"

namespace velmor::awggateway {
namespace {

std::string trimmedEnv(const char* name) {
  const char* value = std::getenv(name);
  return std::string(base::trimSpace(value ? value : ""));
}

}  // namespace

std::unique_ptr<Service> Service::New(const std::string& stateDir) {
  std::unique_ptr<Service> s(new Service());
  s->uplinkDevice_ = trimmedEnv("VELMOR_UPLINK_DEVICE");
  s->uplinkGateway_ = trimmedEnv("VELMOR_UPLINK_GATEWAY");
  s->stateDir_ = stateDir;
  s->vpn_ = vpn::Manager::NewLinux(stateDir);
  s->vpn_->SetEndpointRoutePreference(s->uplinkGateway_, s->uplinkDevice_);
  s->statePath_ = stateDir + "/gateway.json";
  s->runner_ = std::make_unique<base::ExecRunner>();
  return s;
}

Status Service::Init(const Context& ctx) {
  VELMOR_TRY(ctx.check());
  // An existing directory keeps its mode; the state files refuse one that
  // group or others may write.
  VELMOR_TRY(base::mkdirAll(stateDir_, 0700));
  return vpn_->Init();
}

}  // namespace velmor::awggateway
