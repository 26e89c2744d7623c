#include "cmd/velmor-awg-gatewayd/daemon.hpp"

#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/awggateway/service.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/http.hpp"

namespace velmor::gatewayd {

using base::Context;
using base::fail;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::string socket = "/run/velmor-awg-gateway/api.sock";
  std::string stateDir = "/var/lib/velmor-awg-gateway";
  bool reload = false;
  std::string webGroup = "velmor-awg-web";
};

std::vector<std::string> parseOptions(Options& o, int argc, char** argv) {
  base::FlagSet flags("velmor-awg-gatewayd");
  flags.addString("socket", &o.socket, "Unix API socket");
  flags.addString("state-dir", &o.stateDir, "Persistent state");
  flags.addBool("reload", &o.reload, "Synchronously reapply gateway configuration");
  flags.addString("web-group", &o.webGroup, "Unprivileged Web group");
  return base::parseFlagsOrExit(flags, argc, argv);
}

base::Result<long long> lookupGroup(const std::string& name) {
  group entry;
  group* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
  if (rc != 0) return fail(base::Error::fromErrno("group: lookup groupname " + name, rc));
  if (!found) return fail("group: unknown group " + name);
  return static_cast<long long>(found->gr_gid);
}

// The serving task's one-slot result queue.
struct ServeResult {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> status;

  void put(base::Status s) {
    std::lock_guard lock(mu);
    status = std::move(s);
    cv.notify_all();
  }
  std::optional<base::Status> waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return status.has_value(); });
    return status;
  }
};

// SIGTERM and SIGINT are taken synchronously by the main task; blocking them
// before any thread starts keeps them away from the others. A parent that
// left them ignored (a shell's background job) must not make the daemon
// unstoppable, so their default disposition is restored while subscribed.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    oldTerm_ = ::signal(SIGTERM, SIG_DFL);
    oldInt_ = ::signal(SIGINT, SIG_DFL);
  }
  ~StopSignals() {
    ::signal(SIGTERM, oldTerm_);
    ::signal(SIGINT, oldInt_);
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  bool received(std::chrono::milliseconds wait) {
    timespec ts{0, static_cast<long>(std::chrono::nanoseconds(wait).count())};
    return ::sigtimedwait(&set_, nullptr, &ts) > 0;
  }

 private:
  sigset_t set_, old_;
  sighandler_t oldTerm_, oldInt_;
};

base::http::ServerLimits controlLimits() {
  base::http::ServerLimits limits;
  limits.readHeader = 3s;
  limits.read = 35s;
  limits.write = 35s;
  limits.idle = 30s;
  limits.maxHeaderBytes = 16384;
  return limits;
}

base::Status serve(const std::shared_ptr<awggateway::Service>& service, const Listener& listener) {
  auto server = std::make_shared<base::http::Server>(
      [service](const base::http::Request& req) { return service->ServeHTTP(req); }, controlLimits());
  auto result = std::make_shared<ServeResult>();
  StopSignals signals;
  Context stop = Context::background().withCancel();
  // Neither the serving task nor a handler is waited for past the end of
  // run: they hold what they use.
  std::thread([server, result, fd = listener.fd()] { result->put(server->Serve(fd)); }).detach();
  for (;;) {
    if (auto done = result->waitFor(0ms)) return *done;
    if (signals.received(200ms)) break;
  }
  stop.cancel();
  VELMOR_TRY(server->Shutdown(Context::background().withTimeout(10s)));
  for (;;) {
    if (auto done = result->waitFor(1s)) return *done;
  }
}

}  // namespace

base::Status run(int argc, char** argv) {
  Options options;
  auto positional = parseOptions(options, argc, argv);
  if (!positional.empty() || ::geteuid() != 0) {
    return fail("gateway daemon requires root and no positional arguments");
  }
  if (options.reload) return requestReload(options.socket);

  std::shared_ptr<awggateway::Service> service = awggateway::Service::New(options.stateDir);
  {
    Context init = Context::background().withTimeout(90s);
    VELMOR_TRY(service->Init(init));
  }
  VELMOR_ASSIGN_OR_RETURN(long long gid, lookupGroup(options.webGroup));
  VELMOR_ASSIGN_OR_RETURN(auto listener, openSocket(options.socket, gid));
  return serve(service, *listener);
}

}  // namespace velmor::gatewayd
