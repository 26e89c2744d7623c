// Issuing a client to a server that already has 1000 clients next to
// issuing a server's first: the file work (client list, the server's
// configuration with every peer, the profile and its key) must not grow
// with the square of the clients. The servers are disabled, so no unit is
// restarted and the files are all there is; a stand-in runner answers the
// few state questions of server creation and counts what issuing runs.
// Keys come from OpenSSL's random source, as on a router.
//
//   issue_bench [ROUNDS] [CLIENTS]      prints one JSON line
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/command_runner.hpp"
#include "internal/base/paths.hpp"
#include "internal/base/random.hpp"
#include "internal/vpn/manager.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace base = velmor::base;
namespace vpn = velmor::vpn;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Every unit is stopped and disabled, no socket listens; counts the calls.
class Stopped final : public base::CommandRunner {
 public:
  base::CommandOutput Run(const base::Context&, const std::string& program,
                          const std::vector<std::string>& args) override {
    ++calls;
    if (program == "systemctl" && !args.empty() && args[0] == "is-active")
      return {"inactive\n", base::Error("exit status 3")};
    if (program == "systemctl" && !args.empty() && args[0] == "is-enabled")
      return {"disabled\n", base::Error("exit status 1")};
    return {"", std::nullopt};
  }
  int calls = 0;
};

vpn::ServerInput server(const std::string& name, int i) {
  // A /20, so that a thousand clients and more fit.
  const std::string net = "10." + std::to_string(64 + i) + ".0.";
  vpn::ServerInput in;
  in.name = name;
  in.transport = "amneziawg";
  in.listenPort = 40000 + i;
  in.serverAddress = net + "1/20";
  in.clientNetwork = net + "0/20";
  in.publishedEndpoint = "203.0.113.2:" + std::to_string(40000 + i);
  return in;
}

bool ok(const auto& result, const char* what) {
  if (result) return true;
  std::fprintf(stderr, "issue_bench: %s: %s\n", what, result.error().text().c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const int existing = argc > 2 ? std::atoi(argv[2]) : 1000;
  char tmpl[] = "/tmp/velmor-issue-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  auto paths = base::Paths::under(root);
  for (const auto* dir : {&paths.stateDir, &paths.wireguardDir, &paths.amneziawgDir, &paths.amneziawgV3Dir}) {
    fs::create_directories(*dir);
  }
  ::chmod(paths.stateDir.c_str(), 0700);
  auto runner = std::make_shared<Stopped>();
  auto manager = vpn::Manager::NewLinux({
      .runner = runner,
      .now = [] { return base::SystemTime(std::chrono::system_clock::now().time_since_epoch()); },
      .random = base::randomBytes,
      .paths = paths,
      .probe = vpn::SystemProbe{.regularFile = [](const std::string&) { return false; },
                                .onPath = [](const std::string& p) { return p == "awg" || p == "awg-quick"; },
                                .env = [](const char*) { return std::string(); },
                                .effectiveUid = [] { return 0u; }},
  });
  auto ctx = base::Context::background();
  int status = ok(manager->Init(), "init") ? 0 : 1;
  // One full server, and one empty server per round whose first client is
  // the comparison.
  status |= ok(manager->CreateServer(ctx, server("full", 0)), "create full") ? 0 : 1;
  for (int r = 0; r < rounds && status == 0; ++r) {
    status |= ok(manager->CreateServer(ctx, server("empty" + std::to_string(r), r + 1)), "create empty") ? 0 : 1;
  }
  std::vector<double> filling;
  for (int c = 0; c < existing && status == 0; ++c) {
    auto start = Clock::now();
    status |= ok(manager->IssueServerClient("amneziawg", "full", "c" + std::to_string(c), "bench"), "fill") ? 0 : 1;
    filling.push_back(ms(Clock::now() - start));
  }
  std::vector<double> first, later;
  int commands = 0;
  for (int r = 0; r < rounds && status == 0; ++r) {
    runner->calls = 0;
    auto start = Clock::now();
    status |= ok(manager->IssueServerClient("amneziawg", "empty" + std::to_string(r), "first", "bench"), "first")
                  ? 0 : 1;
    first.push_back(ms(Clock::now() - start));
    start = Clock::now();
    status |= ok(manager->IssueServerClient("amneziawg", "full", "x" + std::to_string(r), "bench"), "later") ? 0 : 1;
    later.push_back(ms(Clock::now() - start));
    commands += runner->calls;
  }
  if (status == 0) {
    // The first and last tenth of the filling show the trend over the
    // whole range, not only at its end.
    const std::size_t tenth = std::max<std::size_t>(1, filling.size() / 10);
    std::vector<double> head(filling.begin(), filling.begin() + static_cast<long>(tenth));
    std::vector<double> tail(filling.end() - static_cast<long>(tenth), filling.end());
    std::printf(
        "{\"existing\":%d,\"first_ms\":%.3f,\"later_ms\":%.3f,\"commands\":%d,\"fill_head_ms\":%.3f,"
        "\"fill_tail_ms\":%.3f}\n",
        existing, median(first), median(later), commands, median(head), median(tail));
  }
  fs::remove_all(root);
  return status;
}
