// A change to the system made of steps, each with its undo: when a later
// step fails, the steps already done are undone, newest first, so that the
// system is left as it was found.
//
//   Rollback rollback;
//   VELMOR_TRY(addRoute());
//   rollback.onFailure([&](const Context& c) { return deleteRoute(c); });
//   VELMOR_TRY(startUnit());   // a failure here deletes the route again
//   rollback.done();
//
// Undo steps run under a fresh context without a deadline, so that an
// expired or cancelled request does not cut its own undo short. Not
// thread-safe; one per operation.
#pragma once

#include <functional>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace velmor::base {

class Rollback {
 public:
  using Undo = std::function<Status(const Context&)>;

  Rollback() = default;
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;
  // Undoes whatever is recorded unless done() was called; an undo failure
  // here is lost, so callers that must report it call undo() themselves.
  ~Rollback();

  // Records how to undo a step that has succeeded.
  void onFailure(Undo undo) { undos_.push_back(std::move(undo)); }
  // The change is complete: nothing will be undone.
  void done() { undos_.clear(); }
  // Undoes the recorded steps now, newest first, all of them even when one
  // fails; returns the first failure.
  [[nodiscard]] Status undo();

 private:
  std::vector<Undo> undos_;
};

}  // namespace velmor::base
