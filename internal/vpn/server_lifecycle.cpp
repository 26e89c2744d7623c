// Creating, updating, enabling, disabling and deleting inbound servers,
// and bringing every server's unit to its recorded state.
#include "internal/vpn/server_lifecycle.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/rollback.hpp"
#include "internal/base/timestamp.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn {

using base::Context;
using base::fail;
using base::Result;
using base::Status;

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

Result<MutationResult> ServerLifecycle::Create(const Context& ctx, const ServerPreview& p) {
  if (p_.stateRoot.empty()) return fail("VPN_STATE_UNAVAILABLE");
  VELMOR_TRY(h_.init());
  ServerRecord r;
  r.schema = kServerSchema;
  r.input = static_cast<const ServerInput&>(p);
  const std::string recordFile = p_.store->recordPath(p.transport, p.name);
  const std::string provider = p_.servers->providerPath(r);
  VELMOR_TRY(absent(recordFile));
  if (!provider.empty()) VELMOR_TRY(absent(provider));
  VELMOR_TRY(h_.nameAvailable(ctx, p.name, p.transport, NewName::Server));
  r.createdAt = r.updatedAt = base::formatTimestamp(p_.now());

  // A secret directory left without its record may hold keys somebody
  // still wants; it is neither reused nor removed.
  const std::string secrets = p_.store->secretDir(p.transport, p.name);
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
  if (peerServerTransport(r.input.transport)) {
    VELMOR_TRY(p_.peers->createSecrets(r));
  } else if (r.input.transport == "openvpn") {
    VELMOR_TRY(p_.openvpn->createSecrets(r, p_.now()));
  } else {
    VELMOR_TRY(p_.ppp->createSecrets(r, p_.random));
  }
  if (!statefile::Write(p_.store->clientsPath(p.transport, p.name),
                        std::vector<ServerClientRecord>{})) {
    return fail("VPN_STATE_WRITE_FAILED");
  }
  if (r.input.transport == "openvpn" &&
      !statefile::Write(p_.store->revocationsPath(p.transport, p.name), std::vector<RevocationRecord>{})) {
    return fail("VPN_STATE_WRITE_FAILED");
  }
  VELMOR_TRY(writeProvider(r));
  (void)p_.units->disableNow(ctx, p_.servers->unit(r));
  Runtime rt = p_.servers->runtime(ctx, r);
  if (rt.active || rt.enabled) return fail("VPN_DISABLE_FAILED");
  if (!statefile::Write(recordFile, r)) return fail("VPN_STATE_WRITE_FAILED");
  cleanup.done();
  (void)base::removeFileAndSync(marker);
  return result(r, "created", false, false);
}

Status ServerLifecycle::rollbackUpdate(const ServerRecord& old) {
  Context ctx = Context::background().withTimeout(kRestoreTime);
  VELMOR_TRY(writeProvider(old));
  VELMOR_TRY(h_.firewall(ctx, &old));
  if (!old.enabled) return {};
  if (!p_.units->restart(ctx, p_.servers->unit(old))) {
    return fail("VPN_SERVER_LIFECYCLE_FAILED");
  }
  // A restart can exit cleanly and still leave the unit down; only a
  // server seen serving again counts as restored.
  Runtime rt = p_.servers->runtime(ctx, old);
  if (!rt.active || !rt.enabled) return fail("VPN_SERVER_LIFECYCLE_FAILED");
  return {};
}

Result<MutationResult> ServerLifecycle::Update(const Context& ctx, std::string_view transport,
                                               std::string_view name, const ServerInput& input) {
  VELMOR_ASSIGN_OR_RETURN(ServerRecord old, p_.store->load(transport, name));
  VELMOR_ASSIGN_OR_RETURN(vpn::ServerPreview p, normalizeServerInput(input));
  if (p.name != old.input.name || p.transport != old.input.transport)
    return fail("VPN_IDENTITY_IMMUTABLE");
  VELMOR_TRY(h_.checkUpdate(ctx, old, p));
  VELMOR_ASSIGN_OR_RETURN(auto clients, p_.store->clients(old));
  // Issued profiles carry addresses of the old network.
  if (!clients.empty() &&
      (p.serverAddress != old.input.serverAddress || p.clientNetwork != old.input.clientNetwork)) {
    return fail("VPN_SERVER_CLIENT_NETWORK_CONFLICT");
  }
  ServerRecord fresh = old;
  fresh.input = static_cast<const ServerInput&>(p);
  fresh.updatedAt = base::formatTimestamp(p_.now());
  VELMOR_TRY(writeProvider(fresh));

  auto undo = [&](const std::string& code) -> base::Error {
    if (!rollbackUpdate(old)) return base::Error("VPN_ROLLBACK_FAILED");
    return base::Error(code);
  };
  if (auto st = h_.firewall(ctx, &fresh); !st) {
    // The new configuration file is already in place: when putting the old
    // one back fails too, the caller must hear that files and router may
    // disagree, not only that the firewall failed.
    if (!rollbackUpdate(old)) return fail("VPN_ROLLBACK_FAILED");
    return fail(st.error());
  }
  if (old.enabled) {
    if (!p_.units->restart(ctx, p_.servers->unit(fresh))) {
      return fail(undo("VPN_SERVER_LIFECYCLE_FAILED"));
    }
    if (!reached(p_.servers->runtime(ctx, fresh), true))
      return fail(undo("VPN_SERVER_LIFECYCLE_FAILED"));
  }
  if (!statefile::Write(p_.store->recordPath(fresh.input.transport, fresh.input.name), fresh)) {
    return fail(undo("VPN_STATE_WRITE_FAILED"));
  }
  return result(fresh, "updated", fresh.enabled, fresh.enabled);
}

