/*
 * Connects the service to the real machine: its commands, clock, random source, environment and
 * DNS, with only the state directory left to the caller.
 */
#include <chrono>
#include <cstdlib>

#include "internal/awggateway/service.hpp"
#include "internal/base/random.hpp"

namespace velmor::awggateway {

ServiceOptions productionOptions(const std::string& stateDir) {
  auto env = [](std::string_view name) {
    // getenv needs a terminated string, which a string_view does not guarantee; unset variables
    // read as empty.
    const char* value = std::getenv(std::string(name).c_str());
    return std::string(value ? value : "");
  };
  return ServiceOptions{
      .runner = std::make_shared<base::ExecRunner>(),
      .now = [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); },
      .random = base::randomBytes,
      .env = env,
      .paths = base::Paths::system(stateDir),
      .probe = vpn::systemProbe(env),
      .dnsExchange = policyresolver::exchangeDNS,
  };
}

}  // namespace velmor::awggateway
