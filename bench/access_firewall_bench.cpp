// The gateway firewall of 8 enabled servers whose access lists block 4096
// prefixes each, next to its floor, with the real nft on the real kernel.
// The program moves itself into a network namespace of its own first, so
// the machine's ruleset is never touched and the table is gone with the
// process.
//
// Ours is what applying the lists does for the table: render the access
// rules and the table around them, write the script with the trusted-file
// layer, check it and load it through the command runner. The floor is the
// bare `nft --check --file` and `nft --file` of the very same file, spawned
// from a plain loop. A second pair adds the `nft list table` the reconcile
// runs first, which prints every set element too. Rounds alternate, ours
// then floor; the medians count.
//
//   access_firewall_bench [ROUNDS]      (as root) prints one JSON line
#include <fcntl.h>
#include <fmt/format.h>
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

#include "internal/awggateway/access_list.hpp"
#include "internal/awggateway/firewall.hpp"
#include "internal/base/command_runner.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/statefile/statefile.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace gw = velmor::awggateway;
using velmor::base::IPPrefix;
using Clock = std::chrono::steady_clock;
using Calls = std::vector<std::vector<std::string>>;
constexpr int kServers = 8;
// Half of each server's prefixes come from the global list, half from its
// own; three in four of each half are IPv4.
constexpr int kPerList = 2048;
constexpr int kV4PerList = 1536;
constexpr const char* kTable = "velmor_awg_gateway";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Entry k of list `space` (0 the global list, 1.. a server's own) in blocks
// of 16 that share a /24 (a /64 for IPv6): mostly single addresses, as
// resolved names give, and now and then the block's whole network, a half
// of it typed with host bits set, or a neighbour of the first address, so
// that auto-merge has overlaps and adjacent ranges to fold.
enum class Kind { Address, Network, Half, Neighbour, Spare };

Kind kindOf(int block, int slot) {
  if (slot < 14) return Kind::Address;
  if (block % 4 == 0 && slot == 14) return Kind::Network;
  if (block % 4 == 1 && slot == 15) return Kind::Half;
  if (block % 4 == 2 && slot == 15) return Kind::Neighbour;
  return Kind::Spare;
}

std::string v4Entry(int space, int block, int slot) {
  const std::string net = fmt::format("100.{}.{}", 64 + 4 * space + block / 256, block % 256);
  switch (kindOf(block, slot)) {
    case Kind::Address:
      return fmt::format("{}.{}/32", net, slot * 16 + 1);
    case Kind::Network:
      return net + ".0/24";
    case Kind::Half:
      return net + ".129/25";
    case Kind::Neighbour:
      return net + ".2/32";
    case Kind::Spare:
      break;
  }
  return fmt::format("{}.{}/32", net, 240 + slot);
}

std::string v6Entry(int space, int block, int slot) {
  const std::string net = fmt::format("2001:db8:{:x}:{:x}:", space, block);
  switch (kindOf(block, slot)) {
    case Kind::Address:
      return fmt::format("{}:{:x}/128", net, slot + 1);
    case Kind::Network:
      return net + ":/64";
    case Kind::Half:
      return net + "8000::5/65";
    case Kind::Neighbour:
      return net + ":2/128";
    case Kind::Spare:
      break;
  }
  return fmt::format("{}:f0{:x}/128", net, slot);
}

IPPrefix entry(int space, int k, bool v6) {
  auto text = v6 ? v6Entry(space, k / 16, k % 16) : v4Entry(space, k / 16, k % 16);
  return *IPPrefix::parse(text);
}

std::vector<IPPrefix> blocked(int server) {
  std::vector<IPPrefix> out;
  for (int space : {0, server + 1}) {
    for (int k = 0; k < kPerList; ++k) {
      out.push_back(k < kV4PerList ? entry(space, k, false) : entry(space, k - kV4PerList, true));
    }
  }
  return out;
}

// Client and corporate servers, each on an uplink or the router's own
// routing, as in the firewall benchmark of many servers.
std::map<std::string, gw::ServerRoute> routes() {
  std::map<std::string, gw::ServerRoute> out;
  for (int i = 0; i < kServers; ++i) {
    gw::ServerRoute r;
    r.serverName = "acl" + std::to_string(i);
    r.transport = i % 3 == 0 ? "amneziawgv3" : "amneziawg";
    r.clientNetwork = "10." + std::to_string(100 + i) + ".0.0/24";
    const bool corporate = i % 2 == 1;
    const bool system = i % 4 >= 2;
    r.accessMode = corporate ? "corporate" : "client";
    r.egressInterface = system ? "@system" : "up" + std::to_string(i % 3);
    r.preferredEgressInterface = r.egressInterface;
    if (corporate) {
      r.localNetworks = gw::kCorporateNetworks;
      r.pushRoutes = {"192.168.10.0/24", "172.31.254.0/24", "10.20.0.0/16"};
    } else {
      r.pushRoutes = {"0.0.0.0/0"};
    }
    if (system) r.systemBlockedNetworks = {"192.168.10.0/24", "203.0.113.0/24"};
    out.emplace(r.serverName, std::move(r));
  }
  return out;
}

// The floor: each command spawned and waited for, its output thrown away;
// how long each took.
std::vector<double> spawnAll(const Calls& calls) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<double> took;
  for (const auto& args : calls) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int status = 0;
    auto start = Clock::now();
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "access_firewall_bench: %s %s failed\n", argv[0], argv[1]);
      std::exit(1);
    }
    took.push_back(ms(Clock::now() - start));
  }
  posix_spawn_file_actions_destroy(&actions);
  return took;
}

