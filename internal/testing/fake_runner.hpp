// A command runner for tests that records every call and answers from a
// script. Where a test cares about the router's state rather than about
// single answers, RouterModel is the better double.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/command_runner.hpp"

namespace velmor::testing {

class FakeRunner final : public base::CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    // "program arg1 arg2", for readable assertions.
    std::string line() const;
  };
  using Script = std::function<base::CommandOutput(const Call&)>;

  // Without a script every call succeeds with empty output.
  explicit FakeRunner(Script script = {}) : script_(std::move(script)) {}

  base::CommandOutput Run(const base::Context& ctx, const std::string& program,
                          const std::vector<std::string>& args) override;

  std::vector<Call> calls() const;

 private:
  Script script_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace velmor::testing
