/*
 * Resolves a batch of host names into addresses with absolute expiry times, asking the DNS servers
 * that each query names. The request is normalized as a whole before any traffic; then a pool of
 * workers takes queries from a shared Batch and looks up A and AAAA records, while the calling
 * thread gathers the results and sorts them by host name. Within one lookup the servers are tried
 * in order and aliases are followed by recursion. A name that cannot be resolved becomes an entry
 * without addresses, but an ended context fails the whole request once a name has failed or is
 * missing.
 */
#include "internal/policyresolver/resolver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "internal/base/netaddr.hpp"
#include "internal/base/text.hpp"
#include "internal/dynamicrouting/domain.hpp"

namespace velmor::policyresolver {

namespace {

base::Status checkInterface(std::string_view name) {
  if (name.size() > kMaxInterfaceBytes) return base::fail("interface name too long");
  // The length is given because the set starts with a NUL: as a plain C string it would be empty
  // and match nothing. An empty interface name passes.
  if (name.find_first_of(std::string_view("\0/ ", 3)) != std::string_view::npos) {
    return base::fail("interface name contains a NUL, '/' or space");
  }
  return {};
}

// Repeats are looked for among canonical texts, so one server written in both mapped IPv6 and
// plain IPv4 form is refused as repeated. The servers keep the order they were given in, which is
// the order lookupType tries them.
base::Status normalizeServers(Query& query) {
  if (query.servers.empty() || query.servers.size() > kMaxServers) {
    return base::fail(fmt::format("{}: needs 1 to {} servers", query.hostname, kMaxServers));
  }
  std::vector<std::string> canonical;
  for (const auto& server : query.servers) {
    VELMOR_ASSIGN_OR_RETURN(auto text, canonicalServer(server));
    if (std::find(canonical.begin(), canonical.end(), text) != canonical.end()) {
      return base::fail(fmt::format("{}: server {} repeated", query.hostname, text));
    }
    canonical.push_back(std::move(text));
  }
  query.servers = std::move(canonical);
  return {};
}

// Trimming and lower-casing come first so that `seen` compares like with like: " N05.Example.com."
// becomes "n05.example.com". Servers are checked last, when query.hostname already holds the
// normal name that normalizeServers puts in its messages.
base::Status normalizeQuery(Query& query, std::set<std::string>& seen) {
  VELMOR_TRY(checkInterface(query.interface));
  std::string name = base::toLower(base::trimSpace(query.hostname));
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return base::fail("empty host name");
  if (name.find('*') != std::string::npos) return base::fail(fmt::format("{}: wildcard", name));
  if (seen.contains(name)) return base::fail(fmt::format("{}: repeated", name));
  auto normal = dynamicrouting::normalizeDomain(name);
  if (!normal) return base::fail(fmt::format("{}: {}", name, normal.error().text()));
  // Two spellings of one name (Unicode and punycode) must not become two
  // entries with the same host name either.
  if (!seen.insert(*normal).second) return base::fail(fmt::format("{}: repeated", *normal));
  query.hostname = std::move(*normal);
  return normalizeServers(query);
}

base::Status validateRequest(Request& request) {
  if (request.version != 1) return base::fail(fmt::format("version {}", request.version));
  if (request.queries.empty() || request.queries.size() > kMaxQueries) {
    return base::fail(fmt::format("needs 1 to {} queries", kMaxQueries));
  }
  std::set<std::string> seen;
  for (auto& query : request.queries) VELMOR_TRY(normalizeQuery(query, seen));
  return {};
}

}  // namespace

base::Result<Request> normalizeRequest(Request request) {
  if (auto st = validateRequest(request); !st) {
    return base::fail(st.error().wrap("POLICY_RESOLVER_REQUEST_INVALID"));
  }
  std::stable_sort(request.queries.begin(), request.queries.end(),
                   [](const Query& a, const Query& b) { return a.hostname < b.hostname; });
  return request;
}

base::Result<std::string> canonicalServer(std::string_view server) {
  auto bad = [&](std::string_view why) {
    return base::fail(fmt::format("POLICY_RESOLVER_SERVER_INVALID: {}: {}", server, why));
  };
  auto hostPort = base::splitHostPort(base::trimSpace(server));
  if (!hostPort) return bad("not host:port");
  if (hostPort->port != "53" && hostPort->port != "5335") return bad("port must be 53 or 5335");
  std::string_view host = hostPort->host;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  auto ip = base::IPAddr::parse(host);
  if (!ip) return bad("not an IP address");
  // Checked on the unmapped form too: "::ffff:0.0.0.0" would otherwise come
  // out as the refused "0.0.0.0".
  base::IPAddr addr = ip->unmap();
  if (ip->isUnspecified() || ip->isMulticast() || addr.isUnspecified() || addr.isMulticast()) {
    return bad("unspecified or multicast address");
  }
  if (addr.is4()) return fmt::format("{}:{}", addr.toString(), hostPort->port);
  return fmt::format("[{}]:{}", addr.toString(), hostPort->port);
}

// `depth` counts the aliases followed so far and `ceiling` is the shortest TTL among them, with 0
// for no alias yet. An unusable reply moves on to the next server, whereas a parsed one decides
// the outcome at once, even if it has no addresses.
base::Result<std::vector<AddressTTL>> Resolver::lookupType(
    const base::Context& ctx, const std::string& name, const std::vector<std::string>& servers,
    std::uint16_t type, const std::string& interfaceName, int depth, std::uint32_t ceiling) const {
  if (depth > kMaxAliasHops)
    return base::fail(fmt::format("POLICY_RESOLVER_CNAME_LIMIT: {}", name));
  // One ID for every server of this step: a late reply from an earlier
  // server is as good as the next server's.
  VELMOR_ASSIGN_OR_RETURN(auto query, queryMessage(name, type));
  if (servers.empty()) return base::fail("POLICY_RESOLVER_NO_SERVER");
  base::Error last;
  for (const auto& server : servers) {
    auto reply = Exchange(ctx, server, interfaceName, query.bytes);
    if (!reply) {
      last = reply.error();
      continue;
    }
    auto parsed = parseResponse(*reply, query.id, name, type);
    if (!parsed) {
      last = parsed.error();
      continue;
    }
    if (ceiling > 0) {
      for (auto& a : parsed->addresses) a.ttl = std::min(a.ttl, ceiling);
    }
    // A name error, or a reply without matching records, has neither addresses nor alias and gives
    // an empty success. Addresses win when a reply carries both; records belonging to the alias's
    // target were left out by parseResponse, so the target is asked for separately.
    if (!parsed->addresses.empty() || parsed->alias.empty()) return std::move(parsed->addresses);
    if (parsed->aliasTTL > 0 && parsed->alias != name) {
      // Whatever the chain ends in is valid no longer than its shortest link.
      std::uint32_t next = ceiling > 0 ? std::min(ceiling, parsed->aliasTTL) : parsed->aliasTTL;
      // The target starts again at the first server, and its result is returned as it is: a
      // failure further down the chain does not bring the loop back to try this name elsewhere.
      return lookupType(ctx, parsed->alias, servers, type, interfaceName, depth + 1, next);
    }
    return base::fail(fmt::format("POLICY_RESOLVER_CNAME_INVALID: {} -> {}", name, parsed->alias));
  }
  return base::fail(std::move(last));
}

// One address family is enough: an error is returned only when both lookups fail. If both succeed
// without addresses, the entry is empty but not an error.
base::Result<DomainResolution> Resolver::resolveOne(const base::Context& ctx, std::int64_t now,
                                                    const std::string& hostname,
                                                    const std::vector<std::string>& servers,
                                                    const std::string& interfaceName) const {
  auto v4 = lookupType(ctx, hostname, servers, kTypeA, interfaceName, 0, 0);
  auto v6 = lookupType(ctx, hostname, servers, kTypeAAAA, interfaceName, 0, 0);
  if (!v4 && !v6) {
    return base::fail(fmt::format("POLICY_RESOLVER_QUERY_FAILED: {}: {}; {}", hostname,
                                  v4.error().text(), v6.error().text()));
  }
  DomainResolution entry{hostname, {}};
  std::unordered_set<std::string> seen;
  for (const auto* found : {&v4, &v6}) {
    if (!*found) continue;
    for (const auto& a : **found) {
      // A repeated address keeps its first TTL, even if a later one is shorter: 300 then 30 gives
      // now + 300.
      if (!seen.insert(a.address).second) continue;
      entry.addresses.push_back(
          {a.address, now + static_cast<std::int64_t>(a.ttl), std::string(kProvenance)});
    }
  }
  // The order is that of the text, not of the numbers, so an address ending in .10 precedes one
  // ending in .9.
  std::stable_sort(
      entry.addresses.begin(), entry.addresses.end(),
      [](const ResolvedAddress& a, const ResolvedAddress& b) { return a.address < b.address; });
  return entry;
}

namespace {

// What a worker hands back for one query.
struct WorkResult {
  DomainResolution entry;
  base::Error err;
  bool failed = false;
};

// The work queue of one Resolve call. Workers take the next query until
// the queries run out or the context ends; results are kept in arrival
// order so that the collector sees them as a channel would deliver them.
struct Batch {
  // Guards the counters and the results below; `cv` is notified when a result arrives or a worker
  // leaves.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0;
  std::size_t workersRunning = 0;
  std::vector<WorkResult> results;
};

void runWorker(const Resolver& resolver, const base::Context& ctx,
               const std::vector<Query>& queries, std::int64_t now, Batch& batch) {
  for (;;) {
    std::size_t index;
    {
      std::lock_guard lock(batch.mu);
      // Stop handing out work once the caller gave up: no new traffic for
      // names nobody will read.
      if (batch.next >= queries.size() || ctx.done()) break;
      index = batch.next++;
    }
    const Query& q = queries[index];
    WorkResult result;
    if (auto entry = resolver.resolveOne(ctx, now, q.hostname, q.servers, q.interface)) {
      result.entry = std::move(*entry);
    } else {
      result.entry.hostname = q.hostname;
      result.err = entry.error();
      result.failed = true;
    }
    {
      std::lock_guard lock(batch.mu);
      batch.results.push_back(std::move(result));
    }
    batch.cv.notify_all();
  }
  {
    // The worker's last result went in before this, so a collector that sees a count of zero and
    // nothing left to take knows that no more can come.
    std::lock_guard lock(batch.mu);
    --batch.workersRunning;
  }
  batch.cv.notify_all();
}

// Collects results as they arrive; the context's error as soon as a failed
// name shows that the context has ended.
base::Result<std::vector<DomainResolution>> collect(const base::Context& ctx, Batch& batch) {
  std::vector<DomainResolution> entries;
  std::size_t taken = 0;
  std::unique_lock lock(batch.mu);
  for (;;) {
    batch.cv.wait(lock, [&] { return taken < batch.results.size() || batch.workersRunning == 0; });
    if (taken == batch.results.size()) return entries;
    // The reference stays usable because the lock is held until the next wait; a worker's
    // push_back could otherwise reallocate the vector under it.
    WorkResult& r = batch.results[taken++];
    if (r.failed && ctx.done()) return base::fail(ctx.err());
    entries.push_back(std::move(r.entry));
  }
}

}  // namespace

base::Result<Response> Resolver::Resolve(const base::Context& ctx, const Request& request) const {
  VELMOR_ASSIGN_OR_RETURN(auto normal, normalizeRequest(request));
  if (!Exchange || !Now) return base::fail("POLICY_RESOLVER_NOT_CONFIGURED");
  Response response;
  response.resolvedAt = std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch()).count();
  const auto& queries = normal.queries;

