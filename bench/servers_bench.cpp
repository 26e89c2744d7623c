// The server list, GET /v1/status and one failover pass with nothing to
// move over 64 running servers of 250 clients each on one AWG3 uplink, next
// to their floor: the very commands each call ran, spawned back to back
// from a plain loop. Run inside the simulated router,
// whose systemctl, awg and ss answer for real units, interfaces and
// sockets, so both sides pay the same for each tool.
//
// Servers are created through the gateway (route record, routing table,
// firewall), their clients issued through the manager while the servers
// are stopped (an issue to a running server restarts it), then each is
// started through the manager and one reload brings the gateway's routing
// and firewall in line, which is where enabling each through the gateway
// would have ended at a far higher cost of setup.
//
// The ports call (the console's server form) is measured too. Figures are
// taken at each number of servers given, the servers growing in between.
//
//   servers_bench STATE_DIR [SERVERS,...] [CLIENTS] [ROUNDS]
//                                      prints one JSON line per number
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/awggateway/service.hpp"
#include "internal/base/command_runner.hpp"
#include "internal/base/text.hpp"

extern char** environ;

namespace {

namespace base = velmor::base;
namespace gw = velmor::awggateway;
using Clock = std::chrono::steady_clock;
using Calls = std::vector<std::vector<std::string>>;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Records what a call runs, and runs it.
class Recording final : public base::CommandRunner {
 public:
  base::CommandOutput Run(const base::Context& ctx, const std::string& program,
                          const std::vector<std::string>& args) override {
    if (recording) {
      calls.push_back({program});
      calls.back().insert(calls.back().end(), args.begin(), args.end());
    }
    return real.Run(ctx, program, args);
  }
  bool recording = false;
  Calls calls;
  base::ExecRunner real;
};

// The floor: each command spawned and waited for, its output thrown away.
double spawnAll(const Calls& calls) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  for (const auto& args : calls) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
    int status;
    ::waitpid(pid, &status, 0);
  }
  auto took = ms(Clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  return took;
}

// The uplink every server leaves through, to the sandbox's first endpoint
// host.
velmor::vpn::Input uplink() {
  velmor::vpn::Input in;
  in.name = "benchup";
  in.transport = "amneziawgv3";
  in.method = "text";
  in.configText =
      "[Interface]\nPrivateKey = YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY=\nAddress = 10.9.0.2/32\nJc = 4\n"
      "HeaderProtectionKey = ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=\nRekeyAfterTime = 120\n"
      "RekeyTimeout = 5\nRejectAfterTime = 180\nKeepaliveTimeout = 10\nMaxHandshakeAttempts = 20\n"
      "RandomTrailers = on\nDisableCookies = off\n\n[Peer]\n"
      "PublicKey = QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpBQkNERUY=\nAllowedIPs = 0.0.0.0/0\n"
      "Endpoint = 198.51.100.10:51820\n";
  return in;
}

gw::GatewayServerInput server(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "srv%02d", i);
  const std::string net = "10." + std::to_string(100 + i) + ".0.";
  gw::GatewayServerInput in;
  in.name = name;
  in.transport = i % 3 == 0 ? "amneziawgv3" : "amneziawg";
  in.listenPort = 41000 + i;
  in.serverAddress = net + "1/24";
  in.clientNetwork = net + "0/24";
  in.publishedEndpoint = "203.0.113.2:" + std::to_string(41000 + i);
  in.egressInterface = "benchup";
  if (i % 2 == 1) {
    in.accessMode = "corporate";
    in.pushRoutes = {"192.168.10.0/24", "172.31.254.0/24"};
  }
  return in;
}

template <class R>
bool ok(const R& result, const std::string& what) {
  if (result) return true;
  if constexpr (requires { result.error().error; }) {
    std::fprintf(stderr, "servers_bench: %s: %s\n", what.c_str(), result.error().error.text().c_str());
  } else {
    std::fprintf(stderr, "servers_bench: %s: %s\n", what.c_str(), result.error().text().c_str());
  }
  return false;
}

struct Figures {
  std::vector<double> ours, floor;
  std::size_t commands = 0;
};

