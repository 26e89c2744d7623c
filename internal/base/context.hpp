// Deadline and cancellation carried by every operation that may block.
//
// A Context is a cheap handle to shared state. Children see their parent's
// cancellation and never outlive its deadline; cancelling a child leaves the
// parent alone. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.hpp"

namespace velmor::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A fresh root: no deadline, never cancelled unless cancel() is called on
  // it. Rollbacks use one so that an expired request does not cut them short.
  static Context background();

  // A child that ends when this one ends or `timeout` has passed.
  Context withTimeout(Clock::duration timeout) const;
  // A child that ends when this one ends or when cancel() is called on it.
  Context withCancel() const;

  // Ends this context and all its children with "context canceled".
  void cancel() const;

  bool done() const;
  // "context deadline exceeded" or "context canceled" once done(); empty
  // error text before.
  Error err() const;
  // Ok while the context lives, its err() afterwards.
  Status check() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for `d` or until the context ends; false when it ended first.
  bool sleepFor(Clock::duration d) const;

  // Runs `pass` every `period` until this context ends, the first time one
  // period from now. A pass that overruns delays the next; passes never
  // overlap.
  void every(Clock::duration period, const std::function<void()>& pass) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Context child(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<State> state_;
};

}  // namespace velmor::base
