// `ip route get`: a lookup without a source address through the rules and
// tables, as the kernel does it.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <variant>

#include "internal/testing/model_state.hpp"

namespace velmor::testing::model {

namespace json = boost::json;

namespace {

// For a local result route stays null, so the printers test type before they follow it. Otherwise
// route points into the State and is good only until that changes.
struct Lookup {
  std::string type = "unicast";
  const Route* route = nullptr;  // unicast results
  std::optional<base::IPAddr> prefsrc;
  std::uint32_t table = kTableMain;
};

bool isLocal(const State& st, const base::IPAddr& a) {
  // All of 127/8 is local even where no link carries the address. Any other address counts only
  // while its link is up.
  if (a.is4() && a.bytes()[0] == 127) return true;
  for (const auto& l : st.links) {
    if (!l.up) continue;
    for (const auto& ad : l.addrs) {
      if (ad.local == a) return true;
    }
  }
  return false;
}

// The source address the kernel picks: the route's, else an address of the
// device on the next hop's network, else its first, else any global one.
std::optional<base::IPAddr> pickSource(const State& st, const Route& r, const base::IPAddr& dst) {
  if (r.prefsrc) return r.prefsrc;
  // With a gateway the source has to suit the next hop, so the gateway and not the destination is
  // matched against the device's networks.
  auto target = r.gateway ? *r.gateway : dst;
  std::optional<base::IPAddr> first;
  if (const Link* l = findLink(st, r.dev)) {
    for (const auto& ad : l->addrs) {
      if (ad.local.is4() != dst.is4() || ad.scope == "host") continue;
      if (base::IPPrefix(ad.local, ad.prefixlen).masked().contains(target)) return ad.local;
      if (!first) first = ad.local;
    }
  }
  if (first) return first;
  for (const auto& l : st.links) {
    for (const auto& ad : l.addrs) {
      if (l.up && ad.local.is4() == dst.is4() && ad.scope == "global") return ad.local;
    }
  }
  return std::nullopt;
}

// The longest prefix wins and the lower metric breaks a tie: a /24 with metric 100 beats a /0 with
// metric 0, but loses to a /24 with metric 50. On a full tie the route listed first stays. Null
// means no match.
const Route* bestMatch(const std::vector<Route>& routes, const base::IPAddr& a) {
  const Route* best = nullptr;
  for (const auto& r : routes) {
    if (!r.dst.contains(a)) continue;
    if (best == nullptr || r.dst.bits() > best->dst.bits() ||
        (r.dst.bits() == best->dst.bits() && r.metric < best->metric)) {
      best = &r;
    }
  }
  return best;
}

std::variant<Lookup, Reply> lookup(const State& st, const base::IPAddr& a) {
  const Fib& fib = a.is4() ? st.v4 : st.v6;
  for (const auto& rule : fib.rules) {
    // Without a source address only rules "from all" select.
    if (rule.from && rule.from->bits() != 0) continue;
    // The local table is not looked up as routes but answered from the link addresses. An address
    // that is not local moves on to the next rule.
    if (rule.table == kTableLocal) {
      if (!isLocal(st, a)) continue;
      bool loopNet = a.is4() && a.bytes()[0] == 127;
      return Lookup{"local", nullptr, loopNet ? *base::IPAddr::parse("127.0.0.1") : a};
    }
    auto t = fib.tables.find(rule.table);
    if (t == fib.tables.end()) continue;
    const Route* r = bestMatch(t->second, a);
    // No match and a throw route both end only this table, and the next rule is tried. The three
    // types below end the whole lookup, each with its own error.
    if (r == nullptr || r->type == "throw") continue;
    if (r->type == "unreachable") return failed(2, "RTNETLINK answers: No route to host\n");
    if (r->type == "blackhole") return failed(2, "RTNETLINK answers: Invalid argument\n");
    if (r->type == "prohibit") return failed(2, "RTNETLINK answers: Permission denied\n");
    return Lookup{"unicast", r, pickSource(st, *r, a), rule.table};
  }
  return failed(2, "RTNETLINK answers: Network is unreachable\n");
}

// The object keeps its keys in the order of insertion, so the order of these assignments is the
// order of the output.
json::object getJson(const Lookup& l, const base::IPAddr& a) {
  json::object o;
  bool local = l.type == "local";
  if (local) o["type"] = "local";
  o["dst"] = a.toString();
  if (a.is6()) o["from"] = "::";
  if (!local && l.route->gateway) o["gateway"] = l.route->gateway->toString();
  o["dev"] = local ? "lo" : l.route->dev;
  // The main table is the default and goes unnamed. Only a route found in another table shows
  // where it came from.
  if (l.table != kTableMain && !local) o["table"] = tableName(l.table);
  if (a.is6() && !local && l.route->protocol != kProtoBoot) o["protocol"] = protoName(l.route->protocol);
  if (l.prefsrc) o["prefsrc"] = l.prefsrc->toString();
  if (a.is6()) o["metric"] = local ? 0u : l.route->metric;
  o["flags"] = json::array();
  if (a.is6()) {
    o["pref"] = "medium";
    return o;
  }
  o["uid"] = 0;
  json::array cache;
  if (local) cache.emplace_back("local");
  o["cache"] = cache;
  return o;
}

// The blanks before the line ends belong to the output: an IPv4 result ends in "uid 0 ", then an
// indented "cache " line.
std::string getText(const Lookup& l, const base::IPAddr& a) {
  bool local = l.type == "local";
  std::string line = local ? "local " + a.toString() : a.toString();
  if (a.is6()) line += " from ::";
  if (!local && l.route->gateway) line += " via " + l.route->gateway->toString();
  line += " dev " + (local ? std::string("lo") : l.route->dev);
  if (l.table != kTableMain && !local) line += " table " + tableName(l.table);
  if (l.prefsrc) line += " src " + l.prefsrc->toString();
  if (a.is6()) return line + fmt::format(" metric {} pref medium\n", local ? 0u : l.route->metric);
  return line + " uid 0 \n    cache " + (local ? "<local> \n" : "\n");
}

}  // namespace

Reply routeGet(const State& st, const IpOpts& o, const Args& a) {
  // The verb is still at index 0, so two words mean exactly one address.
  if (a.size() != 2) return unmodelled("route get with more than an address");
  auto addr = base::IPAddr::parse(a[1]);
  // Without -4 or -6 either family is accepted. The message then says inet for anything that does
  // not parse.
  if (!addr || (o.family == 4 && addr->is6()) || (o.family == 6 && addr->is4())) {
    return failed(1, fmt::format("Error: {} prefix is expected rather than \"{}\".\n",
                                 o.family == 6 ? "inet6" : "inet", a[1]));
  }
  auto result = lookup(st, *addr);
  if (auto* reply = std::get_if<Reply>(&result)) return *reply;
  const auto& l = std::get<Lookup>(result);
  if (o.json) return ok(json::serialize(json::array{getJson(l, *addr)}) + "\n");
  return ok(getText(l, *addr));
}

}  // namespace velmor::testing::model
