// Access lists: blocked names and address ranges, one global list and one
// per server, kept as the administrator typed them in "access-lists.json"
// together with the addresses the names last resolved to.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/awggateway/firewall.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/context.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/awggateway/gateway_state.hpp"
#include "internal/policyresolver/resolver.hpp"

namespace velmor::awggateway {

inline constexpr std::size_t kAccessListMaxBytes = 131072;
inline constexpr std::size_t kAccessListMaxEntries = 4096;
// Distinct names over every list together: what one refresh may resolve.
inline constexpr std::size_t kAccessMaxNames = 2048;
// The resolvers asked for blocked names, in this order, without binding.
inline const std::vector<std::string> kAccessDNSServers = {"1.1.1.1:53", "1.0.0.1:53"};
// A name is asked again no sooner than this after an answer, no later than
// the longest interval, and the shortest interval after a failure.
inline constexpr std::int64_t kAccessMinRefresh = 30;
inline constexpr std::int64_t kAccessMaxRefresh = 300;
// What the stored record may keep of the answers, so that the server of a
// blocked name cannot grow it without end: at most this many addresses per
// name (what the name answers last comes first, then the latest expiries),
// and over the names of one list together at most as many addresses as a
// list may have entries (each name of a list over it keeps the same share).
inline constexpr std::size_t kAccessMaxAddressesPerName = 64;
inline constexpr std::size_t kAccessMaxAddressesPerList = kAccessListMaxEntries;

struct AccessList {
  std::string domains;  // the lines as entered, comments included
  std::string cidrs;

  bool operator==(const AccessList&) const = default;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("domains", &AccessList::domains), field("cidrs", &AccessList::cidrs)};
  }
};

// Times are Unix seconds.
struct AccessResolution {
  std::map<std::string, std::int64_t> addresses;  // address -> expiry
  std::int64_t updatedAt = 0;
  std::int64_t nextRefresh = 0;
  bool stale = false;

  bool operator==(const AccessResolution&) const = default;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("addresses", &AccessResolution::addresses),
                      field("updated_at", &AccessResolution::updatedAt),
                      field("next_refresh", &AccessResolution::nextRefresh),
                      field("stale", &AccessResolution::stale)};
  }
};

struct AccessLists {
  AccessList global;
  std::map<std::string, AccessList> servers;
  std::map<std::string, AccessResolution> resolved;  // by normalised name

  bool operator==(const AccessLists&) const = default;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("global", &AccessLists::global), field("servers", &AccessLists::servers),
                      field("resolved", &AccessLists::resolved, base::json::OmitEmpty)};
  }

  // The names and prefixes that apply to one server: the global list's,
  // then the server's own (duplicates between the two are kept). Errors
  // name the list: "global: ..." or "<server>: ...".
  base::Result<struct CompiledAccessList> effective(std::string_view server) const;
  // The global list compiled, its error as "global: ...", and `effective`
  // on top of it: callers that walk every server compile it once.
  base::Result<struct CompiledAccessList> compiledGlobal() const;
  base::Result<struct CompiledAccessList> effective(std::string_view server,
                                                   const struct CompiledAccessList& global) const;
};

// Reads the access-list store file at `path`: no file is no lists. A file
// that cannot be trusted or read, or is not JSON of this shape, is
// "ACL_STATE_INVALID"; so is a server's list that a save would refuse
// today, while the global list's refusal keeps its own code, and a server
// key that is no valid name is "ACL_SERVER_INVALID": what the daemon
// cannot enforce, it does not pretend to.
[[nodiscard]] base::Result<AccessLists> loadAccessListsFile(const std::string& path);

// The body of "/v1/access-lists/save": the list replacing the global one
// (empty server) or that server's.
struct AccessListSave {
  std::string server;
  AccessList list;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("server", &AccessListSave::server), field("list", &AccessListSave::list)};
  }
};

struct CompiledAccessList {
  std::vector<std::string> names;        // normalised, distinct, byte order
  std::vector<base::IPPrefix> prefixes;  // host bits cleared, distinct, as first seen
};

// The entry of one line: cut at the first "#", then at the first "//",
// trimmed. Empty when the line holds none.
std::string_view accessLine(std::string_view line);

// The normalised (lower-case ASCII) name of an entry, or a refusal.
base::Result<std::string> accessDomain(std::string_view entry);

// Both texts of one list, or "ACL_TOO_LARGE", "ACL_DOMAIN_LINE:<n>" or
// "ACL_CIDR_LINE:<n>" (lines counted from 1, blank and comment lines
// included; every domain line is examined before any CIDR line).
base::Result<CompiledAccessList> compileAccessList(std::string_view domains, std::string_view cidrs);

// The server name rule of the access lists (and of servers).
bool validAccessServerName(std::string_view name);

// The nftables pieces for the blocked prefixes of each server: a set per
// enabled server and family ("acl_<i>_ip", "acl_<i>_ip6", i the server's
// place among all names of the map in byte order), and drop rules matching
// the server's interface against them. The same input always gives the
// same bytes, so pieces can be compared to see whether anything changed.
AccessRules renderAccessRules(const std::map<std::string, std::vector<base::IPPrefix>>& prefixesByServer,
                              const std::map<std::string, bool>& enabled);

// The distinct names of every list in byte order; the first list error, or
// "ACL_TOO_LARGE" beyond kAccessMaxNames names.
base::Result<std::vector<std::string>> accessDomains(const AccessLists& lists);

// One resolution folded into the previous one at `now`. Without addresses
// the old ones stay (a failed lookup never unblocks anything) and the name
// is stale; with addresses the unexpired old ones stay beside the new, up
// to kAccessMaxAddressesPerName.
AccessResolution mergeAccessResolution(const AccessResolution& previous, const policyresolver::DomainResolution& entry,
                                       std::int64_t now);

// Trims the stored addresses until the record is no larger than its reader
// takes (each round halves what the fullest names keep). False when even
// one address per name does not fit: the lists themselves are too large.
bool fitAccessLists(AccessLists& lists);

// Resolves the names that are due (all of them when `force`) and drops the
// entries of names no list mentions any more. True when "resolved"
// changed. DNS failures only make names stale; the errors are those of
// accessDomains. The result keeps the bounds above and is trimmed to fit
// the file (fitAccessLists).
base::Result<bool> refreshAccessWithResolver(const base::Context& ctx, AccessLists& lists, bool force,
                                             const policyresolver::Resolver& resolver);
// The same through the system resolver.
base::Result<bool> refreshAccessResolutions(const base::Context& ctx, AccessLists& lists, bool force);

// The blocked prefixes of every server with a route entry: its effective
// prefixes, then each effective name's resolved addresses at full length
// (repeats are left to renderAccessRules). "ACL_STATE_INVALID" for a stored
// address that does not parse.
base::Result<std::map<std::string, std::vector<base::IPPrefix>>> accessPrefixes(
    const AccessLists& lists, const std::map<std::string, ServerRoute>& routes);

}  // namespace velmor::awggateway
