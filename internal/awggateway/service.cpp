#include "internal/awggateway/service.hpp"

#include <cstdlib>

#include "internal/base/fs.hpp"

namespace velmor::awggateway {
namespace {

std::string trimmedEnv(const char* name) {
  const char* value = std::getenv(name);
  std::string s = value ? value : "";
  const char* blanks = " \t\r\n\v\f";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::unique_ptr<Service> Service::New(const std::string& stateDir) {
  std::unique_ptr<Service> s(new Service());
  s->uplinkDevice_ = trimmedEnv("VELMOR_UPLINK_DEVICE");
  s->uplinkGateway_ = trimmedEnv("VELMOR_UPLINK_GATEWAY");
  s->stateDir_ = stateDir;
  s->statePath_ = stateDir + "/gateway.json";
  s->runner_ = std::make_unique<base::ExecRunner>();
  return s;
}

Status Service::Init(const Context& ctx) {
  VELMOR_TRY(ctx.check());
  // An existing directory keeps its mode; the state files refuse one that
  // group or others may write.
  return base::mkdirAll(stateDir_, 0700);
}

}  // namespace velmor::awggateway
