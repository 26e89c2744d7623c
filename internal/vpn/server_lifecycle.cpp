// Creating, updating, enabling, disabling and deleting inbound servers,
// and bringing every server's unit to its recorded state. Each change is
// checked first, applied in a fixed order and verified by observing the
// server; the record is written last, so that it always describes a state
// that was reached, and a failed step undoes the earlier ones.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/rollback.hpp"
#include "internal/base/timestamp.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/vpn/manager.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn {

using base::fail;

namespace {

constexpr auto kServerStartWait = std::chrono::seconds(15);
constexpr auto kServerPoll = std::chrono::milliseconds(200);
constexpr auto kToggleRollbackTime = std::chrono::seconds(12);
// Undo steps outside the toggle rollback (firewall, configuration and the
// restart of an update) get the same bound, free of the request's.
constexpr auto kRestoreTime = std::chrono::seconds(15);

MutationResult result(const ServerRecord& r, std::string state, bool active, bool autostart) {
  return {std::move(state), r.input.name, r.input.transport, active, autostart};
}

// "VPN_SERVER_EXISTS" when something is at `path` (links not followed).
Status absent(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return fail("VPN_SERVER_EXISTS");
  if (errno != ENOENT) return fail(base::Error::fromErrno("stat", path, errno));
  return {};
}

ServerRecord withEnabled(ServerRecord r, bool enabled) {
  r.enabled = enabled;
  return r;
}

bool reached(const Runtime& rt, bool wanted) { return rt.active == wanted && rt.enabled == wanted; }

base::Error forServer(const std::string& code, const ServerRecord& r) {
  return base::Error(code + ": " + serverKey(r.input.transport, r.input.name));
}

}  // namespace

Result<MutationResult> Manager::CreateServer(const Context& ctx, const ServerInput& input) {
  VELMOR_ASSIGN_OR_RETURN(CheckedServer plan, ServerPreview(ctx, "", "", input));
  return CreateServer(ctx, plan);
}

Result<MutationResult> Manager::CreateServer(const Context& ctx, const CheckedServer& plan) {
  std::lock_guard lock(mu_);
  const vpn::ServerPreview& p = plan.preview();
  // Certificates and PPP password files are not built for these yet; a
  // server without them could never run, so none is stored.
  if (!peerServerTransport(p.transport)) return fail("VPN_SERVER_ADAPTER_UNAVAILABLE");
  if (stateRoot_.empty()) return fail("VPN_STATE_UNAVAILABLE");
  VELMOR_TRY(Init());
  ServerRecord r;
  r.schema = kServerSchema;
  r.input = static_cast<const ServerInput&>(p);
  const std::string recordFile = store_.recordPath(p.transport, p.name);
  const std::string provider = serverProviderPath(r);
  VELMOR_TRY(absent(recordFile));
  if (!provider.empty()) VELMOR_TRY(absent(provider));
  VELMOR_TRY(nameAvailable(ctx, p.name, p.transport, NewName::Server));
  r.createdAt = r.updatedAt = base::formatTimestamp(now());

  // A secret directory left without its record may hold keys somebody
  // still wants; it is neither reused nor removed.
  const std::string secrets = store_.secretDir(p.transport, p.name);
  const std::string marker = unfinishedMarker(secrets);
  // Until the record exists, a mark beside the directory says a creation is
  // in progress, so that start-up after a crash may remove what it made.
  // A directory that is already there is not ours, nor is its mark.
  struct stat existing;
  if (::lstat(secrets.c_str(), &existing) == 0) return fail("VPN_STATE_WRITE_FAILED");
  if (!statefile::Bytes(marker, "", 0600)) return fail("VPN_STATE_WRITE_FAILED");
  if (::mkdir(secrets.c_str(), 0700) != 0) {
    (void)base::removeFileAndSync(marker);
    return fail("VPN_STATE_WRITE_FAILED");
  }
  base::Rollback cleanup;
  cleanup.onFailure([secrets, recordFile, provider, marker](const Context&) -> Status {
    std::error_code ignored;
    std::filesystem::remove_all(secrets, ignored);
    (void)base::removeFileAndSync(recordFile);
    if (!provider.empty()) (void)base::removeFileAndSync(provider);
    (void)base::removeFileAndSync(marker);
    return {};
  });
  if (!ensurePrivateDir(secrets)) return fail("VPN_STATE_WRITE_FAILED");
  VELMOR_TRY(peers_.createSecrets(r));
  if (!statefile::Write(store_.clientsPath(p.transport, p.name),
                        std::vector<ServerClientRecord>{})) {
    return fail("VPN_STATE_WRITE_FAILED");
  }
  VELMOR_TRY(writeServerProvider(r));
  (void)units_.disableNow(ctx, serverUnit(r));
  Runtime rt = serverRuntime(ctx, r);
  if (rt.active || rt.enabled) return fail("VPN_DISABLE_FAILED");
  if (!statefile::Write(recordFile, r)) return fail("VPN_STATE_WRITE_FAILED");
  cleanup.done();
  (void)base::removeFileAndSync(marker);
  return result(r, "created", false, false);
}

