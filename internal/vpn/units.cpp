/*
 * Asks about and changes single systemd units through a shared command runner. Questions go
 * through word, which keeps the printed answer, and changes go through run, which keeps the
 * command's error. Nothing is cached, and a default-constructed UnitControl has no runner, so it
 * must be replaced before use.
 */
#include "internal/vpn/units.hpp"

#include "internal/base/text.hpp"

namespace velmor::vpn {

std::string UnitControl::word(const base::Context& ctx, const char* verb,
                              std::string_view unit) const {
  // The error is left aside because a plain "inactive" also exits non-zero; a command that printed
  // nothing gives an empty word, which is a no.
  auto out = runner_->Run(ctx, "systemctl", {verb, std::string(unit)});
  return std::string(base::trimSpace(out.output));
}

bool UnitControl::active(const base::Context& ctx, std::string_view unit) const {
  return word(ctx, "is-active", unit) == "active";
}

bool UnitControl::enabled(const base::Context& ctx, std::string_view unit) const {
  return word(ctx, "is-enabled", unit) == "enabled";
}

base::Status UnitControl::run(const base::Context& ctx, std::vector<std::string> args) const {
  auto out = runner_->Run(ctx, "systemctl", std::move(args));
  if (out.error) return base::fail(*out.error);
  return {};
}

base::Status UnitControl::enableNow(const base::Context& ctx, std::string_view unit) const {
  return run(ctx, {"enable", "--now", std::string(unit)});
}

base::Status UnitControl::disableNow(const base::Context& ctx, std::string_view unit) const {
  return run(ctx, {"disable", "--now", std::string(unit)});
}

base::Status UnitControl::restart(const base::Context& ctx, std::string_view unit) const {
  return run(ctx, {"restart", std::string(unit)});
}

base::Status UnitControl::enable(const base::Context& ctx, std::string_view unit) const {
  return run(ctx, {"enable", std::string(unit)});
}

base::Status UnitControl::restore(const base::Context& ctx, std::string_view unit,
                                  const Runtime& was) const {
  // Without --now the boot setting leaves the running state alone, so an enabled but stopped unit
  // gets "enable" and then "stop".
  VELMOR_TRY(run(ctx, {was.enabled ? "enable" : "disable", std::string(unit)}));
  return run(ctx, {was.active ? "start" : "stop", std::string(unit)});
}

}  // namespace velmor::vpn
