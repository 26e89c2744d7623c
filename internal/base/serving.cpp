#include "internal/base/serving.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace velmor::base {
namespace {

using namespace std::chrono_literals;

// The serving task's one-slot result queue.
struct ServeResult {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> status;

  void put(Status s) {
    std::lock_guard lock(mu);
    status = std::move(s);
    cv.notify_all();
  }
  std::optional<Status> waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return status.has_value(); });
    return status;
  }
};

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
  oldTerm_ = ::signal(SIGTERM, SIG_DFL);
  oldInt_ = ::signal(SIGINT, SIG_DFL);
}

StopSignals::~StopSignals() {
  ::signal(SIGTERM, oldTerm_);
  ::signal(SIGINT, oldInt_);
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

bool StopSignals::received(std::chrono::milliseconds wait) {
  timespec ts{0, static_cast<long>(std::chrono::nanoseconds(wait).count())};
  return ::sigtimedwait(&set_, nullptr, &ts) > 0;
}

// Blocking the stop signals before the serving task starts keeps them away
// from the threads it makes.
Status serveUntilStopped(StopSignals& signals, std::function<Status()> serve,
                         const std::shared_ptr<http::Server>& server, const Context& stop,
                         std::chrono::milliseconds grace) {
  auto result = std::make_shared<ServeResult>();
  // The task holds what it uses, so it may outlive this call when the
  // server does not stop in time. Otherwise it is joined: it may still be
  // dropping the last reference to the server (and its TLS context) after
  // handing its result over, which must not race with the program's exit.
  std::thread task;
  try {
    task = std::thread([serve = std::move(serve), server, result] { result->put(serve()); });
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the server task: ") + e.what());
  }
  auto finished = [&task](Status s) {
    task.join();
    return s;
  };
  for (;;) {
    if (auto done = result->waitFor(0ms)) return finished(*done);
    if (signals.received(200ms)) break;
  }
  stop.cancel();
  if (auto st = server->Shutdown(Context::background().withTimeout(grace)); !st) {
    task.detach();
    return st;
  }
  for (;;) {
    if (auto done = result->waitFor(1s)) return finished(*done);
  }
}

}  // namespace velmor::base
