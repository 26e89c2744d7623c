// `nft` of the modelled router: whole-file transactions, table listings in
// nft's own form, and the errors nft prints.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "internal/base/fs.hpp"
#include "internal/base/text.hpp"
#include "internal/testing/model_nft.hpp"

namespace velmor::testing::model {

namespace {

// ------------------------------------------------------ interval sets --

using Bytes = std::array<std::uint8_t, 16>;

// Both ends are inclusive. Bytes are in network order, so comparing the arrays compares addresses
// numerically; an IPv4 address fills the first four bytes and leaves the rest zero.
struct Interval {
  Bytes lo{}, hi{};
};

int byteLen(bool v4) { return v4 ? 4 : 16; }

// The rest of the array must stay zero for IPv4, because comparisons look at all 16 bytes.
Bytes toBytes(const base::IPAddr& a) {
  Bytes b{};
  auto v = a.bytes();
  std::copy(v.begin(), v.end(), b.begin());
  return b;
}

base::IPAddr fromBytes(const Bytes& b, bool v4) {
  if (v4) return base::IPAddr::v4({b[0], b[1], b[2], b[3]});
  return base::IPAddr::v6(b);
}

// hi of a prefix: the network with every host bit set.
Bytes lastOf(Bytes b, int bits, bool v4) {
  for (int i = bits; i < byteLen(v4) * 8; ++i) b[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return b;
}

bool isSuccessor(Bytes hi, const Bytes& next, bool v4) {
  for (int i = byteLen(v4) - 1; i >= 0; --i) {
    if (++hi[i] != 0) break;
    if (i == 0) return false;  // hi was the last address
  }
  return hi == next;
}

std::optional<Interval> parseElement(const std::string& text, bool v4) {
  // A dash marks an explicit range, whose two ends are taken as written.
  if (auto dash = text.find('-'); dash != std::string::npos) {
    auto a = base::IPAddr::parse(text.substr(0, dash));
    auto b = base::IPAddr::parse(text.substr(dash + 1));
    if (!a || !b) return std::nullopt;
    return Interval{toBytes(*a), toBytes(*b)};
  }
  std::string t = text.find('/') == std::string::npos ? text + (v4 ? "/32" : "/128") : text;
  auto p = base::IPPrefix::parse(t);
  if (!p || p->addr().is4() != v4) return std::nullopt;
  auto m = p->masked();
  return Interval{toBytes(m.addr()), lastOf(toBytes(m.addr()), m.bits(), v4)};
}

std::string intervalText(const Interval& iv, bool v4) {
  for (int bits = 0; bits <= byteLen(v4) * 8; ++bits) {
    auto net = base::IPPrefix(fromBytes(iv.lo, v4), bits);
    if (net.masked().addr() == net.addr() && lastOf(iv.lo, bits, v4) == iv.hi) {
      return bits == byteLen(v4) * 8 ? net.addr().toString() : net.toString();
    }
  }
  return fromBytes(iv.lo, v4).toString() + "-" + fromBytes(iv.hi, v4).toString();
}

// Interval sets hold ranges: overlapping and adjacent elements merge and the
// listing is sorted by address.
std::vector<std::string> listedElements(const NftSet& s) {
  bool interval = std::find(s.flags.begin(), s.flags.end(), "interval") != s.flags.end();
  bool v4 = s.type == "ipv4_addr";
  // Sets without the interval flag, or of another type, are listed as stored, in their original
  // order.
  if (!interval || (s.type != "ipv4_addr" && s.type != "ipv6_addr")) return s.elements;
  std::vector<Interval> ivs;
  for (const auto& e : s.elements) {
    if (auto iv = parseElement(e, v4)) ivs.push_back(*iv);
  }
  // The merge below compares each interval with the last merged one only, which works because the
  // starts are ascending.
  std::sort(ivs.begin(), ivs.end(), [](const Interval& a, const Interval& b) { return a.lo < b.lo; });
  std::vector<Interval> merged;
  for (const auto& iv : ivs) {
    if (!merged.empty() && (iv.lo <= merged.back().hi || isSuccessor(merged.back().hi, iv.lo, v4))) {
      merged.back().hi = std::max(merged.back().hi, iv.hi);
    } else {
      merged.push_back(iv);
    }
  }
  std::vector<std::string> out;
  for (const auto& iv : merged) out.push_back(intervalText(iv, v4));
  return out;
}

// nft breaks IPv4 address lists after every second element and IPv6 ones
// after every element.
std::string elementsLine(const std::vector<std::string>& elems, std::size_t perLine) {
  std::string s = "\t\telements = { ";
  for (std::size_t i = 0; i < elems.size(); ++i) {
    s += elems[i];
    // Leaves before a separator is added after the last element. With two per line, a, b, c gives
    // "a, b," and then c on a new line.
    if (i + 1 == elems.size()) break;
    s += (i % perLine == perLine - 1) ? ",\n\t\t\t     " : ", ";
  }
  return s + " }\n";
}

// The elements line is left out for a terse listing and for an empty set. Only ipv6_addr sets get
// one element per line; every other type gets two.
std::string setBlock(const NftSet& s, bool terse) {
  std::string b = fmt::format("\tset {} {{\n\t\ttype {}\n", s.name, s.type);
  if (!s.flags.empty()) b += "\t\tflags " + base::join(s.flags, ",") + "\n";
  if (s.autoMerge) b += "\t\tauto-merge\n";
  auto elems = terse ? std::vector<std::string>{} : listedElements(s);
  if (!elems.empty()) b += elementsLine(elems, s.type == "ipv6_addr" ? 1 : 2);
  return b + "\t}\n";
}

// The NAT names depend on the hook: -100 is "dstnat" only at prerouting and 100 is "srcnat" only
// at postrouting. Elsewhere the plain number is printed.
std::string priorityText(const NftChain& c) {
  switch (c.priority) {
    case -300: return "raw";
    case -150: return "mangle";
    case 0: return "filter";
    case 50: return "security";
    case -100: return c.hook == "prerouting" ? "dstnat" : "-100";
    case 100: return c.hook == "postrouting" ? "srcnat" : "100";
    default: return std::to_string(c.priority);
  }
}

std::string chainBlock(const NftChain& c, bool stateless) {
  std::string b = fmt::format("\tchain {} {{\n", c.name);
  // Only base chains have a type, hook, priority and policy; other chains consist of rules alone.
  if (c.base) {
    b += fmt::format("\t\ttype {} hook {} priority {}; policy {};\n", c.type, c.hook, priorityText(c),
                     c.policy);
  }
  for (const auto& rule : c.rules) {
    std::string line;
    for (const auto& w : rule) {
      // Rules store a bare "counter". A stateful listing adds the totals, which are always zero
      // because no traffic is counted here.
      line += (line.empty() ? "" : " ") + (w == "counter" && !stateless ? "counter packets 0 bytes 0" : w);
    }
    b += "\t\t" + line + "\n";
  }
  return b + "\t}\n";
}

}  // namespace

// Sets come before chains. Each block already ends in a newline, so joining with another leaves a
// blank line between blocks but none before the closing brace.
std::string nftListing(const NftTable& t, bool stateless, bool terse) {
  std::vector<std::string> blocks;
  for (const auto& s : t.sets) blocks.push_back(setBlock(s, terse));
  for (const auto& c : t.chains) blocks.push_back(chainBlock(c, stateless));
  return fmt::format("table {} {} {{\n{}}}\n", t.family, t.name, base::join(blocks, "\n"));
}

namespace {

// ------------------------------------------------------------- errors --

std::string sourceLine(const std::string& text, int line) {
  // Lines count from 1; a number outside the text gives an empty line rather than an out-of-range
  // read.
  auto lines = base::split(text, '\n');
  return line >= 1 && line <= static_cast<int>(lines.size()) ? lines[line - 1] : "";
}

// Columns count from 1 and both ends are included: 5 to 8 gives four spaces and four carets. c1
// must be at least 1, and at least one caret is printed even if c2 is smaller.
std::string located(const std::string& file, const std::string& text, int line, int c1, int c2,
                    const std::string& message) {
  return fmt::format("{}:{}:{}-{}: Error: {}\n{}\n{}{}\n", file, line, c1, c2, message,
                     sourceLine(text, line), std::string(c1 - 1, ' '),
                     std::string(std::max(1, c2 - c1 + 1), '^'));
}

// The carets go under the last name.size() characters, so cmdline must end with name; the unsigned
// subtraction relies on it as well.
std::string commandError(const std::string& message, const std::string& cmdline,
                         const std::string& name) {
  return fmt::format("Error: {}\n{}\n{}{}\n", message, cmdline,
                     std::string(cmdline.size() - name.size(), ' '), std::string(name.size(), '^'));
}

// ------------------------------------------------------- transactions --

void merge(NftTable& into, const NftTable& from) {
  // Elements are added to a set that exists already, while its type and flags stay as first
  // defined.
  for (const auto& s : from.sets) {
    auto it = std::find_if(into.sets.begin(), into.sets.end(), [&](auto& x) { return x.name == s.name; });
    if (it == into.sets.end()) {
      into.sets.push_back(s);
    } else {
      it->elements.insert(it->elements.end(), s.elements.begin(), s.elements.end());
    }
  }
  for (const auto& c : from.chains) {
    auto it = std::find_if(into.chains.begin(), into.chains.end(), [&](auto& x) { return x.name == c.name; });
    if (it == into.chains.end()) {
      into.chains.push_back(c);
    } else {
      // Rules are appended, never compared, so loading a file twice without deleting the table
      // first doubles the rules of its chains.
      it->rules.insert(it->rules.end(), c.rules.begin(), c.rules.end());
    }
  }
}

// Returns the first name after an "@" that has no set in this table. Words that start with
// "comment" are skipped, since their text may hold an "@" that refers to nothing.
std::optional<std::string> missingSetReference(const NftTable& t) {
  for (const auto& c : t.chains) {
    for (const auto& rule : c.rules) {
      for (const auto& w : rule) {
        auto at = w.find('@');
        if (at == std::string::npos || w.starts_with("comment")) continue;
        std::string name = w.substr(at + 1);
        bool found = std::any_of(t.sets.begin(), t.sets.end(), [&](auto& s) { return s.name == name; });
        if (!found) return name;
      }
    }
  }
  return std::nullopt;
}

// Edit distance with transpositions, as nft's misspelling hints use it.
std::size_t distance(const std::string& a, const std::string& b) {
  // d[i][j] is the cost of turning the first i characters of a into the first j of b.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two swapped neighbours cost one edit instead of two, so "fitler" is at distance 1 from
      // "filter".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + cost);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The message of a delete of a missing table: nft names the closest table
// it knows (any family) when one is close enough.
std::string missingTableMessage(const std::string& name, const std::vector<NftKey>& known) {
  std::optional<NftKey> best;
  std::size_t bestDistance = SIZE_MAX;
  for (const auto& k : known) {
    std::size_t maxLen = std::max(name.size(), k.second.size());
    std::size_t minLen = std::min(name.size(), k.second.size());
    if (maxLen <= 1) continue;
    // The limit grows with the longer name. "filtre" and "filter" both have 6 characters, so up to
    // (6 + 2) / 3 = 2 edits are accepted; lengths 8 and 5 differ by more than one and allow (8 +
    // 4) / 3 = 4.
    std::size_t threshold = maxLen - minLen <= 1 ? std::max<std::size_t>((maxLen + 2) / 3, 1) : (maxLen + 4) / 3;
    std::size_t dist = distance(name, k.second);
    // The strict comparison keeps the first of equally close tables, so the order of known
    // matters.
    if (dist <= threshold && dist < bestDistance) best = k, bestDistance = dist;
  }
  if (!best) return "Could not process rule: No such file or directory";
  return fmt::format("No such file or directory; did you mean table ‘{}’ in family {}?", best->second,
                     best->first);
}

// Existing tables come first, then those any command of the file defines, even after the delete. A
// key may appear twice, which does no harm to the search for the closest.
std::vector<NftKey> knownTables(const std::map<NftKey, NftTable>& tables,
                                const std::vector<NftCommand>& cmds = {}) {
  std::vector<NftKey> keys;
  for (const auto& [k, t] : tables) keys.push_back(k);
  for (const auto& c : cmds) {
    if (auto* d = std::get_if<NftDefine>(&c)) keys.push_back({d->table.family, d->table.name});
  }
  return keys;
}

// A file applies as a whole or not at all: commands work on a copy, and each failure returns
// before the copy is stored.
Reply applyFile(State& st, const std::string& path, bool check) {
  auto text = base::readFile(path);
  if (!text) {
    return failed(1, fmt::format("internal:0:0-0: Error: Could not open file \"{}\": {}\n\n\n", path,
                                 std::strerror(text.error().sysErrno())));
  }
  auto parsed = parseNftScript(*text);
  if (auto* err = std::get_if<NftError>(&parsed)) {
    // Input the model doesn't support is kept apart from input nft itself would reject with a
    // position.
    if (err->unmodelled) return unmodelled(err->message);
    return failed(1, located(path, *text, err->line, err->col1, err->col2, err->message));
  }
  const auto& cmds = std::get<std::vector<NftCommand>>(parsed);
  auto next = st.nft;
  for (const auto& cmd : cmds) {
    if (auto* del = std::get_if<NftDelete>(&cmd)) {
      // The copy already reflects earlier commands, so a file may define a table, delete it and
      // define it again to start from empty. Deleting a table absent at that point fails the whole
      // file.
      if (next.erase({del->family, del->name}) == 0) {
        std::string msg = missingTableMessage(del->name, knownTables(next, cmds));
        // The end column is inclusive: a 6-letter name at column 14 ends at 19.
        int c2 = del->col + static_cast<int>(del->name.size()) - 1;
        return failed(1, located(path, *text, del->line, del->col, c2, msg));
      }
      continue;
    }
    const auto& t = std::get<NftDefine>(cmd).table;
    // try_emplace stores the definition only if the key is new; otherwise fresh is false and the
    // contents are merged into the existing table.
    auto [it, fresh] = next.try_emplace({t.family, t.name}, t);
    if (!fresh) merge(it->second, t);
    // Checked after each definition against the merged table, so a rule may use a set that was
    // there before, but not one that only a later command adds.
    if (auto name = missingSetReference(it->second)) {
      return failed(1, fmt::format("{}: Error: Could not process rule: No such file or directory\n"
                                   "set '{}' does not exist\n", path, *name));
    }
  }
  // A check run goes through every step above and reports the same errors; only this store is
  // skipped.
  if (!check) st.nft = std::move(next);
  return ok();
}

Reply listTable(const State& st, const Args& w, bool stateless, bool terse) {
  // Rebuilt from the words so that it ends with the table name, as commandError() needs. The
  // caller has made sure that w holds four words.
  const std::string cmdline = "list table " + w[2] + " " + w[3];
  auto it = st.nft.find({w[2], w[3]});
  if (it == st.nft.end()) {
    return failed(1, commandError("No such file or directory", cmdline, w[3]));
  }
  return ok(nftListing(it->second, stateless, terse));
}

}  // namespace

Reply runNft(State& st, const Args& args) {
  bool check = false, stateless = false, terse = false;
  std::optional<std::string> file;
  Args w;
  // Options may stand anywhere among the words; whatever isn't one is collected in w, so the
  // command tests below need not care about their position.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "-c" || a == "--check") {
      check = true;
    } else if (a == "-s" || a == "--stateless") {
      stateless = true;
    } else if (a == "-t" || a == "--terse") {
      terse = true;
    } else if ((a == "-f" || a == "--file") && i + 1 < args.size()) {
      file = args[++i];
    } else if (a.starts_with("-")) {
      // A trailing "-f" with no path also ends up here.
      return unmodelled("option " + a);
    } else {
      w.push_back(a);
    }
  }
  if (file && w.empty()) return applyFile(st, *file, check);
  // Must follow the line above: past it, a file comes with extra words, or a check was asked for
  // without a file.
  if (file || check) return unmodelled("arguments beside --file");
  if (w.size() == 4 && w[0] == "list" && w[1] == "table") return listTable(st, w, stateless, terse);
  if (w.size() == 2 && w[0] == "list" && w[1] == "tables") {
    std::string out;
    for (const auto& [key, t] : st.nft) out += fmt::format("table {} {}\n", key.first, key.second);
    return ok(out);
  }
  if (w.size() == 4 && w[0] == "delete" && w[1] == "table") {
    // Works on the live state directly; a single erase leaves nothing half done if it fails.
    if (st.nft.erase({w[2], w[3]}) == 0) {
      return failed(1, commandError(missingTableMessage(w[3], knownTables(st.nft)),
                                    "delete table " + w[2] + " " + w[3], w[3]));
    }
    return ok();
  }
  return unmodelled("nft command");
}

void nftStateLines(const State& st, std::vector<std::string>& lines) {
  for (const auto& [key, t] : st.nft) {
    // Listed without counter totals but with all set elements.
    auto listing = base::split(nftListing(t, true), '\n');
    for (std::size_t i = 0; i < listing.size(); ++i) {
      if (listing[i].empty()) continue;
      // The number is padded to four digits, so sorting the lines as text keeps the listing order
      // up to 9999. Blank lines are dropped but still counted, which leaves gaps in the numbering.
      lines.push_back(fmt::format("nft {} {} {:04} {}", key.first, key.second, i, listing[i]));
    }
  }
}

}  // namespace velmor::testing::model
