/*
 * Records each command under the mutex before the context is checked, so refused calls are listed
 * too, then answers from the script.
 */
#include "internal/testing/fake_runner.hpp"

namespace velmor::testing {

std::string FakeRunner::Call::line() const {
  std::string s = program;
  for (const auto& a : args) s += " " + a;
  return s;
}

base::CommandOutput FakeRunner::Run(const base::Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args) {
  Call call{program, args};
  {
    // Released before script_ runs, so a script may use calls() without deadlock.
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }
  if (auto st = ctx.check(); !st) return base::CommandOutput{"", st.error()};
  return script_ ? script_(call) : base::CommandOutput{};
}

std::vector<FakeRunner::Call> FakeRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace velmor::testing
