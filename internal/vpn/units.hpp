// The systemd units of single tunnels: every `systemctl` command the manager
// runs on one uplink's or one server's unit. (Asking many units at once is
// the observation's, observe.hpp.)
//
// The commands run as given to the runner, with no shell; a unit name is a
// tunnel name the manager checked, inside a template of its transport row.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/command_runner.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/vpn/observe.hpp"

namespace velmor::vpn {

class UnitControl {
 public:
  UnitControl() = default;
  explicit UnitControl(std::shared_ptr<base::CommandRunner> runner) : runner_(std::move(runner)) {}

  // `systemctl is-active UNIT` and `is-enabled UNIT`: whether it printed
  // "active" or "enabled". The exit status is part of the answer ("inactive"
  // exits 3), so any other word, or none, is a no.
  bool active(const base::Context& ctx, std::string_view unit) const;
  bool enabled(const base::Context& ctx, std::string_view unit) const;

  // `systemctl enable --now`, `disable --now`, `restart` and `enable`: the
  // command's own error when it fails.
  [[nodiscard]] base::Status enableNow(const base::Context& ctx, std::string_view unit) const;
  [[nodiscard]] base::Status disableNow(const base::Context& ctx, std::string_view unit) const;
  [[nodiscard]] base::Status restart(const base::Context& ctx, std::string_view unit) const;
  [[nodiscard]] base::Status enable(const base::Context& ctx, std::string_view unit) const;
  // Puts the unit back as `was` saw it: enabled or disabled at boot first,
  // then started or stopped; the first failing command's error.
  [[nodiscard]] base::Status restore(const base::Context& ctx, std::string_view unit,
                                     const Runtime& was) const;

 private:
  std::string word(const base::Context& ctx, const char* verb, std::string_view unit) const;
  [[nodiscard]] base::Status run(const base::Context& ctx, std::vector<std::string> args) const;

  std::shared_ptr<base::CommandRunner> runner_;
};

}  // namespace velmor::vpn