namespace {

// The configuration, firewall and unit of the record as it was before an
// update, each step under its own bound.
Status rollbackServerUpdate(Manager& m, const ServerRecord& old) {
  Context ctx = Context::background().withTimeout(kRestoreTime);
  VELMOR_TRY(m.writeServerProvider(old));
  VELMOR_TRY(m.applyServerFirewall(ctx, &old, nullptr));
  if (!old.enabled) return {};
  if (!m.units().restart(ctx, m.serverUnit(old))) {
    return fail("VPN_SERVER_LIFECYCLE_FAILED");
  }
  // A restart can exit cleanly and still leave the unit down; only a
  // server seen serving again counts as restored.
  Runtime rt = m.serverRuntime(ctx, old);
  if (!rt.active || !rt.enabled) return fail("VPN_SERVER_LIFECYCLE_FAILED");
  return {};
}

}  // namespace

Result<MutationResult> Manager::UpdateServer(const Context& ctx, std::string_view transport,
                                             std::string_view name, const ServerInput& input) {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(ServerRecord old, store_.load(transport, name));
  VELMOR_ASSIGN_OR_RETURN(vpn::ServerPreview p, normalizeServerInput(input));
  if (p.name != old.input.name || p.transport != old.input.transport)
    return fail("VPN_IDENTITY_IMMUTABLE");
  VELMOR_TRY(validateServerConflicts(&old, p));
  VELMOR_TRY(serverPortAvailable(ctx, &old, p));
  VELMOR_ASSIGN_OR_RETURN(auto clients, store_.clients(old));
  // Issued profiles carry addresses of the old network.
  if (!clients.empty() &&
      (p.serverAddress != old.input.serverAddress || p.clientNetwork != old.input.clientNetwork)) {
    return fail("VPN_SERVER_CLIENT_NETWORK_CONFLICT");
  }
  ServerRecord fresh = old;
  fresh.input = static_cast<const ServerInput&>(p);
  fresh.updatedAt = base::formatTimestamp(now());
  VELMOR_TRY(writeServerProvider(fresh));

  auto undo = [&](const std::string& code) -> base::Error {
    if (!rollbackServerUpdate(*this, old)) return base::Error("VPN_ROLLBACK_FAILED");
    return base::Error(code);
  };
  if (auto st = applyServerFirewall(ctx, &fresh, nullptr); !st) {
    // The new configuration file is already in place: when putting the old
    // one back fails too, the caller must hear that files and router may
    // disagree, not only that the firewall failed.
    if (!rollbackServerUpdate(*this, old)) return fail("VPN_ROLLBACK_FAILED");
    return fail(st.error());
  }
  if (old.enabled) {
    if (!units_.restart(ctx, serverUnit(fresh))) {
      return fail(undo("VPN_SERVER_LIFECYCLE_FAILED"));
    }
    if (!reached(serverRuntime(ctx, fresh), true)) return fail(undo("VPN_SERVER_LIFECYCLE_FAILED"));
  }
  if (!statefile::Write(store_.recordPath(fresh.input.transport, fresh.input.name), fresh)) {
    return fail(undo("VPN_STATE_WRITE_FAILED"));
  }
  return result(fresh, "updated", fresh.enabled, fresh.enabled);
}

