// The life of a serving program: serve in the background until SIGTERM or
// SIGINT arrives or serving ends by itself, then shut down gracefully.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "internal/base/context.hpp"
#include "internal/base/http.hpp"

namespace velmor::base {

// Runs `serve` (which blocks until `server` is shut down) on a task of its
// own. On SIGTERM or SIGINT cancels `stop`, shuts `server` down within
// `grace` and returns serve's result; when serving ends by itself, returns
// its result. A shutdown that runs out of time returns its error. The
// serving task is not waited for past that.
[[nodiscard]] Status serveUntilStopped(std::function<Status()> serve, const std::shared_ptr<http::Server>& server,
                                       const Context& stop, std::chrono::milliseconds grace);

}  // namespace velmor::base
