// A forced refresh of every blocked name of the access lists, run inside
// the simulated router against the DNS host, next to adnshost asking the
// same server for the same names with the same parallelism. The DNS host
// runs bench/access_responder.py, which answers each query a fixed delay
// after it came in, so both sides wait on the network the same way and
// what differs is their own work.
//
// adnshost is held to our resolver's shape: 8 adnshost processes in pipe
// mode, each asked for one record at a time (A, then AAAA of the same
// name) and handed the next name only once both answers are in, so that
// at most 8 queries are ever in flight, as with our 8 workers.
//
//   access_refresh_bench refresh TABLE     one forced refresh of every name
//   access_refresh_bench adnshost TABLE    the same names through adnshost
//
// TABLE holds one "name ipv4 ipv6" line per name: what the server answers.
// Prints one JSON line; exits 1 when any name did not come back with
// exactly its two addresses.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/awggateway/access_list.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/dynamicrouting/domain.hpp"
#include "internal/policyresolver/resolver.hpp"

extern char** environ;

namespace {

namespace gw = velmor::awggateway;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kInFlight = 8;
// The servers our refresh asks, in its order.
constexpr const char* kAdnsConfig = "nameserver 1.1.1.1\nnameserver 1.0.0.1\n";

struct Entry {
  std::string name, v4, v6;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Addresses compared in one spelling: the table's, ours and adnshost's
// texts of an IPv6 address need not agree.
std::string canonical(const std::string& text) {
  auto address = velmor::base::IPAddr::parse(text);
  return address ? address->toString() : "invalid:" + text;
}

std::vector<Entry> readTable(const char* path) {
  std::vector<Entry> out;
  std::ifstream in(path);
  Entry e;
  while (in >> e.name >> e.v4 >> e.v6) out.push_back({e.name, canonical(e.v4), canonical(e.v6)});
  return out;
}

// What came back for one name, and whether it is exactly the table's.
bool matches(const Entry& e, const std::set<std::string>& got) {
  return got == std::set<std::string>{e.v4, e.v6};
}

// `extra` is more JSON members, each with its leading comma.
int report(const char* side, std::size_t names, double wallMs, std::size_t wrong,
           const std::string& extra = "") {
  std::printf("{\"side\":\"%s\",\"names\":%zu,\"wall_ms\":%.1f,\"wrong\":%zu%s}\n", side, names,
              wallMs, wrong, extra.c_str());
  return wrong == 0 ? 0 : 1;
}

// Names that did not come back, came back stale or with other addresses.
std::size_t wrongResolutions(const std::vector<Entry>& table, const gw::AccessLists& lists) {
  std::size_t wrong = 0;
  for (const auto& e : table) {
    auto it = lists.resolved.find(e.name);
    std::set<std::string> got;
    if (it != lists.resolved.end()) {
      for (const auto& [address, expiry] : it->second.addresses) got.insert(canonical(address));
    }
    if (it != lists.resolved.end() && !it->second.stale && matches(e, got)) continue;
    if (wrong++ < 5)
      std::fprintf(stderr, "access_refresh_bench: %s came back wrong\n", e.name.c_str());
  }
  return wrong;
}

// The serial work ahead of the first query, timed apart: compiling the
// lists, and the resolver taking every name through IDNA and the
// public-suffix list. Both run again inside the refresh.
bool upFront(const gw::AccessLists& lists, std::size_t want, double& compileMs,
             double& normalizeMs) {
  // The IDNA converter and the public-suffix list load on first use, once
  // in a daemon's life: not a cost of each refresh.
  (void)velmor::dynamicrouting::normalizeDomain("warm-up.velmor-bench.test");
  auto start = Clock::now();
  auto names = gw::accessDomains(lists);
  compileMs = ms(Clock::now() - start);
  if (!names || names->size() != want) {
    std::fprintf(stderr, "access_refresh_bench: the list holds %zu names, not %zu\n",
                 names ? names->size() : 0, want);
    return false;
  }
  velmor::policyresolver::Request request{.version = 1, .queries = {}};
  for (const auto& name : *names) request.queries.push_back({name, gw::kAccessDNSServers, {}});
  start = Clock::now();
  bool normalized = velmor::policyresolver::normalizeRequest(request).has_value();
  normalizeMs = ms(Clock::now() - start);
  if (!normalized) std::fprintf(stderr, "access_refresh_bench: the resolver refuses the names\n");
  return normalized;
}

int refresh(const std::vector<Entry>& table) {
  gw::AccessLists lists;
  for (const auto& e : table) lists.global.domains += e.name + "\n";
  double compileMs = 0, normalizeMs = 0;
  if (!upFront(lists, table.size(), compileMs, normalizeMs)) return 1;
  auto ctx = velmor::base::Context::background().withTimeout(std::chrono::minutes(5));
  auto start = Clock::now();
  auto changed = gw::refreshAccessResolutions(ctx, lists, true);
  double wall = ms(Clock::now() - start);
  if (!changed || !*changed) {
    std::fprintf(stderr, "access_refresh_bench: refresh: %s\n",
                 changed ? "nothing changed" : changed.error().text().c_str());
    return 1;
  }
  char extra[96];
  std::snprintf(extra, sizeof extra, ",\"compile_ms\":%.1f,\"normalize_ms\":%.1f", compileMs,
                normalizeMs);
  return report("refresh", table.size(), wall, wrongResolutions(table, lists), extra);
}

// One adnshost in pipe mode, its standard input and output ours.
class Adnshost {
 public:
  bool start() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // We ignore SIGPIPE to see a dead adnshost as a failed write; adnshost
    // itself gets the usual disposition back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t restored;
    sigemptyset(&restored);
    sigaddset(&restored, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &restored);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // Environment ignored, answers tagged and complete with their count.
    const char* argv[] = {"adnshost", "+e", "--config", kAdnsConfig, "-a", "-Fa", "-f", nullptr};
    int rc = ::posix_spawnp(&pid_, argv[0], &actions, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    return rc == 0;
  }

