/*
 * Runs real programs through ExecRunner and checks the output, the error text and the time taken.
 * The cases cover normal exits, a program that does not start, contexts that end before or during
 * a run, and children whose pipe or exit status behaves unusually. Time limits are generous upper
 * bounds, there to tell a prompt return from a hang.
 */
#include "internal/base/command_runner.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace velmor::base {
namespace {

using namespace std::chrono_literals;

TEST(ExecRunner, CombinesOutputAndReportsExitStatus) {
  ExecRunner runner;
  auto ok = runner.Run(Context::background(), "sh", {"-c", "echo out; echo err >&2"});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.output, "out\nerr\n");

  // Output printed before a failure is kept beside the error.
  auto bad = runner.Run(Context::background(), "sh", {"-c", "printf partial; exit 3"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error->text(), "exit status 3");
  EXPECT_EQ(bad.output, "partial");
}

TEST(ExecRunner, ArgumentsAreNeverInterpreted) {
  ExecRunner runner;
  // printf repeats its format for each argument, so the bars show where one argument ends and the
  // next begins. A shell would have split "a b" and expanded the others.
  auto r = runner.Run(Context::background(), "printf", {"%s|", "a b", "$(id)", ";", "*"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, "a b|$(id)|;|*|");
}

TEST(ExecRunner, MissingProgramAndStandardInput) {
  ExecRunner runner;
  auto missing = runner.Run(Context::background(), "velmor-no-such-program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->sysErrno(), ENOENT);
  // Standard input is empty, so cat ends at once.
  auto cat = runner.Run(Context::background().withTimeout(10s), "cat", {});
  EXPECT_TRUE(cat.ok());
  EXPECT_EQ(cat.output, "");
}

TEST(ExecRunner, KillsTheChildWhenTheContextEnds) {
  ExecRunner runner;
  auto start = std::chrono::steady_clock::now();
  // The bound below stays under the child's 30 seconds, so waiting for sleep to finish by itself
  // would fail the test.
  auto r = runner.Run(Context::background().withTimeout(200ms), "sleep", {"30"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // A context that has already ended is reported before anything is started.
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto never = runner.Run(cancelled, "sh", {"-c", "exit 0"});
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error->text(), "context canceled");
}

TEST(ExecRunner, GrandchildHoldingThePipeDoesNotHang) {
  ExecRunner runner;
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the pipe and keeps it open for five seconds. Returning within
  // four shows that Run follows the shell's end, not the end of the pipe.
  auto r = runner.Run(Context::background().withTimeout(20s), "sh", {"-c", "sleep 5 & echo started"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(ExecRunner, AChildWhoseEndIsUnknownIsNeverASuccess) {
  // With SIGCHLD ignored the kernel reaps children itself and waitpid fails:
  // the exit status is lost, and the run must not pass for a success.
  auto old = ::signal(SIGCHLD, SIG_IGN);
  ExecRunner runner;
  auto r = runner.Run(Context::background().withTimeout(10s), "sh", {"-c", "exit 3"});
  ::signal(SIGCHLD, old);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text().rfind("wait sh: ", 0), 0u) << r.error->text();
}

}  // namespace
}  // namespace velmor::base
