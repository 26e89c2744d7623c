// Service options for tests: every path below a temporary root, a machine
// without the VPN tools, a fixed clock and random source, and the given
// runner and environment.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "internal/awggateway/service.hpp"

namespace velmor::awggateway::testing {

using Env = std::map<std::string, std::string, std::less<>>;

inline ServiceOptions serviceOptions(const std::string& root, std::shared_ptr<base::CommandRunner> runner,
                                     Env env = {}) {
  auto lookup = [env](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  return ServiceOptions{
      .runner = std::move(runner),
      .now = [] { return base::SystemTime(std::chrono::seconds(1780000000)); },
      .random = [](std::size_t n) -> Result<std::string> { return std::string(n, '\x5a'); },
      .env = lookup,
      .paths = base::Paths::under(root),
      .probe = vpn::SystemProbe{.regularFile = [](const std::string&) { return false; },
                                .onPath = [](const std::string&) { return false; },
                                .env = [lookup](const char* name) { return lookup(name); },
                                // The state tree must be ours, whoever runs the tests.
                                .effectiveUid = [] { return static_cast<unsigned>(::geteuid()); }},
  };
}

}  // namespace velmor::awggateway::testing
