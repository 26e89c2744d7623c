/*
 * Runs the recorded undo steps from the back of the list, also on destruction.
 */
#include "internal/base/rollback.hpp"

namespace velmor::base {

Rollback::~Rollback() { (void)undo(); }

Status Rollback::undo() {
  Context fresh = Context::background();
  Status first;
  while (!undos_.empty()) {
    Undo step = std::move(undos_.back());
    // Removed before it runs, so it cannot run twice.
    undos_.pop_back();
    if (Status st = step(fresh); !st && first) first = st;
  }
  return first;
}

}  // namespace velmor::base
