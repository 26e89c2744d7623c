// Service options for tests: every path below a temporary root, a machine
// without the VPN tools, a fixed clock and random source, and the given
// runner and environment.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include <filesystem>
#include <sys/stat.h>

#include "internal/awggateway/service.hpp"
#include "internal/testing/router_model.hpp"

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
      // No test reaches a real resolver: one that needs names answers
      // through its own exchange.
      .dnsExchange = [](const base::Context&, const std::string&, const std::string&,
                        const std::string&) -> Result<std::string> { return base::fail("no DNS in this test"); },
  };
}

// A modelled router with the AmneziaWG tools and the AWG3 unit installed, a
// WAN (wan0, 203.0.113.2/24, default via 203.0.113.1) and a LAN (lan0,
// 192.168.10.1/24); the tunnel directories exist below `paths`.
inline std::shared_ptr<velmor::testing::RouterModel> awgRouter(const base::Paths& paths, std::int64_t now) {
  auto model = std::make_shared<velmor::testing::RouterModel>(velmor::testing::RouterModelOptions{
      .templates = {{"awg-quick@", paths.amneziawgDir}, {"velmor-awg-v3@", paths.amneziawgV3Dir}}, .now = now});
  for (const auto* dir : {&paths.wireguardDir, &paths.amneziawgDir, &paths.amneziawgV3Dir}) {
    std::filesystem::create_directories(*dir);
    ::chmod(dir->c_str(), 0755);
  }
  for (const char* line :
       {"ip link add wan0 type veth peer name wan0p", "ip link set wan0 up", "ip link set wan0p up",
        "ip addr add 203.0.113.2/24 dev wan0", "ip route add default via 203.0.113.1 dev wan0",
        "ip link add lan0 type veth peer name lan0p", "ip link set lan0 up", "ip link set lan0p up",
        "ip addr add 192.168.10.1/24 dev lan0"}) {
    (void)model->run(line);  // a failure fails the running test
  }
  return model;
}

// Options for a gateway on awgRouter: uplink endpoint routes through wan0,
// and keys and tokens that differ from draw to draw (two services built
// alike draw the same sequence).
inline ServiceOptions awgRouterOptions(const std::string& root, const base::Paths& paths,
                                       std::shared_ptr<base::CommandRunner> model) {
  ServiceOptions options =
      serviceOptions(root, std::move(model), {{"VELMOR_UPLINK_DEVICE", "wan0"}, {"VELMOR_UPLINK_GATEWAY", "203.0.113.1"}});
  options.probe.onPath = [](const std::string& program) {
    return program == "awg" || program == "awg-quick" || program == "ss";
  };
  options.probe.regularFile = [unit = paths.unitDir + "/velmor-awg-v3@.service"](const std::string& path) {
    return path == unit;
  };
  options.random = [counter = std::make_shared<unsigned>(0)](std::size_t n) -> Result<std::string> {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((*counter * 131 + i * 7 + 1) & 0xff);
    ++*counter;
    return out;
  };
  return options;
}

}  // namespace velmor::awggateway::testing