  // The addresses of one record type, or nothing when the query failed.
  std::optional<std::set<std::string>> ask(const char* type, const std::string& name) {
    std::string query = std::string("-t ") + type + "\n" + name + "\n";
    if (::write(to_, query.data(), query.size()) != static_cast<ssize_t>(query.size()))
      return std::nullopt;
    // "<id> <nrrs> <status type> ..." and then one line per record,
    // "<owner> <TYPE> <address>".
    auto header = line();
    if (!header) return std::nullopt;
    std::istringstream fields(*header);
    std::string id, status;
    std::size_t records = 0;
    fields >> id >> records >> status;
    std::set<std::string> got;
    for (std::size_t i = 0; i < records; ++i) {
      auto record = line();
      if (!record) return std::nullopt;
      got.insert(canonical(record->substr(record->rfind(' ') + 1)));
    }
    if (status != "ok") return std::nullopt;
    return got;
  }

  // Ends the pipe mode; true when adnshost exited cleanly.
  bool finish() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    return ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::optional<std::string> line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

int adnshost(const std::vector<Entry>& table) {
  std::vector<std::set<std::string>> found(table.size());
  std::vector<char> failed(table.size(), 0);
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> broken = false;
  auto start = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (std::size_t w = 0; w < kInFlight; ++w) {
      pool.emplace_back([&] {
        Adnshost adns;
        bool ok = adns.start();
        for (std::size_t i = next++; ok && i < table.size(); i = next++) {
          auto a = adns.ask("a", table[i].name);
          auto aaaa = a ? adns.ask("aaaa", table[i].name) : std::nullopt;
          if (!a || !aaaa) failed[i] = 1;
          if (a) found[i].insert(a->begin(), a->end());
          if (aaaa) found[i].insert(aaaa->begin(), aaaa->end());
        }
        if (!adns.finish() || !ok) broken = true;
      });
    }
  }
  double wall = ms(Clock::now() - start);
  if (broken) std::fprintf(stderr, "access_refresh_bench: an adnshost failed\n");
  std::size_t wrong = broken ? 1 : 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!failed[i] && matches(table[i], found[i])) continue;
    if (wrong++ < 5)
      std::fprintf(stderr, "access_refresh_bench: adnshost: %s came back wrong\n",
                   table[i].name.c_str());
  }
  return report("adnshost", table.size(), wall, wrong);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "refresh" && mode != "adnshost") {
    std::fprintf(stderr, "usage: access_refresh_bench refresh|adnshost TABLE\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  auto table = readTable(argv[2]);
  if (table.empty()) {
    std::fprintf(stderr, "access_refresh_bench: no names in %s\n", argv[2]);
    return 1;
  }
  return mode == "refresh" ? refresh(table) : adnshost(table);
}
