// The failover pass and its loop; one pass at a time, under the service's
// mutex like every control request.
#include "internal/awggateway/failover.hpp"

#include <algorithm>
#include <chrono>

#include "internal/awggateway/routing.hpp"
#include "internal/awggateway/service.hpp"
#include "internal/awggateway/uplinks.hpp"
#include "internal/base/log.hpp"

namespace velmor::awggateway {

using namespace std::chrono_literals;

namespace {

constexpr auto kFailoverPeriod = 10s;
constexpr auto kFailoverPassLimit = 8s;

bool isCandidate(const vpn::Tunnel& t) {
  return uplinkTransport(t.transport) && t.active && t.autostart;
}

bool readyIn(const std::map<std::string, bool>& ready, const std::string& name) {
  auto it = ready.find(name);
  return it != ready.end() && it->second;
}

}  // namespace

bool handshakeReady(const vpn::Tunnel& t) {
  return t.handshakeAgeSeconds && *t.handshakeAgeSeconds <= kReadyHandshakeAge;
}

FailoverCandidates failoverCandidates(const std::vector<vpn::Tunnel>& tunnels) {
  FailoverCandidates out;
  for (const auto& t : tunnels) {
    if (!isCandidate(t)) continue;
    out.names.push_back(t.name);
    out.ready[t.name] = handshakeReady(t);
  }
  std::sort(out.names.begin(), out.names.end());
  out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
  return out;
}

std::string selectServerEgress(const std::vector<std::string>& candidates, const std::map<std::string, bool>& ready,
                               const std::map<std::string, int>& failCounts, const ServerRoute& route) {
  const std::string& current = route.egressInterface;
  std::string preferred = route.preferredEgressInterface;
  if (systemEgress(preferred) || systemEgress(current)) return systemEgress(preferred) ? preferred : current;
  if (preferred.empty()) preferred = current;
  if (preferred != current && readyIn(ready, preferred)) return preferred;
  auto strikes = failCounts.find(current);
  if (!readyIn(ready, current) && strikes != failCounts.end() && strikes->second >= kFailoverStrikes) {
    for (const auto& name : candidates) {
      if (name != current && readyIn(ready, name)) return name;
    }
  }
  return current;
}

Status Service::reconcileFailover(const Context& ctx) {
  if (routingStale_) VELMOR_TRY(reconcileRoutes(ctx));
  // One look at the uplinks and servers and one at the routing, whatever
  // their number: a pass that moves nothing costs a few commands.
  VELMOR_ASSIGN_OR_RETURN(auto view, vpn_->View(ctx));
  const FailoverCandidates candidates = failoverCandidates(view.tunnels.tunnels);
  for (const auto& name : candidates.names) {
    failCounts_[name] = candidates.ready.at(name) ? 0 : failCounts_[name] + 1;
  }
  VELMOR_ASSIGN_OR_RETURN(DiskState state, loadState());
  const auto enabled = enabledIn(view.servers);
  std::optional<RoutingSnapshot> routing;
  bool systemInUse = false;
  bool moved = false;
  for (auto& [name, route] : state.routes) {
    if (route.preferredEgressInterface.empty()) route.preferredEgressInterface = route.egressInterface;
    auto on = enabled.find(name);
    if (on == enabled.end() || !on->second) continue;
    systemInUse = systemInUse || systemEgress(route.egressInterface);
    const std::string next = selectServerEgress(candidates.names, candidates.ready, failCounts_, route);
    if (next == route.egressInterface) {
      if (!routing) {
        VELMOR_ASSIGN_OR_RETURN(routing, readRouting(ctx, *options_.runner));
      }
      VELMOR_TRY(repairRoute(ctx, *options_.runner, route, *routing));
      continue;
    }
    ServerRoute changed = route;
    changed.egressInterface = next;
    if (auto st = reconcileRoute(ctx, *options_.runner, true, changed); !st) {
      // Put the server back on the uplink the state file names, so that
      // the kernel and the file agree until the next pass tries again.
      (void)reconcileRoute(Context::background().withTimeout(kFailoverPassLimit), *options_.runner, true, route);
      return st;
    }
    route = std::move(changed);
    moved = true;
  }
  if (moved) {
    VELMOR_TRY(reconcileFirewall(ctx, state.routes, enabled));
    return writeState(state);
  }
  if (systemInUse) return reconcileFirewall(ctx, state.routes, enabled);
  return {};
}

void Service::RunFailover(const Context& ctx) {
  ctx.every(kFailoverPeriod, [&] {
    Status st;
    {
      // The limit counts from the lock, so that a pass waiting behind a
      // long toggle still has its whole time for its own commands.
      auto lock = exclusive();
      Context pass = ctx.withTimeout(kFailoverPassLimit);
      st = reconcileFailover(pass);
      pass.cancel();
    }
    // A pass cut short by the daemon's own stop has not failed: the next
    // start runs one from the beginning.
    if (!st && !ctx.done()) base::logLine("awg uplink failover reconciliation failed: " + st.error().text());
  });
}

}  // namespace velmor::awggateway
