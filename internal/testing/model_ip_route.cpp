// `ip route` and `ip rule` of the modelled router.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>

#include "internal/testing/model_state.hpp"

namespace velmor::testing::model {

namespace json = boost::json;

namespace {

// Accepts only plain decimal digits that fit in 32 bits; a sign, a space or an empty string gives
// nullopt, and callers turn that into a refusal of the whole command.
std::optional<std::uint32_t> parseNumber(const std::string& s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character it can't use, so the end pointer must be
  // compared too: without that, "10x" would pass as 10. An overflow such as 4294967296 shows up in
  // ec.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Names are tried before numbers, so tableName() output can be parsed back. A word such as "all"
// is neither and gives nullopt; parseShow() handles it before calling here.
std::optional<std::uint32_t> parseTable(const std::string& s) {
  if (s == "main") return kTableMain;
  if (s == "local") return kTableLocal;
  if (s == "default") return kTableDefault;
  return parseNumber(s);
}

// Accepts the names that protoName() prints, or a number up to 255. "static" and "4" therefore
// give the same value, and a number that has no name is still valid.
std::optional<int> parseProto(const std::string& s) {
  static const std::map<std::string, int> names{
      {"redirect", 1}, {"kernel", 2}, {"boot", 3}, {"static", 4}, {"ra", 9}, {"dhcp", 16}};
  if (auto it = names.find(s); it != names.end()) return it->second;
  auto n = parseNumber(s);
  if (!n || *n > 255) return std::nullopt;
  return static_cast<int>(*n);
}

// An explicit family wins over the text. Without one, a colon decides, so a bare "default" counts
// as IPv4.
bool isV6(const IpOpts& o, const std::string& text) {
  if (o.family != 0) return o.family == 6;
  return text.find(':') != std::string::npos;
}

// "default", a prefix or an address (a host prefix).
std::optional<base::IPPrefix> parseDest(const std::string& text, bool v6) {
  // The default route is held as a zero-length prefix, which dstText() turns back into the word.
  if (text == "default") {
    return v6 ? base::IPPrefix(*base::IPAddr::parse("::"), 0)
              : base::IPPrefix(*base::IPAddr::parse("0.0.0.0"), 0);
  }
  std::string t = text;
  if (t.find('/') == std::string::npos) t += v6 ? "/128" : "/32";
  auto p = base::IPPrefix::parse(t);
  if (!p || p->addr().is6() != v6) return std::nullopt;
  return *p;
}

std::string dstText(const base::IPPrefix& p) {
  if (p.bits() == 0) return "default";
  if (p.bits() == p.addr().bitLen()) return p.addr().toString();
  return p.toString();
}

// Shared by show and flush, which differ in the verb before "terminated". For JSON output the text
// ends with an opening bracket that is not closed.
Reply noTable(bool v6, const char* what, bool json) {
  return failed(2, fmt::format("Error: {}: FIB table does not exist.\n{} terminated\n{}",
                               v6 ? "ipv6" : "ipv4", what, json ? "[" : ""));
}

// Parsed arguments of add, replace and del. The has* flags tell a value the user gave from a
// default left in route: routeDel() compares only what was given, and completeRoute() fills in
// metric and scope only when they were not.
struct RouteArgs {
  bool v6 = false;
  Route route;
  std::uint32_t table = kTableMain;
  bool hasType = false, hasMetric = false, hasProto = false, hasScope = false;
};

// Words accepted as a leading route type. Any other first word is read as the destination.
const std::set<std::string> kTypes{"unicast", "throw", "unreachable", "blackhole", "prohibit"};

// [type] DEST [via GW] [dev D] [proto P] [metric M] [table N] [scope S]
std::optional<RouteArgs> parseRouteArgs(const IpOpts& o, const Args& a, std::size_t i) {
  // i is the index of the first word after the verb. Anything the model doesn't know gives nullopt
  // rather than being skipped, so a command is never half applied.
  RouteArgs s;
  if (i < a.size() && kTypes.count(a[i])) {
    s.route.type = a[i++];
    s.hasType = true;
  }
  if (i >= a.size()) return std::nullopt;
  // The destination fixes the family for the whole command, before any option is read; a later
  // "via" must agree with it.
  s.v6 = isV6(o, a[i]);
  auto dst = parseDest(a[i++], s.v6);
  if (!dst) return std::nullopt;
  s.route.dst = *dst;
  // Options come in key and value pairs and i always rests on a key. A last key without its value
  // ends the loop early and is caught by the check on i below.
  for (; i + 1 < a.size(); i += 2) {
    const auto& k = a[i];
    const auto& v = a[i + 1];
    if (k == "via") {
      auto gw = base::IPAddr::parse(v);
      if (!gw || gw->is6() != s.v6) return std::nullopt;
      s.route.gateway = *gw;
    } else if (k == "dev") {
      s.route.dev = v;
    } else if (k == "proto" || k == "protocol") {
      auto p = parseProto(v);
      if (!p) return std::nullopt;
      s.route.protocol = *p;
      s.hasProto = true;
    } else if (k == "metric" || k == "preference" || k == "priority") {
      auto m = parseNumber(v);
      if (!m) return std::nullopt;
      s.route.metric = *m;
      s.hasMetric = true;
    } else if (k == "table") {
      auto t = parseTable(v);
      if (!t) return std::nullopt;
      s.table = *t;
    } else if (k == "scope") {
      if (v != "global" && v != "link" && v != "host") return std::nullopt;
      s.route.scope = v;
      s.hasScope = true;
    } else {
      return std::nullopt;
    }
  }
  if (i != a.size()) return std::nullopt;
  return s;
}

// The route through which the kernel reaches a gateway: IPv4 wants it on a
// connected network (scope link); IPv6 takes whatever route the lookup
// finds, the default included.
const Route* gatewayRoute(State& st, const RouteArgs& s) {
  // The route must have a gateway, since it is dereferenced here. The result points into the
  // state's own route vector, so use it before that table is changed.
  auto& tables = fibOf(st, s.v6).tables;
  const Route* best = nullptr;
  // The route's own table is searched first and main second. For a route in main the second pass
  // just repeats the first.
  for (std::uint32_t id : {s.table, kTableMain}) {
    auto t = tables.find(id);
    if (t == tables.end()) continue;
    for (const auto& r : t->second) {
      // The IPv4 test needs both link scope and no gateway of its own; the IPv6 test only needs a
      // device. If the command named a device, routes over other devices are passed over as well.
      bool usable = s.v6 ? !r.dev.empty() : r.scope == "link" && !r.gateway;
      if (r.type != "unicast" || !usable || !r.dst.contains(*s.route.gateway) ||
          (!s.route.dev.empty() && r.dev != s.route.dev)) {
        continue;
      }
      // The longest prefix wins. The strict comparison keeps the earlier route on a tie, which in
      // a sorted table is the one with the lower metric.
      if (best == nullptr || r.dst.bits() > best->dst.bits()) best = &r;
    }
    // Stops at the first table with a match, so a longer prefix in main can't override a shorter
    // one in the route's own table.
    if (best != nullptr) return best;
  }
  return nullptr;
}

// Tests for fe80::/10. The mask keeps the top two bits of the second byte, so fe80 to febf match
// and fec0 does not.
bool isLinkLocal(const base::IPAddr& a) {
  auto b = a.bytes();
  return a.is6() && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

// Completes an add/replace the way the kernel does, or says why it refuses.
std::optional<Reply> completeRoute(State& st, RouteArgs& s) {
  // Changes the parsed route in place; nullopt means it is ready to store, a Reply is the refusal
  // to hand back. The caller must already have checked that a named device exists.
  Route& r = s.route;
  r.dst = r.dst.masked();
  // Must be set before routeAddReplace() looks for a duplicate, because the metric is part of the
  // key. An explicit metric, even 0, is left alone.
  if (s.v6 && !s.hasMetric) r.metric = 1024;
  // The other types forward nowhere, so they skip the device and gateway checks below.
  if (r.type != "unicast") {
    if (s.v6) r.dev = "lo";
    return std::nullopt;
  }
  if (r.dev.empty() && !r.gateway) return failed(2, "RTNETLINK answers: No such device\n");
  // findLink() is dereferenced unchecked; routeAddReplace() has already refused names that don't
  // exist.
  if (!r.dev.empty() && !findLink(st, r.dev)->up) {
    return failed(2, "Error: Device for nexthop is not up.\n");
  }
  if (r.gateway && s.v6 && isLinkLocal(*r.gateway)) {
    // A link-local next hop is on the link by definition, given the link.
    if (r.dev.empty()) return failed(2, "Error: Egress device not specified.\n");
  } else if (r.gateway) {
    const Route* via = gatewayRoute(st, s);
    if (via == nullptr) return failed(2, "Error: Nexthop has invalid gateway.\n");
    // Fills in the device when only a gateway was given. If one was given, gatewayRoute()
    // considered only routes over it, so this changes nothing.
    r.dev = via->dev;
  } else if (!s.hasScope && !s.v6) {
    r.scope = "link";
  }
  return std::nullopt;
}

// The checks run in a fixed order, which decides the error seen when several things are wrong:
// arguments, device name, IPv4 host bits, next hop, then duplicates.
Reply routeAddReplace(State& st, const IpOpts& o, const Args& a, bool replace) {
  auto parsed = parseRouteArgs(o, a, 1);
  if (!parsed) return unmodelled("route arguments");
  if (!parsed->route.dev.empty() && !findLink(st, parsed->route.dev)) {
    return failed(1, fmt::format("Cannot find device \"{}\"\n", parsed->route.dev));
  }
  if (!parsed->v6 && parsed->route.dst.masked() != parsed->route.dst) {
    return failed(2, "Error: Invalid prefix for given prefix length.\n");
  }
  // The kernel creates the table before it checks the next hop, so a route
  // it then refuses still leaves the (empty) table behind.
  auto& routes = fibOf(st, parsed->v6).tables[parsed->table];
  if (auto refusal = completeRoute(st, *parsed)) return *refusal;
  // Destination and metric together identify a route; gateway, device and protocol do not. A
  // default with metric 100 and one with metric 200 live side by side, and a replace with a new
  // metric adds a route instead of changing the old one.
  auto same = std::find_if(routes.begin(), routes.end(), [&](const Route& r) {
    return r.dst == parsed->route.dst && r.metric == parsed->route.metric;
  });
  if (same != routes.end()) {
    if (!replace) return failed(2, "RTNETLINK answers: File exists\n");
    *same = parsed->route;
  } else {
    routes.push_back(parsed->route);
  }
  // Listings and first-match searches rely on the stored order, so it is restored after every
  // insert or overwrite. Removing a route keeps the order and needs no sort.
  sortRoutes(routes, parsed->v6);
  return ok();
}

// Removes at most one route: the first in table order that agrees with everything the command
// gave. With no metric given, the one with the lowest metric goes first.
Reply routeDel(State& st, const IpOpts& o, const Args& a) {
  auto parsed = parseRouteArgs(o, a, 1);
  if (!parsed) return unmodelled("route arguments");
  const Route& want = parsed->route;
  if (!want.dev.empty() && !findLink(st, want.dev)) {
    return failed(1, fmt::format("Cannot find device \"{}\"\n", want.dev));
  }
  auto& fib = fibOf(st, parsed->v6);
  // Looks the table up with find, since indexing would create it and a failed delete would leave a
  // trace in the state.
  auto table = fib.tables.find(parsed->table);
  if (table == fib.tables.end()) return failed(2, "Error: FIB table does not exist.\n");
  // Routes are stored masked, so IPv6 input is masked to match them. IPv4 input is compared as
  // typed.
  auto dst = parsed->v6 ? want.dst.masked() : want.dst;
  auto& routes = table->second;
  auto it = std::find_if(routes.begin(), routes.end(), [&](const Route& r) {
    // Each criterion that was not given counts as a match. An explicit metric of 0 also means any
    // metric here, unlike in routeMatches(), where 0 is compared literally.
    return r.dst == dst && (!parsed->hasType || r.type == want.type) &&
           (!want.gateway || r.gateway == want.gateway) && (want.dev.empty() || r.dev == want.dev) &&
           (!parsed->hasProto || r.protocol == want.protocol) &&
           (!parsed->hasMetric || want.metric == 0 || r.metric == want.metric) &&
           (!parsed->hasScope || r.scope == want.scope);
  });
  if (it == routes.end()) return failed(2, "RTNETLINK answers: No such process\n");
  // The table stays in the map even when its last route goes, so a later show prints nothing
  // instead of failing.
  routes.erase(it);
  return ok();
}

// Listing every table ("table all") needs the local table's broadcast and
// multicast routes, which the model does not keep; it is modelled only
// with a protocol filter, which none of those routes passes (they are the
// kernel's).
struct ShowFilter {
  // Has no effect once allTables is set.
  std::uint32_t table = kTableMain;
  bool allTables = false;
  std::optional<base::IPPrefix> exact;
  // dev, proto and metric do two jobs: they select routes, and routeJson() and routeText() leave
  // the field out of the output, since it would be the same on each line.
  std::optional<std::string> dev;
  std::optional<int> proto;
  std::optional<std::uint32_t> metric;
};

// Index 0 holds the verb, so reading starts at 1. "default" is the only word that stands alone;
// every other key takes the next word as its value.
std::optional<ShowFilter> parseShow(const Args& a, bool v6) {
  ShowFilter f;
  for (std::size_t i = 1; i < a.size(); ++i) {
    const auto& k = a[i];
    if (k == "default") {
      f.exact = parseDest("default", v6);
      continue;
    }
    if (i + 1 >= a.size()) return std::nullopt;
    const auto& v = a[++i];
    if (k == "table" && v == "all") {
      f.allTables = true;
    } else if (k == "table") {
      auto t = parseTable(v);
      if (!t) return std::nullopt;
      f.table = *t;
    } else if (k == "exact") {
      auto p = parseDest(v, v6);
      if (!p) return std::nullopt;
      f.exact = p->masked();
    } else if (k == "dev") {
      f.dev = v;
    } else if (k == "proto" || k == "protocol") {
      f.proto = parseProto(v);
      if (!f.proto) return std::nullopt;
    } else if (k == "metric" || k == "preference" || k == "priority") {
      f.metric = parseNumber(v);
      if (!f.metric) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // Checked after the loop because the protocol may come after "table all" on the command line.
  if (f.allTables && (!f.proto || *f.proto == kProtoKernel)) return std::nullopt;
  return f;
}

// Filters that are unset let everything through; those that are set must all match.
bool routeMatches(const Route& r, const ShowFilter& f) {
  return (!f.exact || r.dst == *f.exact) && (!f.dev || r.dev == *f.dev) &&
         (!f.proto || r.protocol == *f.proto) && (!f.metric || r.metric == *f.metric);
}

// A route with no device, or whose device is not among the links, is not reported as down.
bool linkDown(const State& st, const Route& r) {
  const Link* l = r.dev.empty() ? nullptr : findLink(st, r.dev);
  return l != nullptr && !hasCarrier(st, *l);
}

json::object routeJson(const State& st, const Route& r, bool v6, const ShowFilter& f, std::uint32_t table) {
  json::object o;
  if (r.type != "unicast") o["type"] = r.type;
  o["dst"] = dstText(r.dst);
  if (r.gateway) o["gateway"] = r.gateway->toString();
  if (!r.dev.empty() && !f.dev) o["dev"] = r.dev;
  // ip names the table of each route when listing them all, but main's.
  if (f.allTables && table != kTableMain) o["table"] = tableName(table);
  // Boot is what ip leaves unsaid, so it is omitted even without a filter.
  if (r.protocol != kProtoBoot && !f.proto) o["protocol"] = protoName(r.protocol);
  if (!v6 && r.scope != "global") o["scope"] = r.scope;
  if (r.prefsrc) o["prefsrc"] = r.prefsrc->toString();
  // IPv6 always prints its metric; IPv4 only prints one that isn't 0.
  if ((v6 || r.metric != 0) && !f.metric) o["metric"] = r.metric;
  json::array flags;
  if (linkDown(st, r)) flags.emplace_back("linkdown");
  // Written even when empty: a route over a working link shows "flags":[].
  o["flags"] = flags;
  if (v6) o["pref"] = "medium";
  return o;
}

std::string routeText(const State* st, const Route& r, bool v6, const ShowFilter& f, std::uint32_t table) {
  std::vector<std::string> p;
  if (r.type != "unicast") p.push_back(r.type);
  p.push_back(dstText(r.dst));
  if (r.gateway) p.push_back("via " + r.gateway->toString());
  if (!r.dev.empty() && !f.dev) p.push_back("dev " + r.dev);
  if (f.allTables && table != kTableMain) p.push_back("table " + tableName(table));
  if (r.protocol != kProtoBoot && !f.proto) p.push_back("proto " + protoName(r.protocol));
  if (!v6 && r.scope != "global") p.push_back("scope " + r.scope);
  if (r.prefsrc) p.push_back("src " + r.prefsrc->toString());
  if ((v6 || r.metric != 0) && !f.metric) p.push_back(fmt::format("metric {}", r.metric));
  if (st != nullptr && linkDown(*st, r)) p.push_back("linkdown");
  std::string line;
  for (const auto& x : p) line += (line.empty() ? "" : " ") + x;
  // IPv4 lines end in a space and IPv6 ones in the preference. Code that needs the bare IPv4 text
  // must strip the space itself.
  return v6 ? line + " pref medium" : line + " ";
}

// Only an explicit IPv6 family selects the IPv6 tables; no family means IPv4.
Reply routeShow(const State& st, const IpOpts& o, const Args& a) {
  bool v6 = o.family == 6;
  auto f = parseShow(a, v6);
  if (!f) return unmodelled("route show arguments");
  if (f->dev && !findLink(st, *f->dev)) {
    return failed(1, fmt::format("Cannot find device \"{}\"\n", *f->dev));
  }
  const Fib& fib = v6 ? st.v6 : st.v4;
  // A table that exists but is empty passes this check and lists nothing; only an absent one is an
  // error. Listing all tables has no single table to check.
  if (!f->allTables && !fib.tables.count(f->table)) return noTable(v6, "Dump", o.json);
  json::array arr;
  std::string text;
  // The kernel dumps its tables by hash bucket (the id's low byte); ids
  // sharing a bucket come newest first there, which the model does not
  // know, so they come by id.
  std::vector<std::uint32_t> order;
  for (const auto& [id, routes] : fib.tables) order.push_back(id);
  // With tables 100, 300 and 356 the low bytes are 100, 44 and 100, so the order is 300, 100, 356.
  // The stable sort keeps 100 before 356, as they were collected.
  std::stable_sort(order.begin(), order.end(),
                   [](std::uint32_t a, std::uint32_t b) { return (a & 0xffu) < (b & 0xffu); });
  for (std::uint32_t id : order) {
    // With "table all" just the local table is skipped; otherwise everything but the requested
    // table is.
    if (f->allTables ? id == kTableLocal : id != f->table) continue;
    const auto& routes = fib.tables.at(id);
    for (const auto& r : routes) {
      if (!routeMatches(r, *f)) continue;
      if (o.json) {
        arr.push_back(routeJson(st, r, v6, *f, id));
      } else {
        text += routeText(&st, r, v6, *f, id) + "\n";
      }
    }
  }
  // With no matching route, JSON output is still an empty array and a newline, while text output
  // is empty.
  return ok(o.json ? json::serialize(arr) + "\n" : text);
}

// Handles just "flush table N". parseTable() gives nullopt for "all", so that form is reported as
// unmodelled too.
Reply routeFlush(State& st, const IpOpts& o, const Args& a) {
  bool v6 = o.family == 6;
  std::optional<std::uint32_t> table;
  if (a.size() == 3 && a[1] == "table") table = parseTable(a[2]);
  if (!table) return unmodelled("route flush other than of a table");
  auto& fib = fibOf(st, v6);
  auto it = fib.tables.find(*table);
  if (it == fib.tables.end()) return noTable(v6, "Flush", false);
  // Clears the routes but keeps the table, so a show or a second flush afterwards still succeeds.
  it->second.clear();
  return ok();
}

}  // namespace

// Declared outside the unnamed namespace on purpose: inside it, this would name a different
// function, private to this translation unit.
Reply routeGet(const State& st, const IpOpts& o, const Args& a);

// An empty command means "show". From here on w[0] is the verb, and the handlers rely on that by
// reading their arguments from index 1.
Reply ipRoute(State& st, const IpOpts& o, const Args& a) {
  Args w = a.empty() ? Args{"show"} : a;
  const auto& verb = w[0];
  if (verb == "show" || verb == "list") return routeShow(st, o, w);
  if (verb == "add") return routeAddReplace(st, o, w, false);
  if (verb == "replace") return routeAddReplace(st, o, w, true);
  if (verb == "del" || verb == "delete") return routeDel(st, o, w);
  if (verb == "flush") return routeFlush(st, o, w);
  if (verb == "get") return routeGet(st, o, w);
  return unmodelled("route " + verb);
}

void sortRoutes(std::vector<Route>& routes, bool v6) {
  // Compares only the bits both prefixes have, by cutting each to the shorter length. Equal means
  // that one contains the other or they are the same, and the length comparison below then
  // decides.
  auto cmpBits = [](const base::IPPrefix& a, const base::IPPrefix& b) {
    int n = std::min(a.bits(), b.bits());
    auto x = base::IPPrefix(a.addr(), n).masked().addr();
    auto y = base::IPPrefix(b.addr(), n).masked().addr();
    return x <=> y;
  };
  std::sort(routes.begin(), routes.end(), [&](const Route& x, const Route& y) {
    if (v6) {
      // The IPv6 dump walks a radix tree children first: a prefix follows
      // the longer prefixes it contains.
      if (auto c = cmpBits(x.dst, y.dst); c != 0) return c < 0;
    } else if (x.dst.addr() != y.dst.addr()) {
      return x.dst.addr() < y.dst.addr();
    }
    if (x.dst.bits() != y.dst.bits()) return x.dst.bits() > y.dst.bits();
    if (x.metric != y.metric) return x.metric < y.metric;
    return x.dev < y.dev;  // only connected routes of two links meet here
  });
}

// The inverse of parseTable(). Ids without a name print as decimal, which that function also
// reads.
std::string tableName(std::uint32_t id) {
  if (id == kTableMain) return "main";
  if (id == kTableLocal) return "local";
  if (id == kTableDefault) return "default";
  return std::to_string(id);
}

// The inverse of parseProto(); a name added to one belongs in the other, or listings would print
// words the parser refuses.
std::string protoName(int proto) {
  switch (proto) {
    case 1: return "redirect";
    case kProtoKernel: return "kernel";
    case kProtoBoot: return "boot";
    case 4: return "static";
    case 9: return "ra";
    case 16: return "dhcp";
    default: return std::to_string(proto);
  }
}

// ---------------------------------------------------------------- rules --

namespace {

// No source prints as "all", and a host prefix as its bare address. A zero-length source doesn't
// arrive from the parser, which stores it as no source.
std::string ruleSrcText(const Rule& r) {
  if (!r.from) return "all";
  if (r.from->bits() == r.from->addr().bitLen()) return r.from->addr().toString();
  return r.from->addr().toString() + "/" + std::to_string(r.from->bits());
}

// An unset field means different things to the two users: ruleAdd() insists on priority and table
// and takes no source as "all", while ruleDel() treats each unset field as matching anything.
struct RuleArgs {
  bool v6 = false;
  std::optional<std::uint32_t> priority;
  std::optional<base::IPPrefix> from;
  std::optional<std::uint32_t> table;
};

std::optional<RuleArgs> parseRuleArgs(const IpOpts& o, const Args& a) {
  RuleArgs s;
  s.v6 = o.family == 6;
  // Every option is a pair, so the words after the verb must be even in number. The verb has to be
  // present, or the unsigned subtraction would wrap; ipRule() sees to that.
  if ((a.size() - 1) % 2 != 0) return std::nullopt;
  for (std::size_t i = 1; i + 1 < a.size(); i += 2) {
    const auto& k = a[i];
    const auto& v = a[i + 1];
    if (k == "priority" || k == "pref" || k == "preference") {
      s.priority = parseNumber(v);
      if (!s.priority) return std::nullopt;
    } else if (k == "from") {
      if (v == "all") continue;
      // Without an explicit family the source address decides. A rule with no source stays IPv4.
      if (o.family == 0) s.v6 = v.find(':') != std::string::npos;
      auto p = parseDest(v, s.v6);
      if (!p) return std::nullopt;
      if (p->bits() != 0) s.from = *p;  // from 0.0.0.0/0 is from all
    } else if (k == "lookup" || k == "table") {
      s.table = parseTable(v);
      if (!s.table) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return s;
}

Reply ruleAdd(State& st, const RuleArgs& s) {
  if (!s.priority || !s.table) return unmodelled("rule add without priority or table");
  auto& rules = fibOf(st, s.v6).rules;
  // Only an exact repeat is refused. Rules may share a priority as long as source or table
  // differs.
  for (const auto& r : rules) {
    if (r.priority == *s.priority && r.from == s.from && r.table == *s.table) {
      return failed(2, "RTNETLINK answers: File exists\n");
    }
  }
  // Inserts before the first higher priority, which keeps the list ascending and puts a new rule
  // after its equals. Adding 100 to 0, 100, 200 places it third.
  auto pos = std::find_if(rules.begin(), rules.end(),
                          [&](const Rule& r) { return r.priority > *s.priority; });
  rules.insert(pos, Rule{*s.priority, s.from, *s.table});
  return ok();
}

// Removes only the first match, which is the one with the lowest priority number; repeat the
// command to remove more.
Reply ruleDel(State& st, const RuleArgs& s) {
  auto& rules = fibOf(st, s.v6).rules;
  auto it = std::find_if(rules.begin(), rules.end(), [&](const Rule& r) {
    return (!s.priority || r.priority == *s.priority) && (!s.from || r.from == s.from) &&
           (!s.table || r.table == *s.table);
  });
  if (it == rules.end()) return failed(2, "RTNETLINK answers: No such file or directory\n");
  rules.erase(it);
  return ok();
}

Reply ruleShow(const State& st, const IpOpts& o) {
  const auto& rules = (o.family == 6 ? st.v6 : st.v4).rules;
  json::array arr;
  std::string text;
  for (const auto& r : rules) {
    if (o.json) {
      json::object obj;
      obj["priority"] = r.priority;
      obj["src"] = r.from ? r.from->addr().toString() : "all";
      if (r.from && r.from->bits() != r.from->addr().bitLen()) obj["srclen"] = r.from->bits();
      obj["table"] = tableName(r.table);
      arr.push_back(obj);
    } else {
      text += fmt::format("{}:\tfrom {} lookup {}\n", r.priority, ruleSrcText(r), tableName(r.table));
    }
  }
  return ok(o.json ? json::serialize(arr) + "\n" : text);
}

}  // namespace

// Arguments are parsed before the verb is checked, so an unknown verb with bad arguments is
// reported as unmodelled arguments.
Reply ipRule(State& st, const IpOpts& o, const Args& a) {
  Args w = a.empty() ? Args{"show"} : a;
  if (w[0] == "show" || w[0] == "list") {
    if (w.size() != 1) return unmodelled("rule show with a filter");
    return ruleShow(st, o);
  }
  auto parsed = parseRuleArgs(o, w);
  if (!parsed) return unmodelled("rule arguments");
  if (w[0] == "add") return ruleAdd(st, *parsed);
  if (w[0] == "del" || w[0] == "delete") return ruleDel(st, *parsed);
  return unmodelled("rule " + w[0]);
}

// Appends a flat text form of the state: links first, then tables, routes and rules for IPv4 and
// again for IPv6.
void ipStateLines(const State& st, std::vector<std::string>& lines) {
  ipLinkStateLines(st, lines);
  for (bool v6 : {false, true}) {
    const Fib& fib = v6 ? st.v6 : st.v4;
    std::string fam = v6 ? "-6" : "-4";
    for (const auto& [id, routes] : fib.tables) {
      // Each table gets a line of its own, so an empty table can be told from an absent one.
      lines.push_back(fmt::format("table {} {}", fam, tableName(id)));
      for (const auto& r : routes) {
        std::string text = routeText(nullptr, r, v6, ShowFilter{}, kTableMain);
        if (text.ends_with(' ')) text.pop_back();
        lines.push_back(fmt::format("route {} table {} {}", fam, tableName(id), text));
      }
    }
    for (const auto& r : fib.rules) {
      lines.push_back(fmt::format("rule {} {}: from {} lookup {}", fam, r.priority, ruleSrcText(r),
                                  tableName(r.table)));
    }
  }
}

}  // namespace velmor::testing::model
