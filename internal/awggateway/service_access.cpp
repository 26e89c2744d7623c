// The access lists inside the service: the stored record, applying a
// change with its rollback, the two endpoints and the refresh loop.
#include <chrono>

#include "internal/awggateway/service.hpp"
#include "internal/base/log.hpp"
#include "internal/statefile/statefile.hpp"

namespace velmor::awggateway {

using namespace std::chrono_literals;

namespace {

constexpr auto kAccessPeriod = 15s;
constexpr auto kAccessResolveLimit = 20s;
constexpr auto kAccessApplyLimit = 10s;

}  // namespace

Result<AccessLists> loadAccessListsFile(const std::string& path) {
  AccessLists lists;
  auto data = statefile::ReadBytes(path);
  if (!data && data.error().isNotExist()) return lists;
  if (!data) return base::fail(data.error().wrap("ACL_STATE_INVALID"));
  if (auto st = base::json::decode(*data, lists, base::json::Mode::Lenient); !st) {
    return base::fail(st.error().wrap("ACL_STATE_INVALID"));
  }
  VELMOR_TRY(compileAccessList(lists.global.domains, lists.global.cidrs));
  for (const auto& [server, list] : lists.servers) {
    if (!validAccessServerName(server)) return base::fail("ACL_SERVER_INVALID");
    if (auto compiled = compileAccessList(list.domains, list.cidrs); !compiled) {
      // The server's name leads the detail, not the code: a reply names
      // only codes.
      return base::fail("ACL_STATE_INVALID: " + server + ":" + compiled.error().text());
    }
  }
  return lists;
}

Result<AccessLists> Service::loadAccessLists() const { return loadAccessListsFile(accessPath_); }

Status Service::commitAccessLists(const Context& ctx, const AccessLists& next, const AccessLists& previous) {
  if (auto st = statefile::Write(accessPath_, next); !st) {
    // The reader would refuse the record: it is not written, and the lists
    // stored before stay in force.
    if (statefile::tooLarge(st.error())) return base::fail(st.error().wrap("ACL_TOO_LARGE"));
    return st;
  }
  auto apply = [&]() -> Status {
    VELMOR_ASSIGN_OR_RETURN(DiskState state, loadState());
    VELMOR_ASSIGN_OR_RETURN(auto enabled, enabledServers(ctx));
    VELMOR_ASSIGN_OR_RETURN(auto confined, confinedServers(enabled));
    VELMOR_ASSIGN_OR_RETURN(auto before, accessRules(previous, state.routes, confined));
    VELMOR_ASSIGN_OR_RETURN(auto after, accessRules(next, state.routes, confined));
    // Most refreshes only move expiry times; the kernel's table is
    // rewritten only when what it blocks changes.
    if (before.sets == after.sets && before.input == after.input && before.forward == after.forward) return {};
    // `next` is what the file now holds: its pieces are applied as they
    // are, not read and rendered again.
    return applyFirewall(ctx, state.routes, confined, after);
  };
  Status applied = apply();
  if (applied) return {};
  if (auto st = statefile::Write(accessPath_, previous); !st) return base::fail(st.error().wrap("ACL_ROLLBACK_FAILED"));
  // The caller's deadline may be what failed; putting the old rules back
  // gets a time of its own.
  Context restore = Context::background().withTimeout(kAccessApplyLimit);
  if (auto st = reconcileRoutes(restore); !st) return base::fail(st.error().wrap("ACL_ROLLBACK_FAILED"));
  return applied;
}

policyresolver::Resolver Service::accessResolver() const {
  auto now = options_.now;
  return policyresolver::Resolver{
      options_.dnsExchange ? options_.dnsExchange : policyresolver::ExchangeFunc(policyresolver::exchangeDNS),
      [now] { return std::chrono::time_point_cast<std::chrono::system_clock::duration>(now()); }};
}

OpResult<AccessLists> Service::AccessListsGet(const Context&, Unread) {
  auto lists = loadAccessLists();
  if (!lists) return refuse(Refusal::Unavailable, lists.error());
  return std::move(*lists);
}

OpResult<AccessLists> Service::AccessListsSave(const Context& ctx, AccessListSave request) {
  if (auto compiled = compileAccessList(request.list.domains, request.list.cidrs); !compiled) {
    return refuse(Refusal::Invalid, compiled.error());
  }
  auto previous = loadAccessLists();
  if (!previous) return refuse(Refusal::Unavailable, previous.error());
  AccessLists working = *previous;
  if (request.server.empty()) {
    working.global = request.list;
  } else {
    auto state = loadState();
    if (!state) return refuse(Refusal::Unavailable, state.error());
    if (!state->routes.contains(request.server)) return refuseCode(Refusal::Invalid, "ACL_SERVER_INVALID");
    working.servers[request.server] = request.list;
  }
  Context resolving = ctx.withTimeout(kAccessResolveLimit);
  auto refreshed = refreshAccessWithResolver(resolving, working, true, accessResolver());
  resolving.cancel();
  if (!refreshed) return refuse(Refusal::Invalid, refreshed.error());
  if (auto st = commitAccessLists(ctx, working, *previous); !st) {
    return refuse(st.error().code() == "ACL_TOO_LARGE" ? Refusal::Invalid : Refusal::Unavailable, st.error());
  }
  return working;
}

void Service::accessListsPass(const Context& ctx) {
  Result<AccessLists> snapshot = base::fail("");
  {
    auto lock = exclusive();
    snapshot = loadAccessLists();
  }
  if (!snapshot) {
    base::logLine("access list state unavailable");
    return;
  }
  AccessLists working = *snapshot;  // value copy: shares nothing with the snapshot
  Context resolving = ctx.withTimeout(kAccessResolveLimit);
  auto changed = refreshAccessWithResolver(resolving, working, false, accessResolver());
  resolving.cancel();
  if (!changed) {
    base::logLine("access list refresh: " + changed.error().text());
    return;
  }
  if (!*changed || ctx.done()) return;
  auto lock = exclusive();
  // A save while the names were resolved wins: its lists were resolved
  // themselves, and this pass's result belongs to lists that are gone.
  auto current = loadAccessLists();
  if (!current || *current != *snapshot) return;
  Context applying = ctx.withTimeout(kAccessApplyLimit);
  Status st = commitAccessLists(applying, working, *snapshot);
  applying.cancel();
  if (!st) base::logLine("access list apply: " + st.error().text());
}

void Service::RunAccessLists(const Context& ctx) {
  ctx.every(kAccessPeriod, [&] { accessListsPass(ctx); });
}

}  // namespace velmor::awggateway
