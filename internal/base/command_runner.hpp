// The one seam through which programs are started.
//
// Programs are started by name from the search path with an argument list,
// never through a shell, with standard input from /dev/null. Tests replace
// the production runner with a double from internal/testing.
#pragma once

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

}  // namespace velmor::base
