// The one seam through which programs are started.
//
// Programs are started by name from the search path with an argument list,
// never through a shell, with standard input from /dev/null. Tests replace
// the production runner with FakeRunner.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace velmor::base {

struct CommandOutput {
  std::string output;          // standard output and standard error, interleaved
  std::optional<Error> error;  // "exit status N", a start failure, or the context's error

  bool ok() const { return !error.has_value(); }
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `program` with `args` and waits for it. The child is killed when
  // `ctx` ends first; the error is then the context's.
  virtual CommandOutput Run(const Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) = 0;
};

// Starts real programs with posix_spawnp.
class ExecRunner final : public CommandRunner {
 public:
  CommandOutput Run(const Context& ctx, const std::string& program,
                    const std::vector<std::string>& args) override;
};

// A runner for tests: records every call and answers from a script.
class FakeRunner final : public CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    // "program arg1 arg2", for readable assertions.
    std::string line() const;
  };
  using Script = std::function<CommandOutput(const Call&)>;

  // Without a script every call succeeds with empty output.
  explicit FakeRunner(Script script = {}) : script_(std::move(script)) {}

  CommandOutput Run(const Context& ctx, const std::string& program,
                    const std::vector<std::string>& args) override;

  std::vector<Call> calls() const;

 private:
  Script script_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace velmor::base
