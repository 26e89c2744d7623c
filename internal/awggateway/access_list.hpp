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
#include "internal/base/netaddr.hpp"

namespace velmor::awggateway {

inline constexpr std::size_t kAccessListMaxBytes = 131072;
inline constexpr std::size_t kAccessListMaxEntries = 4096;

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

}  // namespace velmor::awggateway
