// The tunnel inventory over 32 running tunnels next to its floor: the very
// commands it runs, spawned back to back from a plain loop. Both run the
// same small stand-ins for systemctl and awg (shell scripts in a temporary
// directory put first on PATH), so the difference is our own work: reading
// and parsing the files, the runner's pipes and the answers' parsing.
// "mixed" makes half of them OpenVPN client tunnels, whose files are
// decoded as uplinks are: the number of commands must not grow with them.
//
//   tunnels_bench [ROUNDS] [mixed]      prints one JSON line
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/command_runner.hpp"
#include "internal/base/paths.hpp"
#include "internal/testing/vpn_testdata.hpp"
#include "internal/vpn/manager.hpp"

// Builds a throwaway root holding fake tools and 32 tunnel files, then has the manager take the
// inventory once with recording on. That untimed pass both checks the setup and captures the
// command list. Each timed round then takes a new inventory and replays the captured list right
// after it, and the medians of the two series are printed. The tools are written and PATH is
// changed before the manager is built, because the replay finds its programs through PATH.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kTunnels = 32;

// Records what the inventory runs, and runs it.
class Recording final : public velmor::base::CommandRunner {
 public:
  velmor::base::CommandOutput Run(const velmor::base::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) override {
    // Recording is on for the first inventory alone, so the list stays at one pass's commands
    // however many rounds follow.
    if (recording) calls.push_back({program, args});
    return real.Run(ctx, program, args);
  }
  bool recording = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  velmor::base::ExecRunner real;
};

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary stream is flushed and closed at the end of this statement, so the mode is set on
  // a finished file.
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Stand-ins that answer as the real tools do for running tunnels.
void writeTools(const std::string& bin) {
  fs::create_directories(bin);
  // A line per unit asked, as systemctl answers several units at once.
  writeFile(bin + "/systemctl",
            "#!/bin/sh\nverb=$1; shift\nfor unit in \"$@\"; do\n  case \"$verb\" in\n"
            "    is-active) echo active ;;\n    is-enabled) echo enabled ;;\n  esac\ndone\n",
            0755);
  std::string key = velmor::vpn::testdata::kPublic;
  writeFile(bin + "/awg",
            "#!/bin/sh\ncase \"$3\" in\n  endpoints) printf '" + key +
                "\\t198.51.100.10:51820\\n' ;;\n"
                "  latest-handshakes) printf '" +
                key +
                "\\t1780000000\\n' ;;\n"
                "  transfer) printf '" +
                key + "\\t1000\\t2000\\n' ;;\nesac\n",
            0755);
}

void writeTunnels(const std::string& dir, int from, int to, const std::string& text) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  for (int i = from; i < to; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "t%02d", i);
    writeFile(dir + "/" + name + ".conf", text, 0600);
  }
}

const char* kOpenVPN =
    "client\ndev tun\nproto udp\nremote 198.51.100.10 1194\nauth-user-pass\n<ca>\n-----BEGIN "
    "CERTIFICATE-----\n"
    "MIIB\n-----END CERTIFICATE-----\n</ca>\n<key>\n-----BEGIN PRIVATE KEY-----\nMIIK\n-----END "
    "PRIVATE KEY-----\n</key>\n";

// The floor: each command spawned and waited for, its output thrown away.
double spawnAll(const std::vector<std::pair<std::string, std::vector<std::string>>>& calls) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  for (const auto& [program, args] : calls) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      std::exit(1);
    int status;
    ::waitpid(pid, &status, 0);
  }
  auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Needs at least one value. Seven values give index 3, the middle; four give index 2, the upper
  // of the middle two.
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  char tmpl[] = "/tmp/velmor-tunnels-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  auto paths = velmor::base::Paths::under(root);
  const bool mixed = argc > 2 && std::string(argv[2]) == "mixed";
  const int openvpn = mixed ? kTunnels / 2 : 0;
  writeTools(root + "/bin");
  if (mixed) writeFile(root + "/bin/openvpn", "#!/bin/sh\nexit 0\n", 0755);
  writeTunnels(paths.amneziawgDir, 0, kTunnels - openvpn, velmor::vpn::testdata::awg2());
  if (mixed) writeTunnels(paths.openvpnClientDir, kTunnels - openvpn, kTunnels, kOpenVPN);
  fs::create_directories(paths.stateDir);
  ::chmod(paths.stateDir.c_str(), 0700);
  ::setenv("PATH", (root + "/bin:" + std::getenv("PATH")).c_str(), 1);

  auto runner = std::make_shared<Recording>();
  auto manager = velmor::vpn::Manager::NewLinux({
      .runner = runner,
      .now = [] { return velmor::base::SystemTime(std::chrono::seconds(1780000060)); },
      .random = [](std::size_t n) -> velmor::base::Result<std::string> {
        return std::string(n, 'r');
      },
      .paths = paths,
      .probe = velmor::vpn::systemProbe([](std::string_view n) {
        const char* v = std::getenv(std::string(n).c_str());
        return std::string(v ? v : "");
      }),
  });
  auto ctx = velmor::base::Context::background();
  int status = 0;
  if (!manager->Init()) {
    status = 1;
  } else {
    runner->recording = true;
    auto first = manager->Tunnels(ctx);
    runner->recording = false;
    if (!first || first->tunnels.size() != kTunnels || !first->tunnels[0].active) {
      std::fprintf(
          stderr, "tunnels_bench: the inventory did not see %d running tunnels (%s)\n", kTunnels,
          first ? std::to_string(first->tunnels.size()).c_str() : first.error().text().c_str());
      status = 1;
    } else {
      std::vector<double> ours, floor;
      for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        auto inv = manager->Tunnels(ctx);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!inv) status = 1;
        floor.push_back(spawnAll(runner->calls));
      }
      std::printf(
          "{\"tunnels\":%d,\"openvpn\":%d,\"commands\":%zu,\"ours_ms\":%.2f,\"floor_ms\":%.2f}\n",
          kTunnels, openvpn, runner->calls.size(), median(ours), median(floor));
    }
  }
  fs::remove_all(root);
  return status;
}
