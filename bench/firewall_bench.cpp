// The gateway firewall of 64 enabled servers next to its floor, with the
// real nft on the real kernel. The program moves itself into a network
// namespace of its own first, so the machine's ruleset is never touched and
// the table is gone with the process.
//
// Ours is what a reload does for the table: render the script, write it
// with the trusted-file layer, check it and load it through the command
// runner. The floor is the bare `nft --check --file` and `nft --file` of the
// very same file, spawned from a plain loop. A second pair adds the
// `nft list table` the reconcile runs first to learn whether the old table
// must be deleted. Rounds alternate, ours then floor; the medians count.
//
//   firewall_bench [ROUNDS]      (as root) prints one JSON line
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/awggateway/firewall.hpp"
#include "internal/base/command_runner.hpp"
#include "internal/statefile/statefile.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace gw = velmor::awggateway;
using Clock = std::chrono::steady_clock;
using Calls = std::vector<std::vector<std::string>>;
constexpr int kServers = 64;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A mix of what routers carry: full-tunnel client servers and corporate
// servers, each on an uplink interface or on the router's own routing.
std::map<std::string, gw::ServerRoute> routes() {
  std::map<std::string, gw::ServerRoute> out;
  for (int i = 0; i < kServers; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "srv%02d", i);
    gw::ServerRoute r;
    r.serverName = name;
    r.transport = i % 3 == 0 ? "amneziawgv3" : "amneziawg";
    r.clientNetwork = "10." + std::to_string(100 + i) + ".0.0/24";
    const bool corporate = i % 2 == 1;
    const bool system = i % 4 >= 2;
    r.accessMode = corporate ? "corporate" : "client";
    r.egressInterface = system ? (i % 8 >= 4 ? "@system:isp2" : "@system") : "up" + std::to_string(i % 6);
    r.preferredEgressInterface = r.egressInterface;
    if (corporate) {
      r.localNetworks = gw::kCorporateNetworks;
      r.pushRoutes = {"192.168.10.0/24", "172.31.254.0/24", "10.20.0.0/16", "10.30." + std::to_string(i) + ".0/24"};
    } else {
      r.pushRoutes = {"0.0.0.0/0"};
    }
    if (system) r.systemBlockedNetworks = {"192.168.10.0/24", "203.0.113.0/24", "10.255.0.0/16"};
    out.emplace(name, std::move(r));
  }
  return out;
}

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
    int status = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "firewall_bench: %s %s failed\n", argv[0], argv[1]);
      std::exit(1);
    }
  }
  auto took = ms(Clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  return took;
}

bool check(const velmor::base::Status& s, const char* what) {
  if (s) return true;
  std::fprintf(stderr, "firewall_bench: %s: %s\n", what, s.error().text().c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("firewall_bench: unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  char tmpl[] = "/tmp/velmor-firewall-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string path = dir + "/isolation.nft";
  const auto all = routes();
  std::map<std::string, bool> enabled;
  for (const auto& [name, r] : all) enabled[name] = true;
  velmor::base::ExecRunner runner;
  auto ctx = velmor::base::Context::background();

  // The first load has no table to delete; every later one does, as on a
  // router that already runs its servers.
  int status = check(gw::reconcileIsolationFirewall(ctx, runner, dir, all, enabled, {}), "first load") ? 0 : 1;
  const std::string table = "velmor_awg_gateway";
  const Calls bare = {{"nft", "--check", "--file", path}, {"nft", "--file", path}};
  Calls listed = bare;
  listed.insert(listed.begin(), {"nft", "list", "table", "inet", table});
  std::vector<double> render, written, ours, floor, reconcile, reconcileFloor;
  std::size_t bytes = 0;
  for (int r = 0; r < rounds && status == 0; ++r) {
    auto start = Clock::now();
    auto script = gw::renderIsolationFirewall(all, enabled, {});
    auto rendered = Clock::now();
    if (!script) {
      std::fprintf(stderr, "firewall_bench: render: %s\n", script.error().text().c_str());
      status = 1;
      break;
    }
    std::string text = "delete table inet " + table + "\n" + *script;
    bytes = text.size();
    if (!check(velmor::statefile::Bytes(path, text, 0600), "write")) status = 1;
    written.push_back(ms(Clock::now() - rendered));
    for (const auto& args : bare) {
      auto out = runner.Run(ctx, args[0], {args.begin() + 1, args.end()});
      if (!out.ok()) {
        std::fprintf(stderr, "firewall_bench: nft: %s\n", out.output.c_str());
        status = 1;
      }
    }
    ours.push_back(ms(Clock::now() - start));
    render.push_back(ms(rendered - start));
    floor.push_back(spawnAll(bare));

    start = Clock::now();
    if (!check(gw::reconcileIsolationFirewall(ctx, runner, dir, all, enabled, {}), "reconcile")) status = 1;
    reconcile.push_back(ms(Clock::now() - start));
    reconcileFloor.push_back(spawnAll(listed));
  }
  if (status == 0) {
    std::printf(
        "{\"servers\":%d,\"script_bytes\":%zu,\"render_ms\":%.3f,\"write_ms\":%.3f,\"ours_ms\":%.2f,\"floor_ms\":%.2f,"
        "\"reconcile_ms\":%.2f,\"reconcile_floor_ms\":%.2f}\n",
        kServers, bytes, median(render), median(written), median(ours), median(floor), median(reconcile), median(reconcileFloor));
  }
  fs::remove_all(dir);
  return status;
}
