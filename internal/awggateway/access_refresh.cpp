// Keeping the blocked names' addresses current, and turning lists plus
// addresses into what each server blocks.
#include <algorithm>
#include <set>

#include "internal/awggateway/access_list.hpp"
#include "internal/statefile/statefile.hpp"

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

// The names of every list, the global one first; the first list error.
base::Result<std::vector<std::vector<std::string>>> namesByList(const AccessLists& lists) {
  std::vector<std::vector<std::string>> out;
  VELMOR_ASSIGN_OR_RETURN(auto global, compileAccessList(lists.global.domains, lists.global.cidrs));
  out.push_back(std::move(global.names));
  for (const auto& [server, list] : lists.servers) {
    VELMOR_ASSIGN_OR_RETURN(auto compiled, compileAccessList(list.domains, list.cidrs));
    out.push_back(std::move(compiled.names));
  }
  return out;
}

// Keeps at most `cap` of the addresses: those of `first` in their order,
// then the others that expire last (equal expiries in byte order).
void keepAddresses(std::map<std::string, std::int64_t>& addresses, std::size_t cap,
                   const std::vector<std::string>& first = {}) {
  if (addresses.size() <= cap) return;
  std::map<std::string, std::int64_t> kept;
  for (const auto& text : first) {
    if (kept.size() == cap) break;
    if (auto it = addresses.find(text); it != addresses.end()) kept.insert(*it);
  }
  std::vector<std::pair<std::string, std::int64_t>> rest;
  for (const auto& entry : addresses) {
    if (!kept.contains(entry.first)) rest.push_back(entry);
  }
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (auto& entry : rest) {
    if (kept.size() == cap) break;
    kept.insert(std::move(entry));
  }
  addresses = std::move(kept);
}

// The largest per-name share that keeps the names of one list within
// kAccessMaxAddressesPerList together.
std::size_t listShare(const std::vector<std::size_t>& counts) {
  std::size_t total = 0;
  for (auto n : counts) total += n;
  if (total <= kAccessMaxAddressesPerList) return kAccessMaxAddressesPerName;
  std::size_t low = 0, high = kAccessMaxAddressesPerName;
  while (low < high) {
    const std::size_t mid = (low + high + 1) / 2;
    std::size_t sum = 0;
    for (auto n : counts) sum += std::min(n, mid);
    if (sum <= kAccessMaxAddressesPerList) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

// Trims the names of every list to the list bound: each name of a list
// over it keeps the same share, the smallest share of its lists.
void boundLists(AccessLists& lists, const std::vector<std::vector<std::string>>& names) {
  std::map<std::string, std::size_t> shares;
  for (const auto& list : names) {
    std::vector<std::size_t> counts;
    for (const auto& name : list) {
      auto it = lists.resolved.find(name);
      counts.push_back(it == lists.resolved.end() ? 0 : it->second.addresses.size());
    }
    const std::size_t share = listShare(counts);
    for (const auto& name : list) {
      auto [it, fresh] = shares.emplace(name, share);
      if (!fresh) it->second = std::min(it->second, share);
    }
  }
  for (const auto& [name, share] : shares) {
    if (auto it = lists.resolved.find(name); it != lists.resolved.end()) keepAddresses(it->second.addresses, share);
  }
}

}  // namespace

base::Result<std::vector<std::string>> accessDomains(const AccessLists& lists) {
  VELMOR_ASSIGN_OR_RETURN(auto byList, namesByList(lists));
  std::set<std::string> names;
  for (const auto& list : byList) names.insert(list.begin(), list.end());
  if (names.size() > kAccessMaxNames) return fail("ACL_TOO_LARGE");
  return std::vector<std::string>(names.begin(), names.end());
}

bool fitAccessLists(AccessLists& lists) {
  std::size_t largest = 0;
  for (const auto& [name, resolution] : lists.resolved) largest = std::max(largest, resolution.addresses.size());
  // Each round halves what the fullest names keep; an address costs a few
  // dozen bytes, so a handful of rounds suffices.
  while (base::json::encode(lists).size() > statefile::kMaxFileSize) {
    if (largest <= 1) return false;
    largest /= 2;
    for (auto& [name, resolution] : lists.resolved) keepAddresses(resolution.addresses, largest);
  }
  return true;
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
  std::vector<std::string> answered;
  for (const auto& found : entry.addresses) {
    auto address = blockedAddress(found.address);
    if (!address) continue;
    // A fresh answer's expiry wins even over a later one from before: the
    // name's owner shortened it.
    answered.push_back(address->toString());
    out.addresses[answered.back()] = found.expiresAt;
    soonest = soonest ? std::min(*soonest, found.expiresAt) : found.expiresAt;
  }
  // Whoever serves the name decides how many addresses it has: what the
  // name answers now is blocked first, and the oldest go when it is full.
  keepAddresses(out.addresses, kAccessMaxAddressesPerName, answered);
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
  VELMOR_ASSIGN_OR_RETURN(auto byList, namesByList(lists));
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
  boundLists(lists, byList);
  // What does not fit the file is not stored; the commit refuses a record
  // that still does not.
  (void)fitAccessLists(lists);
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