Runtime ServerLifecycle::waitRuntime(const Context& ctx, const ServerRecord& record) const {
  Context limited = ctx.withTimeout(kServerStartWait);
  Runtime rt = p_.servers->runtime(limited, record);
  while (!(rt.active && rt.enabled)) {
    if (!limited.sleepFor(kServerPoll)) return {false, rt.enabled};
    rt = p_.servers->runtime(limited, record);
  }
  return rt;
}

Status ServerLifecycle::rollbackToggle(const Runtime& was, const ServerRecord& record) const {
  Context ctx = Context::background().withTimeout(kToggleRollbackTime);
  const std::string unit = p_.servers->unit(record);
  VELMOR_TRY(p_.units->restore(ctx, unit, was));
  Runtime now = p_.servers->runtime(ctx, record);
  if (now.active != was.active || now.enabled != was.enabled) return fail("VPN_ROLLBACK_FAILED");
  return {};
}

Result<MutationResult> ServerLifecycle::Toggle(const Context& ctx, std::string_view transport,
                                               std::string_view name, bool enable,
                                               bool pptpConfirmed) {
  VELMOR_ASSIGN_OR_RETURN(ServerRecord old, p_.store->load(transport, name));
  const std::string& t = old.input.transport;
  if (!h_.adapterAvailable(t)) return fail("VPN_SERVER_ADAPTER_UNAVAILABLE");
  if (enable && t == "pptp" && !old.pptpAccepted && !pptpConfirmed)
    return fail("VPN_PPTP_CONFIRMATION_REQUIRED");
  if (enable && t == "l2tp" && h_.l2tpConflict) VELMOR_TRY(h_.l2tpConflict(ctx, old.input.name));
  VELMOR_TRY(writeProvider(old));
  auto restoreFirewall = [&]() -> Status {
    Context c = Context::background().withTimeout(kRestoreTime);
    return h_.firewall(c, &old);
  };
  // A table can be loaded and still fail its read-back: the rules of the
  // wanted state would then stay in force for a toggle that never happened.
  const ServerRecord wanted = withEnabled(old, enable);
  if (auto st = h_.firewall(ctx, &wanted); !st) {
    if (!restoreFirewall()) return fail("VPN_ROLLBACK_FAILED");
    return fail(st.error());
  }
  const Runtime was = p_.servers->runtime(ctx, old);

  const std::string unit = p_.servers->unit(old);
  const bool ran =
      static_cast<bool>(enable ? p_.units->enableNow(ctx, unit) : p_.units->disableNow(ctx, unit));
  Runtime is = ran ? p_.servers->runtime(ctx, old) : was;
  if (ran && enable && !reached(is, true)) is = waitRuntime(ctx, old);
  if (ran && reached(is, enable)) {
    ServerRecord fresh = withEnabled(old, enable);
    fresh.updatedAt = base::formatTimestamp(p_.now());
    if (enable && t == "pptp") fresh.pptpAccepted = true;
    if (statefile::Write(p_.store->recordPath(t, old.input.name), fresh)) {
      return result(fresh, enable ? "enabled" : "disabled", is.active, is.enabled);
    }
    if (!rollbackToggle(was, old) || !restoreFirewall()) return fail("VPN_ROLLBACK_FAILED");
    return fail("VPN_STATE_WRITE_FAILED");
  }
  // A command that failed half-way (enabled at boot, start refused) leaves
  // the unit between states, so it is put back just like a unit that did
  // not reach the wanted one.
  if (!rollbackToggle(was, old)) return fail("VPN_ROLLBACK_FAILED");
  (void)restoreFirewall();
  return fail("VPN_SERVER_LIFECYCLE_FAILED");
}

