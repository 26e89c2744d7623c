/*
 * Turns the lists an administrator types into names and prefixes, and per-server prefixes into
 * nftables text. compileAccessList passes each line through accessLine and then through
 * accessDomain or accessPrefix, and the first refusal ends the whole compilation.
 * AccessLists::effective compiles the global list and the server's own one separately and joins
 * the results. renderAccessRules reads no lists: it works on whatever prefixes its caller has
 * gathered for each server.
 */
#include "internal/awggateway/access_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/awggateway/firewall.hpp"

#include "internal/base/text.hpp"
#include "internal/dynamicrouting/domain.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::awggateway {

using base::fail;

namespace {

// Upper case is refused here, so accessDomain has to lower the name first. The empty check must
// stay in front, because front() and back() are undefined on an empty view.
bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// A CIDR entry as a canonical prefix: "address/bits" or a lone address of
// full length; zones and IPv4-mapped IPv6 addresses are refused.
base::Result<base::IPPrefix> accessPrefix(std::string_view entry) {
  base::IPPrefix prefix;
  if (auto parsed = base::IPPrefix::parse(entry)) {
    prefix = *parsed;
  } else if (auto address = base::IPAddr::parse(entry)) {
    prefix = base::IPPrefix(*address, address->bitLen());
  } else {
    return fail("invalid address");
  }
  if (prefix.addr().is6() && prefix.addr().is4In6()) return fail("IPv4-mapped address");
  return prefix.masked();
}

std::vector<std::string> lines(std::string_view text) { return base::split(text, '\n'); }

}  // namespace

std::string_view accessLine(std::string_view line) {
  line = line.substr(0, line.find('#'));
  line = line.substr(0, line.find("//"));
  return base::trimSpace(line);
}

base::Result<std::string> accessDomain(std::string_view entry) {
  // The lookup profile maps case itself (fully, not only ASCII); the one
  // trailing dot is the root and not part of the name.
  std::string_view text = entry;
  if (text.ends_with('.')) text.remove_suffix(1);
  auto ascii = dynamicrouting::idnaToASCII(text);
  if (!ascii) return fail("invalid domain");
  std::string name = base::toLower(*ascii);
  // The length is that of the ASCII form, which can be longer than the name as typed.
  if (name.empty() || name.size() > 253) return fail("invalid domain");
  if (name.find_first_of(":/\\ \t\n") != std::string::npos) return fail("invalid domain character");
  if (base::IPAddr::parse(name)) return fail("domain is an IP address");
  for (const auto& label : base::split(name, '.')) {
    if (!validLabel(label)) return fail("invalid domain label");
  }
  return name;
}

base::Result<CompiledAccessList> compileAccessList(std::string_view domains, std::string_view cidrs) {
  // Both texts share one byte limit, checked before any line is split or parsed.
  if (domains.size() + cidrs.size() > kAccessListMaxBytes) return fail("ACL_TOO_LARGE");
  std::set<std::string> names;
  std::size_t n = 0;
  for (const auto& line : lines(domains)) {
    // Counted before the blank lines are skipped, so the number in an error matches the line the
    // administrator sees.
    ++n;
    auto entry = accessLine(line);
    if (entry.empty()) continue;
    auto name = accessDomain(entry);
    if (!name) return fail("ACL_DOMAIN_LINE:" + std::to_string(n));
    names.insert(std::move(*name));
  }
  CompiledAccessList out;
  std::set<std::string> seen;
  n = 0;
  for (const auto& line : lines(cidrs)) {
    ++n;
    auto entry = accessLine(line);
    if (entry.empty()) continue;
    auto prefix = accessPrefix(entry);
    if (!prefix) return fail("ACL_CIDR_LINE:" + std::to_string(n));
    // The set only detects repeats; the vector keeps the order of first appearance.
    if (seen.insert(prefix->toString()).second) out.prefixes.push_back(*prefix);
  }
  // Counted after repeats are dropped, so a list with many duplicates can still fit.
  if (names.size() + out.prefixes.size() > kAccessListMaxEntries) return fail("ACL_TOO_LARGE");
  out.names.assign(names.begin(), names.end());
  return out;
}

namespace {

// A double-quoted nftables string. Server names never need an escape; a
// name that did must still not end the string early.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // escaped as control characters.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

AccessRules renderAccessRules(const std::map<std::string, std::vector<base::IPPrefix>>& prefixesByServer,
                              const std::map<std::string, bool>& enabled) {
  AccessRules out;
  std::size_t position = 0;
  for (const auto& [server, prefixes] : prefixesByServer) {  // std::map: byte order
    // The position advances for skipped servers too, so disabling one server does not rename the
    // sets of the others.
    const std::size_t i = position++;
    auto on = enabled.find(server);
    if (on == enabled.end() || !on->second) continue;
    for (bool v6 : {false, true}) {
      std::set<std::string> elements;  // byte order, no repeats
      for (const auto& p : prefixes) {
        // Masked again because callers may pass host bits; the text form then removes repeats.
        if (p.addr().is6() == v6) elements.insert(p.masked().toString());
      }
      if (elements.empty()) continue;
      const std::string family = v6 ? "ip6" : "ip";
      const std::string set = fmt::format("acl_{}_{}", i, family);
      out.sets += fmt::format(" set {} {{ type {}; flags interval; auto-merge; elements = {{ {} }} }}\n", set,
                              v6 ? "ipv6_addr" : "ipv4_addr", fmt::join(elements, ", "));
      const std::string name = quoted(server);
      const std::string outbound = fmt::format("  iifname {} {} daddr @{} counter drop comment {}\n", name, family,
                                               set, quoted("velmor:" + server + ":acl-out"));
      out.input += outbound;
      out.forward += outbound;
      out.forward += fmt::format("  oifname {} {} saddr @{} counter drop comment {}\n", name, family, set,
                                 quoted("velmor:" + server + ":acl-return"));
    }
  }
  return out;
}

bool validAccessServerName(std::string_view name) {
  // The tunnel name rule trims first; a stored key must already be bare.
  return base::trimSpace(name) == name && vpn::validName(name);
}

base::Result<CompiledAccessList> AccessLists::compiledGlobal() const {
  auto shared = compileAccessList(global.domains, global.cidrs);
  if (!shared) return fail("global:" + shared.error().text());
  return shared;
}

base::Result<CompiledAccessList> AccessLists::effective(std::string_view server) const {
  VELMOR_ASSIGN_OR_RETURN(auto shared, compiledGlobal());
  return effective(server, shared);
}

base::Result<CompiledAccessList> AccessLists::effective(std::string_view server,
                                                        const CompiledAccessList& shared) const {
  CompiledAccessList out = shared;
  auto it = servers.find(std::string(server));
  if (it == servers.end()) return out;
  auto own = compileAccessList(it->second.domains, it->second.cidrs);
  if (!own) return fail(std::string(server) + ":" + own.error().text());
  // Order and distinctness now hold only within each half, and the joined list may exceed
  // kAccessListMaxEntries, which limits each list alone.
  out.names.insert(out.names.end(), own->names.begin(), own->names.end());
  out.prefixes.insert(out.prefixes.end(), own->prefixes.begin(), own->prefixes.end());
  return out;
}

}  // namespace velmor::awggateway
