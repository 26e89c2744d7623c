#include "internal/awggateway/gateway_state.hpp"

#include <fmt/format.h>

#include "internal/awggateway/service.hpp"
#include "internal/statefile/statefile.hpp"

namespace velmor::awggateway {
namespace {

constexpr const char* kStateInvalid = "AWG_GATEWAY_STATE_INVALID";

// Lenient decoding leaves a member alone both for an absent key and for a
// null, and an empty "routes" map is valid while a missing one is not: this
// record tells them apart, as a JSON null stays null only when the key was
// absent or null.
struct RoutesPresence {
  base::json::Value routes;

  static constexpr auto jsonFields() { return std::tuple{base::json::field("routes", &RoutesPresence::routes)}; }
};

base::Result<DiskState> decodeState(std::string_view data) {
  DiskState state;
  state.schema = 0;  // a file without "schema" is not schema 1
  VELMOR_TRY(base::json::decode(data, state, base::json::Mode::Lenient));
  if (state.schema != kStateSchema) return base::fail(fmt::format("schema {}", state.schema));
  RoutesPresence presence;
  VELMOR_TRY(base::json::decode(data, presence, base::json::Mode::Lenient));
  if (presence.routes.is_null()) return base::fail("no routes");
  return state;
}

}  // namespace

std::string uplinkRouteKey(std::string_view transport, std::string_view name) {
  return fmt::format("{}/{}", transport, name);
}

base::Result<DiskState> loadStateFile(const std::string& path) {
  auto data = statefile::ReadBytes(path);
  if (!data && data.error().isNotExist()) return DiskState{};
  if (!data) return base::fail(data.error().wrap(kStateInvalid));
  auto state = decodeState(*data);
  if (!state) return base::fail(state.error().wrap(kStateInvalid));
  // Files written before failover existed name only the current egress,
  // which then is also the chosen one; the next write stores it.
  for (auto& [name, route] : state->routes) {
    if (route.preferredEgressInterface.empty()) route.preferredEgressInterface = route.egressInterface;
  }
  return state;
}

base::Status writeStateFile(const std::string& path, const DiskState& state) {
  auto st = statefile::Write(path, state);
  // Refused before anything is replaced: the state stays readable.
  if (!st && statefile::tooLarge(st.error())) return base::fail(st.error().wrap("AWG_GATEWAY_STATE_TOO_LARGE"));
  return st;
}

base::Result<DiskState> Service::loadState() const { return loadStateFile(statePath_); }

base::Status Service::writeState(const DiskState& state) { return writeStateFile(statePath_, state); }

}  // namespace velmor::awggateway
