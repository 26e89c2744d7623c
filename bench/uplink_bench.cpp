// One uplink created and enabled on the simulated router (run inside it,
// with its tools first on PATH): the wall time, the time spent in the unit
// start (systemctl enable --now, which returns once the tunnel is up: the
// readiness wait of a WireGuard-family unit), in the other commands, and in
// our own work (the rest). The uplink is disabled and deleted afterwards.
//
//   uplink_bench STATE_DIR [ROUNDS]      prints one JSON line
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "internal/base/command_runner.hpp"
#include "internal/base/paths.hpp"
#include "internal/vpn/manager.hpp"
#include "internal/testing/vpn_testdata.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Adds up the time spent in each kind of command.
class Timing final : public velmor::base::CommandRunner {
 public:
  velmor::base::CommandOutput Run(const velmor::base::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) override {
    auto start = Clock::now();
    auto out = real.Run(ctx, program, args);
    bool unitStart = program == "systemctl" && !args.empty() && (args[0] == "enable" || args[0] == "restart");
    (unitStart ? unitMs : commandMs) += ms(Clock::now() - start);
    return out;
  }
  double unitMs = 0, commandMs = 0;
  velmor::base::ExecRunner real;
};

std::string config() {
  return "[Interface]\nPrivateKey = " + velmor::vpn::testdata::kPrivate +
         "\nAddress = 10.8.0.2/32\nJc = 4\nJmin = 40\nJmax = 70\nS1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n\n"
         "[Peer]\nPublicKey = " + velmor::vpn::testdata::kPublic +
         "\nAllowedIPs = 10.99.0.0/24\nEndpoint = 198.51.100.10:51820\n";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: uplink_bench STATE_DIR [ROUNDS]\n");
    return 2;
  }
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto runner = std::make_shared<Timing>();
  auto env = [](std::string_view n) {
    const char* v = std::getenv(std::string(n).c_str());
    return std::string(v ? v : "");
  };
  auto manager = velmor::vpn::Manager::NewLinux({
      .runner = runner,
      .now = [] { return velmor::base::SystemTime(std::chrono::system_clock::now().time_since_epoch()); },
      .random = [](std::size_t n) -> velmor::base::Result<std::string> { return std::string(n, 'r'); },
      .paths = velmor::base::Paths::system(argv[1]),
      .probe = velmor::vpn::systemProbe(env),
  });
  manager->SetEndpointRoutePreference("203.0.113.1", "wan0");
  auto ctx = velmor::base::Context::background();
  velmor::vpn::Input in;
  in.name = "benchup";
  in.transport = "amneziawg";
  in.method = "text";
  in.configText = config();
  std::vector<double> wall, unit, commands;
  for (int r = 0; r < rounds; ++r) {
    runner->unitMs = runner->commandMs = 0;
    auto start = Clock::now();
    auto created = manager->Create(ctx, in);
    auto enabled = created ? manager->Toggle(ctx, "amneziawg", "benchup", true) : created;
    double took = ms(Clock::now() - start);
    if (!enabled) {
      std::fprintf(stderr, "uplink_bench: %s\n", enabled.error().text().c_str());
      return 1;
    }
    wall.push_back(took);
    unit.push_back(runner->unitMs);
    commands.push_back(runner->commandMs);
    if (!manager->Toggle(ctx, "amneziawg", "benchup", false) || !manager->Delete(ctx, "amneziawg", "benchup")) {
      std::fprintf(stderr, "uplink_bench: could not remove the uplink again\n");
      return 1;
    }
  }
  double w = median(wall), u = median(unit), c = median(commands);
  std::printf("{\"wall_ms\":%.1f,\"unit_start_ms\":%.1f,\"other_commands_ms\":%.1f,\"own_ms\":%.1f}\n", w, u, c,
              std::max(0.0, w - u - c));
  return 0;
}