Runtime Manager::waitServerRuntime(const Context& ctx, const ServerRecord& record) {
  Context limited = ctx.withTimeout(kServerStartWait);
  Runtime rt = serverRuntime(limited, record);
  while (!(rt.active && rt.enabled)) {
    if (!limited.sleepFor(kServerPoll)) return {false, rt.enabled};
    rt = serverRuntime(limited, record);
  }
  return rt;
}

Status Manager::rollbackServerToggle(const Runtime& was, const ServerRecord& record) {
  Context ctx = Context::background().withTimeout(kToggleRollbackTime);
  const std::string unit = serverUnit(record);
  VELMOR_TRY(units_.restore(ctx, unit, was));
  Runtime now = serverRuntime(ctx, record);
  if (now.active != was.active || now.enabled != was.enabled) return fail("VPN_ROLLBACK_FAILED");
  return {};
}

Result<MutationResult> Manager::ToggleServer(const Context& ctx, std::string_view transport,
                                             std::string_view name, bool enable,
                                             bool pptpConfirmed) {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(ServerRecord old, store_.load(transport, name));
  const std::string& t = old.input.transport;
  if (!serverAdapterAvailable(t)) return fail("VPN_SERVER_ADAPTER_UNAVAILABLE");
  if (enable && t == "pptp" && !old.pptpAccepted && !pptpConfirmed)
    return fail("VPN_PPTP_CONFIRMATION_REQUIRED");
  // The one-L2TP-instance check belongs here once L2TP servers can be
  // built; until then writeServerProvider refuses them.
  VELMOR_TRY(writeServerProvider(old));
  auto restoreFirewall = [&]() -> Status {
    Context c = Context::background().withTimeout(kRestoreTime);
    return applyServerFirewall(c, &old, nullptr);
  };
  // A table can be loaded and still fail its read-back: the rules of the
  // wanted state would then stay in force for a toggle that never happened.
  const ServerRecord wanted = withEnabled(old, enable);
  if (auto st = applyServerFirewall(ctx, &wanted, nullptr); !st) {
    if (!restoreFirewall()) return fail("VPN_ROLLBACK_FAILED");
    return fail(st.error());
  }
  const Runtime was = serverRuntime(ctx, old);

  const std::string unit = serverUnit(old);
  const bool ran = static_cast<bool>(enable ? units_.enableNow(ctx, unit) : units_.disableNow(ctx, unit));
  Runtime is = ran ? serverRuntime(ctx, old) : was;
  if (ran && enable && !reached(is, true)) is = waitServerRuntime(ctx, old);
  if (ran && reached(is, enable)) {
    ServerRecord fresh = withEnabled(old, enable);
    fresh.updatedAt = base::formatTimestamp(now());
    if (enable && t == "pptp") fresh.pptpAccepted = true;
    if (statefile::Write(store_.recordPath(t, old.input.name), fresh)) {
      return result(fresh, enable ? "enabled" : "disabled", is.active, is.enabled);
    }
    if (!rollbackServerToggle(was, old) || !restoreFirewall()) return fail("VPN_ROLLBACK_FAILED");
    return fail("VPN_STATE_WRITE_FAILED");
  }
  // A command that failed half-way (enabled at boot, start refused) leaves
  // the unit between states, so it is put back just like a unit that did
  // not reach the wanted one.
  if (!rollbackServerToggle(was, old)) return fail("VPN_ROLLBACK_FAILED");
  (void)restoreFirewall();
  return fail("VPN_SERVER_LIFECYCLE_FAILED");
}

Result<std::set<std::string>> Manager::EnabledServerNames() {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(auto records, store_.records());
  std::set<std::string> names;
  for (const auto& r : records) {
    if (r.enabled) names.insert(r.input.name);
  }
  return names;
}

Status Manager::RefuseActiveServer(const Context& ctx, std::string_view transport, std::string_view name) {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(ServerRecord r, store_.load(transport, name));
  Runtime rt = serverRuntime(ctx, r);
  if (r.enabled || rt.active || rt.enabled) return fail("VPN_SERVER_ACTIVE");
  return {};
}

