// What one sign-in costs next to the bare key derivation it must do. The
// ratio shows whether anything but the derivation (the store's lock, the
// token, the session table) adds to the cost of a login.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "internal/awggatewayweb/auth.hpp"

namespace {

using velmor::awggatewayweb::AuthStore;
using Clock = std::chrono::steady_clock;

void LoginVersusKeyDerivation(benchmark::State& state) {
  char tmpl[] = "/tmp/velmor-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  // The login throttle allows 12 attempts per 10 seconds; a clock that
  // jumps 11 seconds per login keeps every attempt in a fresh window.
  auto fake = Clock::now();
  auto store = AuthStore::open(dir / "credential.json", dir / "web.conf", [&] { return fake += std::chrono::seconds(11); });
  if (!store) {
    state.SkipWithError(store.error().text().c_str());
    return;
  }
  const std::string salt(16, 's');
  double loginSeconds = 0, deriveSeconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto token = (*store)->login(velmor::awggatewayweb::kInitialPassword);
    auto t1 = Clock::now();
    auto key = velmor::awggatewayweb::deriveKey(velmor::awggatewayweb::kInitialPassword, salt);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(token);
    benchmark::DoNotOptimize(key);
    loginSeconds += std::chrono::duration<double>(t1 - t0).count();
    deriveSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["login_ms"] = 1000 * loginSeconds / n;
  state.counters["pbkdf2_ms"] = 1000 * deriveSeconds / n;
  state.counters["login_over_pbkdf2"] = loginSeconds / deriveSeconds;
  std::filesystem::remove_all(dir);
}
BENCHMARK(LoginVersusKeyDerivation)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
