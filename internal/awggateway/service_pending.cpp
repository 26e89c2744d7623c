// Server changes that a crash cut short. Creating, updating and deleting a
// server each change the manager's files and gateway.json, which no single
// write covers; a mark written before the first and removed after the last
// tells start-up which change to finish or undo. A server without a mark
// is never touched.
#include "internal/awggateway/service.hpp"
#include "internal/base/log.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::awggateway {

namespace {

constexpr std::string_view kPrefix = "pending-";

}  // namespace

Result<Service::PendingMark> Service::markPending(const PendingServerChange& change) {
  // The name becomes part of a path only once it is a valid name; the
  // manager refuses any other before it changes anything.
  if (vpn::validName(change.name)) {
    VELMOR_TRY(statefile::Write(stateDir() + "/" + std::string(kPrefix) + change.name + ".json", change));
  }
  return PendingMark(*this, change.name);
}

void Service::clearPending(const std::string& name) {
  if (!vpn::validName(name)) return;
  (void)base::removeFileAndSync(stateDir() + "/" + std::string(kPrefix) + name + ".json");
}

void Service::finishPendingServerChanges(const Context& ctx) {
  auto entries = base::listDir(stateDir());
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.isDir || !e.name.starts_with(kPrefix) || !e.name.ends_with(".json")) continue;
    PendingServerChange p;
    if (!statefile::Read(stateDir() + "/" + e.name, p) || !vpn::validName(p.name) ||
        e.name != std::string(kPrefix) + p.name + ".json") {
      continue;
    }
    auto state = loadState();
    if (!state) return;
    auto record = vpn_->serverStore().load(p.transport, p.name);
    const bool routed = state->routes.contains(p.name);
    if (p.change == "update") {
      // The update may have reached either side or both: the input and
      // route before it are put back on both, as its rollback would.
      if (record) (void)vpn_->UpdateServer(ctx, p.transport, p.name, p.input);
      if (routed) {
        state->routes[p.name] = p.route;
        (void)writeState(*state);
      }
    } else if (record && !routed) {
      // A create that never recorded its route, or a delete that removed
      // it: either way the server goes. A delete only starts with a
      // disabled and stopped server, so the manager's refusal cannot hit.
      if (auto st = vpn_->DeleteServer(ctx, p.transport, p.name); !st) {
        base::logLine("awg server change not finished: server=" + p.name + " " + st.error().text());
        continue;
      }
    }
    clearPending(p.name);
  }
}

}  // namespace velmor::awggateway