Result<MutationResult> Manager::DeleteServer(const Context& ctx, std::string_view transport,
                                             std::string_view name) {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(ServerRecord r, store_.load(transport, name));
  Runtime rt = serverRuntime(ctx, r);
  if (r.enabled || rt.active || rt.enabled) return fail("VPN_SERVER_ACTIVE");
  const std::string& t = r.input.transport;
  const std::string& n = r.input.name;
  // A server made again under this name must not meet the list kept of
  // this one.
  lastIssued_.reset();
  const std::string provider = serverProviderPath(r);
  // From here the server is going; should the daemon die half-way, start-up
  // finishes the removal of what the record no longer names.
  const std::string marker = unfinishedMarker(store_.secretDir(t, n));
  if (!statefile::Bytes(marker, "", 0600)) return fail("VPN_SERVER_DELETE_FAILED");
  bool hadProvider = false;
  if (!provider.empty()) {
    if (auto st = base::removeFileAndSync(provider); st) {
      hadProvider = true;
    } else if (!st.error().isNotExist()) {
      (void)base::removeFileAndSync(marker);
      return fail("VPN_SERVER_DELETE_FAILED");
    }
  }
  if (!base::removeFileAndSync(store_.recordPath(t, n))) {
    if (hadProvider) (void)writeServerProvider(r);
    (void)base::removeFileAndSync(marker);
    return fail("VPN_SERVER_DELETE_FAILED");
  }
  // The server is gone with its record: a pending download must not hand
  // out a profile for it, least of all to a new server of the same name.
  exports_.forget(t, n);
  std::error_code ec;
  std::filesystem::remove_all(store_.secretDir(t, n), ec);
  if (ec) return fail("VPN_SERVER_DELETE_FAILED");
  (void)base::removeFileAndSync(marker);
  return result(r, "deleted", false, false);
}

Status Manager::reconcileServers(const Context& ctx) {
  VELMOR_ASSIGN_OR_RETURN(auto records, store_.records());
  for (const auto& r : records) {
    if (!normalizeServerInput(r.input)) return fail(forServer("VPN_STATE_INVALID", r));
    if (r.enabled && !serverAdapterAvailable(r.input.transport)) {
      return fail(forServer("VPN_SERVER_ADAPTER_UNAVAILABLE", r));
    }
    const std::string provider = serverProviderPath(r);
    auto before = provider.empty() ? Result<std::string>(std::string()) : trustedConfig(provider);
    VELMOR_TRY(writeServerProvider(r));
    auto after = provider.empty() ? Result<std::string>(std::string()) : trustedConfig(provider);
    // A change cut short (a revoke, an issue, an update) may have left the
    // unit running an older file: its peers are not those of the record.
    // Starting an active unit changes nothing, so it is restarted.
    const bool stale = !before || !after || *before != *after;
    const std::string unit = serverUnit(r);
    Runtime rt = serverRuntime(ctx, r);
    const bool unitRuns = units_.active(ctx, unit);
    if (r.enabled && (stale || !reached(rt, true)) && unitRuns) {
      if (!units_.restart(ctx, unit) || !units_.enable(ctx, unit)) {
        return fail(forServer("VPN_RECONCILE_FAILED", r));
      }
      rt = waitServerRuntime(ctx, r);
    } else if (r.enabled && !reached(rt, true)) {
      if (!units_.enableNow(ctx, unit)) {
        return fail(forServer("VPN_RECONCILE_FAILED", r));
      }
      rt = waitServerRuntime(ctx, r);
    } else if (!r.enabled && (rt.active || rt.enabled)) {
      if (!units_.disableNow(ctx, unit)) {
        return fail(forServer("VPN_RECONCILE_FAILED", r));
      }
      rt = serverRuntime(ctx, r);
    }
    if (!reached(rt, r.enabled)) return fail(forServer("VPN_RECONCILE_FAILED", r));
  }
  return applyServerFirewall(ctx, nullptr, nullptr);
}

}  // namespace velmor::vpn