Status ServerLifecycle::RefuseActive(const Context& ctx, std::string_view transport,
                                     std::string_view name) {
  VELMOR_ASSIGN_OR_RETURN(ServerRecord r, p_.store->load(transport, name));
  Runtime rt = p_.servers->runtime(ctx, r);
  if (r.enabled || rt.active || rt.enabled) return fail("VPN_SERVER_ACTIVE");
  return {};
}

Result<MutationResult> ServerLifecycle::Delete(const Context& ctx, std::string_view transport,
                                               std::string_view name) {
  VELMOR_ASSIGN_OR_RETURN(ServerRecord r, p_.store->load(transport, name));
  Runtime rt = p_.servers->runtime(ctx, r);
  if (r.enabled || rt.active || rt.enabled) return fail("VPN_SERVER_ACTIVE");
  const std::string& t = r.input.transport;
  const std::string& n = r.input.name;
  const std::string provider = p_.servers->providerPath(r);
  // From here the server is going; should the daemon die half-way, start-up
  // finishes the removal of what the record no longer names.
  const std::string marker = unfinishedMarker(p_.store->secretDir(t, n));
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
  if (!base::removeFileAndSync(p_.store->recordPath(t, n))) {
    if (hadProvider) (void)writeProvider(r);
    (void)base::removeFileAndSync(marker);
    return fail("VPN_SERVER_DELETE_FAILED");
  }
  // The server is gone with its record: neither a pending download nor the
  // list kept of its last issue may outlive it, least of all into a new
  // server of the same name.
  h_.forget(t, n);
  std::error_code ec;
  std::filesystem::remove_all(p_.store->secretDir(t, n), ec);
  if (ec) return fail("VPN_SERVER_DELETE_FAILED");
  (void)base::removeFileAndSync(marker);
  return result(r, "deleted", false, false);
}

Status ServerLifecycle::writeProvider(const ServerRecord& record) {
  if (peerServerTransport(record.input.transport)) return p_.peers->write(record);
  if (record.input.transport == "pptp" || record.input.transport == "l2tp") return p_.ppp->write(record);
  if (record.input.transport == "openvpn") return p_.openvpn->write(record, p_.now());
  return fail("VPN_SERVER_ADAPTER_UNAVAILABLE");
}

Status ServerLifecycle::ReconcileAll(const Context& ctx) {
  VELMOR_ASSIGN_OR_RETURN(auto records, p_.store->records());
  for (const auto& r : records) {
    if (!normalizeServerInput(r.input)) return fail(forServer("VPN_STATE_INVALID", r));
    if (r.enabled && !h_.adapterAvailable(r.input.transport)) {
      return fail(forServer("VPN_SERVER_ADAPTER_UNAVAILABLE", r));
    }
    const std::string provider = p_.servers->providerPath(r);
    auto before = provider.empty() ? Result<std::string>(std::string()) : trustedConfig(provider);
    VELMOR_TRY(writeProvider(r));
    auto after = provider.empty() ? Result<std::string>(std::string()) : trustedConfig(provider);
    // A change cut short (a revoke, an issue, an update) may have left the
    // unit running an older file: its peers are not those of the record.
    // Starting an active unit changes nothing, so it is restarted.
    const bool stale = !before || !after || *before != *after;
    const std::string unit = p_.servers->unit(r);
    Runtime rt = p_.servers->runtime(ctx, r);
    const bool unitRuns = p_.units->active(ctx, unit);
    if (r.enabled && (stale || !reached(rt, true)) && unitRuns) {
      if (!p_.units->restart(ctx, unit) || !p_.units->enable(ctx, unit)) {
        return fail(forServer("VPN_RECONCILE_FAILED", r));
      }
      rt = waitRuntime(ctx, r);
    } else if (r.enabled && !reached(rt, true)) {
      if (!p_.units->enableNow(ctx, unit)) {
        return fail(forServer("VPN_RECONCILE_FAILED", r));
      }
      rt = waitRuntime(ctx, r);
    } else if (!r.enabled && (rt.active || rt.enabled)) {
      if (!p_.units->disableNow(ctx, unit)) {
        return fail(forServer("VPN_RECONCILE_FAILED", r));
      }
      rt = p_.servers->runtime(ctx, r);
    }
    if (!reached(rt, r.enabled)) return fail(forServer("VPN_RECONCILE_FAILED", r));
  }
  return h_.firewall(ctx, nullptr);
}

}  // namespace velmor::vpn