double sum(const std::vector<double>& v) {
  double total = 0;
  for (double x : v) total += x;
  return total;
}

bool check(const velmor::base::Status& s, const char* what) {
  if (s) return true;
  std::fprintf(stderr, "access_firewall_bench: %s: %s\n", what, s.error().text().c_str());
  return false;
}

// After the first load every server's sets must hold what it blocks: a
// single address, one inside a merged network, and an IPv6 address.
bool loaded(velmor::base::CommandRunner& runner, const velmor::base::Context& ctx) {
  for (int i = 0; i < kServers; ++i) {
    for (auto [family, probe] :
         {std::pair{"ip", entry(i + 1, 1, false)}, std::pair{"ip", entry(i + 1, 5, false)},
          std::pair{"ip6", entry(0, 2, true)}}) {
      const std::string set = "acl_" + std::to_string(i) + "_" + family;
      auto out = runner.Run(
          ctx, "nft",
          {"get", "element", "inet", kTable, set, "{ " + probe.addr().toString() + " }"});
      if (!out.ok()) {
        std::fprintf(stderr, "access_firewall_bench: %s lacks %s: %s\n", set.c_str(),
                     probe.addr().toString().c_str(), out.output.c_str());
        return false;
      }
    }
  }
  return true;
}

struct Figures {
  std::vector<double> render, written, ours, floor, reconcile, reconcileFloor;
  // Each nft run on its own: check and load, ours and the floor's.
  std::vector<double> oursCheck, oursLoad, floorCheck, floorLoad;
  std::size_t bytes = 0;
};

// Ours: render, write, then check and load through the command runner.
bool apply(velmor::base::CommandRunner& runner, const velmor::base::Context& ctx,
           const std::string& path, const std::map<std::string, std::vector<IPPrefix>>& prefixes,
           const std::map<std::string, gw::ServerRoute>& all,
           const std::map<std::string, bool>& enabled, Figures& f) {
  auto start = Clock::now();
  auto rules = gw::renderAccessRules(prefixes, enabled);
  auto script = gw::renderIsolationFirewall(all, enabled, rules);
  auto rendered = Clock::now();
  if (!check(script ? velmor::base::Status{} : velmor::base::fail(script.error()), "render"))
    return false;
  std::string text = "delete table inet " + std::string(kTable) + "\n" + *script;
  f.bytes = text.size();
  if (!check(velmor::statefile::Bytes(path, text, 0600), "write")) return false;
  f.written.push_back(ms(Clock::now() - rendered));
  std::vector<double> steps;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--check", "--file", path},
                                               std::vector<std::string>{"--file", path}}) {
    auto before = Clock::now();
    auto out = runner.Run(ctx, "nft", args);
    steps.push_back(ms(Clock::now() - before));
    if (!out.ok()) {
      std::fprintf(stderr, "access_firewall_bench: nft: %s\n", out.output.substr(0, 2000).c_str());
      return false;
    }
  }
  f.ours.push_back(ms(Clock::now() - start));
  f.render.push_back(ms(rendered - start));
  f.oursCheck.push_back(steps[0]);
  f.oursLoad.push_back(steps[1]);
  return true;
}

