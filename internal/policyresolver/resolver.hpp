// The policy DNS resolver: resolves the blocked names of the access lists
// by asking chosen public resolvers directly (optionally through one
// interface), following aliases itself, and reports every address with the
// expiry its records allow.
//
// Stateless between calls: one Resolver may serve several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace velmor::policyresolver {

inline constexpr std::size_t kMaxQueries = 8192;
inline constexpr std::size_t kMaxServers = 8;
inline constexpr std::size_t kMaxWorkers = 8;
inline constexpr int kMaxAliasHops = 8;
inline constexpr std::size_t kMaxInterfaceBytes = 15;
inline constexpr std::size_t kMaxQueryBytes = 512;
inline constexpr std::size_t kMaxUDPResponseBytes = 65535;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;

inline constexpr std::string_view kProvenance = "policy_resolver";

struct Query {
  std::string hostname;
  std::vector<std::string> servers;  // "ip:port", "[ipv6]:port"; tried in order
  std::string interface;             // empty: no binding

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("hostname", &Query::hostname), field("servers", &Query::servers),
                      field("interface", &Query::interface, base::json::OmitEmpty)};
  }
};

struct Request {
  std::int64_t version = 0;  // must be 1
  std::vector<Query> queries;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("version", &Request::version), field("queries", &Request::queries)};
  }
};

struct ResolvedAddress {
  std::string address;         // dotted IPv4 or IPv6 text
  std::int64_t expiresAt = 0;  // Unix seconds
  std::string provenance;      // always kProvenance

  bool operator==(const ResolvedAddress&) const = default;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("address", &ResolvedAddress::address),
                      field("expires_at", &ResolvedAddress::expiresAt),
                      field("provenance", &ResolvedAddress::provenance)};
  }
};

struct DomainResolution {
  std::string hostname;  // normalised
  std::vector<ResolvedAddress> addresses;

  bool operator==(const DomainResolution&) const = default;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("hostname", &DomainResolution::hostname),
                      field("addresses", &DomainResolution::addresses)};
  }
};

// What Resolve returns; only the access-list refresh reads it, in process.
struct Response {
  std::int64_t version = 1;
  std::int64_t resolvedAt = 0;            // Unix seconds, taken once per call
  std::vector<DomainResolution> entries;  // one per query, by host name
};

// One address found in a response, with its record's TTL (seconds).
struct AddressTTL {
  std::string address;
  std::uint32_t ttl = 0;

  bool operator==(const AddressTTL&) const = default;
};

struct ParsedResponse {
  std::vector<AddressTTL> addresses;  // answer order
  std::string alias;                  // lower case, no trailing dot; empty: none
  std::uint32_t aliasTTL = 0;
};

struct QueryMessage {
  std::string bytes;
  std::uint16_t id = 0;
};

// Sends one query to one server ("ip:port") and returns the raw reply.
using ExchangeFunc = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& server, const std::string& interfaceName,
    const std::string& query)>;
using NowFunc = std::function<std::chrono::system_clock::time_point()>;

struct Resolver {
  ExchangeFunc Exchange;
  NowFunc Now;

  // Resolves every name of the request, 8 at a time. A name that cannot be
  // resolved is an entry without addresses; the call itself fails only with
  // "POLICY_RESOLVER_REQUEST_INVALID", "POLICY_RESOLVER_NOT_CONFIGURED",
  // the context's error once it has ended, or "POLICY_RESOLVER_QUERY_FAILED"
  // when entries are missing.
  base::Result<Response> Resolve(const base::Context& ctx, const Request& request) const;

  // The addresses of one record type for `name`, following at most 8
  // aliases. `ceiling` > 0 caps every TTL (the smallest alias TTL so far).
  // Servers are used as given: callers pass canonical ones.
  base::Result<std::vector<AddressTTL>> lookupType(
      const base::Context& ctx, const std::string& name, const std::vector<std::string>& servers,
      std::uint16_t type, const std::string& interfaceName, int depth, std::uint32_t ceiling) const;

  // A then AAAA for one name; "POLICY_RESOLVER_QUERY_FAILED" when both fail.
  // Expiries are `now` (Unix seconds) plus each address's TTL.
  base::Result<DomainResolution> resolveOne(const base::Context& ctx, std::int64_t now,
                                            const std::string& hostname,
                                            const std::vector<std::string>& servers,
                                            const std::string& interfaceName) const;
};

// The resolver the daemon uses: exchangeDNS and the system clock.
Resolver systemResolver();

// Validated request with normalised names, canonical servers and queries
// sorted by name; any fault is "POLICY_RESOLVER_REQUEST_INVALID: <why>".
base::Result<Request> normalizeRequest(Request request);

// "ip:53", "ip:5335", "[ipv6]:53" or "[ipv6]:5335"; an IPv4-mapped address
// becomes IPv4. Refusals are "POLICY_RESOLVER_SERVER_INVALID: <why>".
base::Result<std::string> canonicalServer(std::string_view server);

// A recursion-desired query for `name` (no trailing dot) of class IN with a
// random ID; a name DNS cannot carry fails with the DNS library's message.
base::Result<QueryMessage> queryMessage(std::string_view name, std::uint16_t type);

// The addresses of `type` owned by `name` itself and its alias, from a
// reply to the query with `id`. A name error is an empty success; anything
// malformed, foreign or failed is "POLICY_RESOLVER_RESPONSE_INVALID: <why>".
base::Result<ParsedResponse> parseResponse(std::string_view bytes, std::uint16_t id,
                                           std::string_view name, std::uint16_t type);

// One UDP exchange with `server` ("ip:port", any port), bound to
// `interfaceName` when it is not empty, retried over TCP when the reply is
// truncated. Every wait ends with the context; connecting takes at most 3 s.
base::Result<std::string> exchangeDNS(const base::Context& ctx, const std::string& server,
                                      const std::string& interfaceName, const std::string& query);

}  // namespace velmor::policyresolver