  Batch batch;
  std::size_t workers = std::min(queries.size(), kMaxWorkers);
  // Set before any thread starts. If workers counted themselves in, collect could see zero and
  // return before the first one had begun.
  batch.workersRunning = workers;
  base::Result<std::vector<DomainResolution>> collected;
  {
    // Declared after `batch` so that leaving this scope, even early, joins
    // every worker before the state they share goes away.
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      pool.emplace_back([&] { runWorker(*this, ctx, queries, response.resolvedAt, batch); });
    }
    collected = collect(ctx, batch);
  }
  if (!collected) return base::fail(collected.error());
  // Workers stop taking queries once the context ends, so names can be missing without any of them
  // having failed. That is reported as the context's own error.
  if (collected->size() != queries.size()) {
    if (ctx.done()) return base::fail(ctx.err());
    return base::fail("POLICY_RESOLVER_QUERY_FAILED: entries missing");
  }
  response.entries = std::move(*collected);
  std::stable_sort(
      response.entries.begin(), response.entries.end(),
      [](const DomainResolution& a, const DomainResolution& b) { return a.hostname < b.hostname; });
  return response;
}

Resolver systemResolver() {
  return Resolver{exchangeDNS, [] { return std::chrono::system_clock::now(); }};
}

}  // namespace velmor::policyresolver