// One round of ours then its floor, and of the reconcile then its floor.
bool round(velmor::base::CommandRunner& runner, const velmor::base::Context& ctx,
           const std::string& dir, const std::map<std::string, std::vector<IPPrefix>>& prefixes,
           const std::map<std::string, gw::ServerRoute>& all,
           const std::map<std::string, bool>& enabled, Figures& f) {
  const std::string path = dir + "/isolation.nft";
  if (!apply(runner, ctx, path, prefixes, all, enabled, f)) return false;
  const Calls bare = {{"nft", "--check", "--file", path}, {"nft", "--file", path}};
  auto floor = spawnAll(bare);
  f.floor.push_back(sum(floor));
  f.floorCheck.push_back(floor[0]);
  f.floorLoad.push_back(floor[1]);

  Calls listed = bare;
  listed.insert(listed.begin(), {"nft", "list", "table", "inet", kTable});
  auto start = Clock::now();
  auto rules = gw::renderAccessRules(prefixes, enabled);
  if (!check(gw::reconcileIsolationFirewall(ctx, runner, dir, all, enabled, rules), "reconcile"))
    return false;
  f.reconcile.push_back(ms(Clock::now() - start));
  f.reconcileFloor.push_back(sum(spawnAll(listed)));
  return true;
}

std::string list(const std::vector<double>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{:.1f}", i ? "," : "", v[i]);
  return out + "]";
}

void print(const Figures& f) {
  fmt::print(
      "{{\"servers\":{},\"prefixes_per_server\":{},\"script_bytes\":{},\"render_ms\":{:.2f},"
      "\"write_ms\":{:.2f},"
      "\"ours_ms\":{:.1f},\"floor_ms\":{:.1f},\"ours_check_ms\":{:.1f},\"ours_load_ms\":{:.1f},"
      "\"floor_check_ms\":{:.1f},\"floor_load_ms\":{:.1f},\"reconcile_ms\":{:.1f},\"reconcile_"
      "floor_ms\":{:.1f},"
      "\"ours_rounds\":{},\"floor_rounds\":{}}}\n",
      kServers, 2 * kPerList, f.bytes, median(f.render), median(f.written), median(f.ours),
      median(f.floor), median(f.oursCheck), median(f.oursLoad), median(f.floorCheck),
      median(f.floorLoad), median(f.reconcile), median(f.reconcileFloor), list(f.ours),
      list(f.floor));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("access_firewall_bench: unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  char tmpl[] = "/tmp/velmor-access-firewall-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const auto all = routes();
  std::map<std::string, bool> enabled;
  std::map<std::string, std::vector<IPPrefix>> prefixes;
  int n = 0;
  for (const auto& [name, r] : all) {
    enabled[name] = true;
    prefixes[name] = blocked(n++);
  }
  velmor::base::ExecRunner runner;
  auto ctx = velmor::base::Context::background();

  // The first load has no table to delete; every later one does, as on a
  // router whose lists are already in force.
  auto first = gw::reconcileIsolationFirewall(ctx, runner, dir, all, enabled,
                                              gw::renderAccessRules(prefixes, enabled));
  int status = check(first, "first load") && loaded(runner, ctx) ? 0 : 1;
  Figures f;
  for (int r = 0; r < rounds && status == 0; ++r) {
    if (!round(runner, ctx, dir, prefixes, all, enabled, f)) status = 1;
  }
  if (status == 0) print(f);
  fs::remove_all(dir);
  return status;
}
