/*
 * Checks how an end travels between related contexts, by cancellation, by deadline and across
 * threads.
 */
#include "internal/base/context.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmor::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::background();
  Context mid = root.withCancel();
  // The leaf has its own distant deadline, so only the cancellation from mid can end it during the
  // test.
  Context leaf = mid.withTimeout(1h);
  mid.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(mid.done());
  EXPECT_TRUE(leaf.done());
  EXPECT_EQ(leaf.err().text(), "context canceled");
  // A child of an ended context starts ended.
  EXPECT_TRUE(mid.withCancel().done());
}

TEST(Context, ChildNeverOutlivesParentDeadline) {
  Context parent = Context::background().withTimeout(50ms);
  Context child = parent.withTimeout(1h);
  ASSERT_TRUE(child.deadline());
  // The longer timeout gives way to the parent's deadline, copied unchanged and therefore exactly
  // equal.
  EXPECT_EQ(child.deadline(), parent.deadline());
  EXPECT_FALSE(child.sleepFor(1h));
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err().text(), "context deadline exceeded");
  EXPECT_FALSE(child.check());
  EXPECT_TRUE(Context::background().check());
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  Context root = Context::background();
  Context ctx = root.withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    // Cancels the parent of the sleeping context, so the wake-up has to pass from root to child.
    root.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.sleepFor(1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  canceller.join();
  EXPECT_TRUE(Context::background().sleepFor(1ms));
}

}  // namespace
}  // namespace velmor::base
