/*
 * Keeps deadline and cancellation in a shared State that the handles point to. A new child copies
 * its parent's deadline and cancelled flag and joins the parent's list, through which cancel later
 * walks down. Deadlines need no timer: err compares them with the clock when asked, and sleepFor
 * bounds its wait by them.
 */
#include "internal/base/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace velmor::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
};

namespace {

void cancelState(const std::shared_ptr<Context::State>& state) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    // The flag changes under the mutex that sleepFor holds while testing it, so a sleeper cannot
    // miss the wake-up.
    std::lock_guard lock(state->mu);
    if (state->cancelled) return;
    state->cancelled = true;
    children.swap(state->children);
  }
  state->cv.notify_all();
  // Children are visited after the parent's lock is released, so no two states are locked at once
  // on the way down.
  for (auto& weak : children) {
    if (auto child = weak.lock()) cancelState(child);
  }
}

}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::child(std::optional<Clock::time_point> deadline) const {
  auto state = std::make_shared<State>();
  // Copying the flag and joining the list happen under one lock. A concurrent cancel is therefore
  // either copied here or finds the child in the list.
  std::lock_guard lock(state_->mu);
  state->deadline = state_->deadline;
  if (deadline && (!state->deadline || *deadline < *state->deadline)) state->deadline = deadline;
  state->cancelled = state_->cancelled;
  auto& siblings = state_->children;
  // Without this, a long-lived parent's list would grow with each short-lived child.
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [](const auto& weak) { return weak.expired(); }),
                 siblings.end());
  if (!state->cancelled) siblings.push_back(state);
  return Context(std::move(state));
}

Context Context::withTimeout(Clock::duration timeout) const {
  return child(Clock::now() + timeout);
}

Context Context::withCancel() const { return child(std::nullopt); }

void Context::cancel() const { cancelState(state_); }

bool Context::done() const { return !err().text().empty(); }

Error Context::err() const {
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) return Error("context canceled");
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    return Error("context deadline exceeded");
  }
  return Error();
}

Status Context::check() const {
  Error e = err();
  if (!e.text().empty()) return fail(std::move(e));
  return {};
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(state_->mu);
  // The deadline falls within the sleep, so the answer is false whether it passes or a cancel
  // comes first.
  if (state_->deadline && *state_->deadline < until) {
    state_->cv.wait_until(lock, *state_->deadline, [&] { return state_->cancelled; });
    return false;
  }
  return !state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
}

void Context::every(Clock::duration period, const std::function<void()>& pass) const {
  auto next = Clock::now() + period;
  for (;;) {
    if (!sleepFor(std::max<Clock::duration>(next - Clock::now(), Clock::duration::zero()))) return;
    next += period;
    // Missed turns are dropped, not caught up. With a period of 10 s, a pass running from 10 to 35
    // is followed by one at 35, and the next is due at 45.
    if (const auto now = Clock::now(); next < now) next = now + period;
    pass();
  }
}

}  // namespace velmor::base