// One call recorded, then its floor, in alternating rounds.
template <class Call>
bool measure(Recording& runner, int rounds, Figures& f, Call call) {
  for (int r = 0; r < rounds; ++r) {
    runner.calls.clear();
    runner.recording = true;
    auto start = Clock::now();
    bool good = call();
    f.ours.push_back(ms(Clock::now() - start));
    runner.recording = false;
    if (!good) return false;
    f.commands = runner.calls.size();
    f.floor.push_back(spawnAll(runner.calls));
  }
  return true;
}

// Adds servers up to `count`, each with its clients, started through the
// manager; a reload then brings the gateway's routing and firewall in line.
bool grow(gw::Service& service, const base::Context& ctx, int from, int count, int clients) {
  for (int i = from; i < count; ++i) {
    auto in = server(i);
    if (!ok(service.ServerCreate(ctx, in), "create " + in.name)) return false;
    for (int c = 0; c < clients; ++c) {
      auto issued = service.vpn().IssueServerClient(in.transport, in.name, "c" + std::to_string(c), "bench");
      if (!ok(issued, "issue to " + in.name)) return false;
    }
    if (!ok(service.vpn().ToggleServer(ctx, in.transport, in.name, true, false), "start " + in.name)) return false;
  }
  return ok(service.Reload(ctx), "reload");
}

std::string figures(const char* name, const Figures& f) {
  char text[160];
  std::snprintf(text, sizeof text, "\"%s_ms\":%.1f,\"%s_floor_ms\":%.1f,\"%s_commands\":%zu", name, median(f.ours),
                name, median(f.floor), name, f.commands);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: servers_bench STATE_DIR [SERVERS,...] [CLIENTS] [ROUNDS]\n");
    return 2;
  }
  std::vector<int> counts;
  for (const auto& c : base::split(argc > 2 ? argv[2] : "64", ',')) counts.push_back(std::atoi(c.c_str()));
  const int clients = argc > 3 ? std::atoi(argv[3]) : 250;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  auto options = gw::productionOptions(argv[1]);
  auto runner = std::make_shared<Recording>();
  options.runner = runner;
  auto service = gw::Service::New(std::move(options));
  auto ctx = base::Context::background();
  auto lock = service->exclusive();
  if (!ok(service->Init(ctx), "init")) return 1;
  if (!ok(service->UplinkCreate(ctx, uplink()), "create the uplink") ||
      !ok(service->UplinkSetEnabled(ctx, {"benchup", "amneziawgv3", true}), "enable the uplink")) {
    return 1;
  }

  // One JSON line per number of servers, measured as the servers grow.
  int have = 0;
  for (int servers : counts) {
    auto setup = Clock::now();
    if (!grow(*service, ctx, have, servers, clients)) return 1;
    have = servers;
    const double setupMs = ms(Clock::now() - setup);
    auto list = service->vpn().Servers(ctx);
    if (!ok(list, "servers")) return 1;
    std::size_t running = 0;
    for (const auto& s : list->servers) running += s.active && s.autostart && s.clientsTotal == clients;
    if (running != static_cast<std::size_t>(servers)) {
      std::fprintf(stderr, "servers_bench: %zu of %d servers run with %d clients\n", running, servers, clients);
      return 1;
    }
    Figures listing, status, failover, ports;
    bool good =
        measure(*runner, rounds, listing, [&] { return bool(service->vpn().Servers(ctx)); }) &&
        measure(*runner, rounds, status, [&] { return bool(service->GatewayStatus(ctx, gw::Unread{})); }) &&
        measure(*runner, rounds, failover, [&] { return bool(service->reconcileFailover(ctx)); }) &&
        measure(*runner, rounds, ports, [&] { return bool(service->ServerPorts(ctx, gw::Unread{})); });
    if (!good) {
      std::fprintf(stderr, "servers_bench: a measured call failed\n");
      return 1;
    }
    std::printf("{\"servers\":%d,\"clients\":%d,\"setup_s\":%.1f,%s,%s,%s,%s}\n", servers, clients,
                setupMs / 1000, figures("servers", listing).c_str(), figures("status", status).c_str(),
                figures("failover", failover).c_str(), figures("ports", ports).c_str());
    std::fflush(stdout);
  }
  return 0;
}
