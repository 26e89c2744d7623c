// Keeping the blocked names' addresses current, and turning lists plus
// addresses into what each server blocks.
#include <algorithm>
#include <set>

#include "internal/awggateway/access_list.hpp"

namespace velmor::awggateway {

using base::fail;

namespace {

// An address as the firewall and the stored record write it: IPv4-mapped
// IPv6 addresses are the IPv4 address they carry.
std::optional<base::IPAddr> blockedAddress(std::string_view text) {
  auto address = base::IPAddr::parse(text);
  if (!address) return std::nullopt;
  return address->is4In6() ? address->unmap() : *address;
}

}  // namespace

base::Result<std::vector<std::string>> accessDomains(const AccessLists& lists) {
  std::set<std::string> names;
  auto gather = [&](const AccessList& list) -> base::Status {
    VELMOR_ASSIGN_OR_RETURN(auto compiled, compileAccessList(list.domains, list.cidrs));
    names.insert(compiled.names.begin(), compiled.names.end());
    return {};
  };
  VELMOR_TRY(gather(lists.global));
  for (const auto& [server, list] : lists.servers) VELMOR_TRY(gather(list));
  if (names.size() > kAccessMaxNames) return fail("ACL_TOO_LARGE");
  return std::vector<std::string>(names.begin(), names.end());
}

AccessResolution mergeAccessResolution(const AccessResolution& previous, const policyresolver::DomainResolution& entry,
                                       std::int64_t now) {
  if (entry.addresses.empty()) {
    AccessResolution out = previous;
    out.nextRefresh = now + kAccessMinRefresh;
    out.stale = true;
    return out;
  }
  AccessResolution out;
  for (const auto& [address, expiry] : previous.addresses) {
    if (expiry > now) out.addresses.emplace(address, expiry);
  }
  std::optional<std::int64_t> soonest;
  for (const auto& found : entry.addresses) {
    auto address = blockedAddress(found.address);
    if (!address) continue;
    // A fresh answer's expiry wins even over a later one from before: the
    // name's owner shortened it.
    out.addresses[address->toString()] = found.expiresAt;
    soonest = soonest ? std::min(*soonest, found.expiresAt) : found.expiresAt;
  }
  // Answers whose every address failed to parse count as an answer all the
  // same: the resolver only hands out addresses it parsed itself.
  std::int64_t next = soonest.value_or(now + kAccessMinRefresh);
  out.nextRefresh = std::clamp(next, now + kAccessMinRefresh, now + kAccessMaxRefresh);
  out.updatedAt = now;
  out.stale = false;
  return out;
}

base::Result<bool> refreshAccessWithResolver(const base::Context& ctx, AccessLists& lists, bool force,
                                             const policyresolver::Resolver& resolver) {
  VELMOR_ASSIGN_OR_RETURN(auto names, accessDomains(lists));
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(resolver.Now().time_since_epoch()).count();
  std::vector<std::string> due;
  for (const auto& name : names) {
    auto it = lists.resolved.find(name);
    if (force || it == lists.resolved.end() || now >= it->second.nextRefresh) due.push_back(name);
  }
  bool changed = false;
  const std::set<std::string> wanted(names.begin(), names.end());
  for (auto it = lists.resolved.begin(); it != lists.resolved.end();) {
    if (wanted.contains(it->first)) {
      ++it;
    } else {
      it = lists.resolved.erase(it);
      changed = true;
    }
  }
  if (due.empty()) return changed;

  policyresolver::Request request{.version = 1, .queries = {}};
  for (const auto& name : due) request.queries.push_back({.hostname = name, .servers = kAccessDNSServers, .interface = {}});
  // A batch the resolver refuses as a whole (a single-label name, a public
  // suffix, the deadline) leaves every due name unanswered: they turn stale
  // and keep what they had, and the next try comes after the retry interval.
  std::map<std::string, policyresolver::DomainResolution> answers;
  if (auto response = resolver.Resolve(ctx, request)) {
    for (auto& entry : response->entries) answers.emplace(entry.hostname, std::move(entry));
  }
  for (const auto& name : due) {
    auto answer = answers.find(name);
    const policyresolver::DomainResolution none{.hostname = name, .addresses = {}};
    lists.resolved[name] = mergeAccessResolution(lists.resolved[name], answer == answers.end() ? none : answer->second, now);
  }
  return true;
}

base::Result<bool> refreshAccessResolutions(const base::Context& ctx, AccessLists& lists, bool force) {
  return refreshAccessWithResolver(ctx, lists, force, policyresolver::systemResolver());
}

base::Result<std::map<std::string, std::vector<base::IPPrefix>>> accessPrefixes(
    const AccessLists& lists, const std::map<std::string, ServerRoute>& routes) {
  std::map<std::string, std::vector<base::IPPrefix>> out;
  if (routes.empty()) return out;
  VELMOR_ASSIGN_OR_RETURN(const auto global, lists.compiledGlobal());
  for (const auto& [server, route] : routes) {
    VELMOR_ASSIGN_OR_RETURN(auto compiled, lists.effective(server, global));
    std::vector<base::IPPrefix> prefixes = std::move(compiled.prefixes);
    for (const auto& name : compiled.names) {
      auto resolution = lists.resolved.find(name);
      if (resolution == lists.resolved.end()) continue;
      for (const auto& [text, expiry] : resolution->second.addresses) {
        auto address = blockedAddress(text);
        if (!address) return fail("ACL_STATE_INVALID: resolved address " + text + " of " + name);
        prefixes.emplace_back(*address, address->bitLen());
      }
    }
    out.emplace(server, std::move(prefixes));
  }
  return out;
}

}  // namespace velmor::awggateway
