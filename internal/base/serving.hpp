// The life of a serving program: serve in the background until SIGTERM or
// SIGINT arrives or serving ends by itself, then shut down gracefully.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>

#include "internal/base/context.hpp"
#include "internal/base/http.hpp"

namespace velmor::base {

// SIGTERM and SIGINT, taken synchronously by the task that holds this. A
// program subscribes before it opens its listener: a client that connects
// may stop it at once, and a stop signal arriving between the listener and
// the serving loop must not kill the program with its socket left behind.
// A parent that left the signals ignored (a shell's background job) must not
// make the program unstoppable, so their default disposition is restored
// while subscribed.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Whether a stop signal arrived within `wait`.
  bool received(std::chrono::milliseconds wait);

 private:
  sigset_t set_, old_;
  sighandler_t oldTerm_, oldInt_;
};

// Runs `serve` (which blocks until `server` is shut down) on a task of its
// own. On a stop signal from `signals` cancels `stop`, shuts `server` down within
// `grace` and returns serve's result; when serving ends by itself, returns
// its result. A shutdown that runs out of time returns its error. The
// serving task is not waited for past that.
[[nodiscard]] Status serveUntilStopped(StopSignals& signals, std::function<Status()> serve,
                                       const std::shared_ptr<http::Server>& server, const Context& stop,
                                       std::chrono::milliseconds grace);

}  // namespace velmor::base
