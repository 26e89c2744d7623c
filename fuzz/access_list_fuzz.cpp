// Access lists are typed or pasted by the administrator, in any script and
// with any junk. Whatever compiles becomes nftables set elements and DNS
// queries, so a compiled list must hold only names DNS can carry and
// canonical prefixes; a refusal must name the first bad line, counted the
// way the browser shows the lines to the user. The outcome is worked out
// again line by line, each line judged on its own, and must be the same.
//
// Input: the domain text, a NUL byte, the CIDR text (no NUL: no CIDRs).
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/awggateway/access_list.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/base/text.hpp"

namespace {

namespace ag = velmor::awggateway;
using velmor::base::IPPrefix;

void check(bool ok) {
  if (!ok) std::abort();
}

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
    return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// A name DNS can carry and nftables never needs to quote, already in the
// form normalising gives.
void checkName(const std::string& name) {
  check(!name.empty() && name.size() <= 253);
  for (const auto& label : velmor::base::split(name, '.')) check(validLabel(label));
  auto again = ag::accessDomain(name);
  check(again.has_value() && *again == name);
}

void checkPrefix(const IPPrefix& prefix) {
  check(prefix.bits() >= 0 && prefix.bits() <= prefix.addr().bitLen());
  check(prefix.masked() == prefix);
  check(!(prefix.addr().is6() && prefix.addr().is4In6()));
  auto reparsed = IPPrefix::parse(prefix.toString());
  check(reparsed.has_value() && *reparsed == prefix);
}

// A comment never survives, and the entry of an entry is itself.
void checkLine(std::string_view line) {
  std::string_view entry = ag::accessLine(line);
  check(entry.find('#') == std::string_view::npos && entry.find("//") == std::string_view::npos);
  check(velmor::base::trimSpace(entry) == entry && ag::accessLine(entry) == entry);
}

// What one line holds when judged on its own: no entry, or an entry that
// is accepted (with its name or prefix text) or refused.
struct Verdict {
  bool entry = false;
  bool accepted = false;
  std::string value;
};

std::vector<Verdict> domainVerdicts(const std::vector<std::string>& lines) {
  std::vector<Verdict> out;
  for (const auto& line : lines) {
    std::string_view entry = ag::accessLine(line);
    if (entry.empty()) {
      out.push_back({});
      continue;
    }
    auto name = ag::accessDomain(entry);
    if (name) checkName(*name);
    out.push_back({true, name.has_value(), name.value_or("")});
  }
  return out;
}

// A CIDR line is judged as a list of that one line.
std::vector<Verdict> cidrVerdicts(const std::vector<std::string>& lines) {
  std::vector<Verdict> out;
  for (const auto& line : lines) {
    auto alone = ag::compileAccessList("", line);
    if (ag::accessLine(line).empty()) {
      check(alone.has_value() && alone->names.empty() && alone->prefixes.empty());
      out.push_back({});
    } else if (alone) {
      check(alone->names.empty() && alone->prefixes.size() == 1);
      checkPrefix(alone->prefixes[0]);
      out.push_back({true, true, alone->prefixes[0].toString()});
    } else {
      check(alone.error().text() == "ACL_CIDR_LINE:1");
      out.push_back({true, false, ""});
    }
  }
  return out;
}

// The 1-based number of the first refused line; 0 when none is.
std::size_t firstRefused(const std::vector<Verdict>& verdicts) {
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    if (verdicts[i].entry && !verdicts[i].accepted) return i + 1;
  }
  return 0;
}

// The error text the whole list must fail with, worked out line by line;
// empty when it must compile to `names` (sorted, distinct) and `prefixes`
// (distinct, in the order first seen).
std::string expectedOutcome(std::string_view domains, std::string_view cidrs,
                            std::vector<std::string>& names, std::vector<std::string>& prefixes) {
  if (domains.size() + cidrs.size() > ag::kAccessListMaxBytes) return "ACL_TOO_LARGE";
  const auto byDomain = domainVerdicts(velmor::base::split(domains, '\n'));
  const auto byCIDR = cidrVerdicts(velmor::base::split(cidrs, '\n'));
  if (std::size_t n = firstRefused(byDomain)) return "ACL_DOMAIN_LINE:" + std::to_string(n);
  if (std::size_t n = firstRefused(byCIDR)) return "ACL_CIDR_LINE:" + std::to_string(n);
  std::set<std::string> sorted;
  for (const auto& v : byDomain) {
    if (v.entry) sorted.insert(v.value);
  }
  names.assign(sorted.begin(), sorted.end());
  std::set<std::string> seen;
  for (const auto& v : byCIDR) {
    if (v.entry && seen.insert(v.value).second) prefixes.push_back(v.value);
  }
  if (names.size() + prefixes.size() > ag::kAccessListMaxEntries) return "ACL_TOO_LARGE";
  return {};
}

void checkCompiled(const ag::CompiledAccessList& list, const std::vector<std::string>& names,
                   const std::vector<std::string>& prefixes) {
  // Each name was checked when its line was judged.
  check(list.names == names);
  for (std::size_t i = 1; i < list.names.size(); ++i) check(list.names[i - 1] < list.names[i]);
  check(list.prefixes.size() == prefixes.size());
  for (std::size_t i = 0; i < list.prefixes.size(); ++i) {
    checkPrefix(list.prefixes[i]);
    check(list.prefixes[i].toString() == prefixes[i]);
  }
  check(list.names.size() + list.prefixes.size() <= ag::kAccessListMaxEntries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string_view domains = input.substr(0, nul);
  std::string_view cidrs =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  // One entry on its own, newlines and all, as a caller may pass it.
  if (auto name = ag::accessDomain(domains)) checkName(*name);

  for (const auto& line : velmor::base::split(input, '\n')) checkLine(line);

  std::vector<std::string> names, prefixes;
  const std::string refusal = expectedOutcome(domains, cidrs, names, prefixes);
  auto compiled = ag::compileAccessList(domains, cidrs);
  if (refusal.empty()) {
    check(compiled.has_value());
    checkCompiled(*compiled, names, prefixes);
  } else {
    check(!compiled.has_value() && compiled.error().text() == refusal);
  }
  return 0;
}
