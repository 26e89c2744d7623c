// `ip` option parsing, links and addresses of the modelled router.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>

#include "internal/testing/model_state.hpp"

namespace velmor::testing::model {

namespace json = boost::json;

// Reads options up to the first word without a dash, takes that as the object and hands on the
// rest, so each handler finds its verb at index 0. For {"-j", "link", "show", "dev", "x"} i stops
// at 1 and rest is {"show", "dev", "x"}. Of -4 and -6 the last one given counts.
Reply runIp(State& st, const Args& args) {
  IpOpts o;
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    const auto& a = args[i];
    if (a == "-j" || a == "-json") {
      o.json = true;
    } else if (a == "-4" || a == "-6") {
      o.family = a == "-4" ? 4 : 6;
    } else {
      return unmodelled("option " + a);
    }
  }
  if (i == args.size()) return unmodelled("no object");
  const std::string& object = args[i];
  Args rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  if (object == "link") return ipLink(st, o, rest);
  if (object == "address" || object == "addr") return ipAddress(st, o, rest);
  if (object == "route") return ipRoute(st, o, rest);
  if (object == "rule") return ipRule(st, o, rest);
  return unmodelled("object " + object);
}

// Returns null for an unknown name. The pointer leads into st.links, so don't hold it across
// adding or deleting links.
Link* findLink(State& st, const std::string& name) {
  for (auto& l : st.links) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

const Link* findLink(const State& st, const std::string& name) {
  for (const auto& l : st.links) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

// A veth end has carrier only while both ends are up. The other kinds have it whenever they are up
// themselves.
bool hasCarrier(const State& st, const Link& link) {
  if (!link.up) return false;
  if (link.kind != LinkKind::Veth) return true;
  const Link* peer = findLink(st, link.peer);
  return peer != nullptr && peer->up;
}

Fib& fibOf(State& st, bool v6) { return v6 ? st.v6 : st.v4; }

namespace {

// Used by the commands that change something, while the show commands answer with doesNotExist().
// The two wordings are not interchangeable.
Reply noDevice(const std::string& name) {
  return failed(1, fmt::format("Cannot find device \"{}\"\n", name));
}
Reply doesNotExist(const std::string& name) {
  return failed(1, fmt::format("Device \"{}\" does not exist.\n", name));
}

// A stable made-up MAC: the real one is random and never compared.
std::string macOf(const Link& link) {
  if (link.kind == LinkKind::Loopback) return "00:00:00:00:00:00";
  // The leading 02 marks a locally administered unicast address, and five bytes of the name's hash
  // fill the rest. The same name gives the same MAC throughout a run.
  std::size_t h = std::hash<std::string>{}(link.name);
  return fmt::format("02:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", h & 0xff, (h >> 8) & 0xff,
                     (h >> 16) & 0xff, (h >> 24) & 0xff, (h >> 32) & 0xff);
}

// The order of the flags is part of the output. A veth end that is up while its peer is down gives
// NO-CARRIER, BROADCAST, MULTICAST, UP, M-DOWN. M-DOWN follows the peer alone, whatever the state
// of this end.
std::vector<std::string> linkFlags(const State& st, const Link& l) {
  if (l.kind == LinkKind::Loopback) return {"LOOPBACK", "UP", "LOWER_UP"};
  if (l.kind == LinkKind::Tunnel) return {"POINTOPOINT", "NOARP", "UP", "LOWER_UP"};
  bool carrier = hasCarrier(st, l);
  const Link* peer = findLink(st, l.peer);
  std::vector<std::string> f;
  if (l.up && !carrier) f.push_back("NO-CARRIER");
  f.insert(f.end(), {"BROADCAST", "MULTICAST"});
  if (l.up) f.push_back("UP");
  if (carrier) f.push_back("LOWER_UP");
  if (peer == nullptr || !peer->up) f.push_back("M-DOWN");
  return f;
}

// An end that is up reports LOWERLAYERDOWN while its peer is down, which keeps it apart from an
// end that is down itself.
std::string operState(const State& st, const Link& l) {
  if (l.kind != LinkKind::Veth) return "UNKNOWN";
  if (!l.up) return "DOWN";
  return hasCarrier(st, l) ? "UP" : "LOWERLAYERDOWN";
}

int mtuOf(const Link& l) {
  if (l.kind == LinkKind::Loopback) return 65536;
  return l.kind == LinkKind::Tunnel ? 1420 : 1500;
}

// Depends on everUp and not on up: a link that was up once still shows noqueue after it goes down.
std::string qdiscOf(const Link& l) { return l.everUp ? "noqueue" : "noop"; }

std::string linkType(const Link& l) {
  if (l.kind == LinkKind::Loopback) return "loopback";
  return l.kind == LinkKind::Tunnel ? "none" : "ether";
}

// What a listing shows of a link: the `link show` form has the mode; the
// address listing filtered by a family drops the link layer; an IPv6 dump
// of every link comes from the IPv6 layer, which knows no qdisc and group.
struct LinkView {
  bool mode = true;
  bool linkLayer = true;
  bool qdiscAndGroup = true;
};

json::object linkJson(const State& st, const Link& l, LinkView v) {
  json::object o;
  o["ifindex"] = l.index;
  if (l.kind == LinkKind::Veth) o["link"] = l.peer;
  o["ifname"] = l.name;
  json::array flags;
  for (auto& f : linkFlags(st, l)) flags.emplace_back(f);
  o["flags"] = flags;
  o["mtu"] = mtuOf(l);
  if (v.qdiscAndGroup) o["qdisc"] = qdiscOf(l);
  o["operstate"] = operState(st, l);
  if (v.mode) o["linkmode"] = "DEFAULT";
  if (v.qdiscAndGroup) o["group"] = "default";
  o["txqlen"] = 1000;
  // The short form ends here, after txqlen.
  if (!v.linkLayer) return o;
  o["link_type"] = linkType(l);
  // A tunnel has no hardware address, so it shows only its link type.
  if (l.kind != LinkKind::Tunnel) {
    o["address"] = macOf(l);
    o["broadcast"] = l.kind == LinkKind::Loopback ? "00:00:00:00:00:00" : "ff:ff:ff:ff:ff:ff";
  }
  return o;
}

std::string linkHeadText(const State& st, const Link& l, LinkView v) {
  std::string name = l.kind == LinkKind::Veth ? l.name + "@" + l.peer : l.name;
  std::string flags;
  for (auto& f : linkFlags(st, l)) flags += (flags.empty() ? "" : ",") + f;
  // The optional pieces bring their own leading space, so leaving one out does not leave a double
  // blank in the line.
  std::string qdisc = v.qdiscAndGroup ? " qdisc " + qdiscOf(l) : "";
  std::string text = fmt::format("{}: {}: <{}> mtu {}{} state {}{}{} qlen 1000\n", l.index, name, flags,
                                 mtuOf(l), qdisc, operState(st, l), v.mode ? " mode DEFAULT" : "",
                                 v.qdiscAndGroup ? " group default" : "");
  if (!v.linkLayer) return text;
  if (l.kind == LinkKind::Tunnel) return text + "    link/none \n";
  return text + fmt::format("    link/{} {} brd {}\n", linkType(l), macOf(l),
                            l.kind == LinkKind::Loopback ? "00:00:00:00:00:00" : "ff:ff:ff:ff:ff:ff");
}

// "dev D", "D" or nothing after show.
std::optional<std::string> showDevice(const Args& a, bool& bad) {
  // An empty result has two meanings, and bad tells them apart: no device was named, or the words
  // make no sense. A lone "show dev" is the second case.
  bad = false;
  if (a.size() <= 1) return std::nullopt;
  if (a.size() == 3 && a[1] == "dev") return a[2];
  if (a.size() == 2 && a[1] != "dev") return a[1];
  bad = true;
  return std::nullopt;
}

std::vector<const Link*> selectLinks(const State& st, const std::optional<std::string>& dev) {
  std::vector<const Link*> out;
  for (const auto& l : st.links) {
    if (!dev || l.name == *dev) out.push_back(&l);
  }
  return out;
}

Reply linkShow(const State& st, const IpOpts& o, const Args& a) {
  bool bad = false;
  auto dev = showDevice(a, bad);
  if (bad) return unmodelled("link show arguments");
  if (dev && findLink(st, *dev) == nullptr) return doesNotExist(*dev);
  json::array arr;
  std::string text;
  for (const Link* l : selectLinks(st, dev)) {
    if (o.json) {
      arr.push_back(linkJson(st, *l, LinkView{}));
    } else {
      text += linkHeadText(st, *l, LinkView{});
    }
  }
  return ok(o.json ? json::serialize(arr) + "\n" : text);
}

Reply linkAdd(State& st, const Args& a) {
  // link add N type veth peer name P
  if (a.size() != 7 || a[2] != "type" || a[3] != "veth" || a[4] != "peer" || a[5] != "name") {
    return unmodelled("link add other than a veth pair");
  }
  // Checked before anything changes, so a refused command leaves the state as it was. Giving both
  // ends the same name counts as a clash too.
  if (findLink(st, a[1]) || findLink(st, a[6]) || a[1] == a[6]) {
    return failed(2, "RTNETLINK answers: File exists\n");
  }
  // The peer is numbered and listed first: with nextIndex at 4 the peer becomes 4 and the named
  // link 5.
  Link peer;
  peer.index = st.nextIndex++;
  peer.name = a[6];
  peer.peer = a[1];
  Link self;
  self.index = st.nextIndex++;
  self.name = a[1];
  self.peer = a[6];
  st.links.push_back(peer);
  st.links.push_back(self);
  return ok();
}

Reply linkSet(State& st, const Args& a) {
  // link set [dev] N up|down
  Args w(a.begin() + 1, a.end());
  if (!w.empty() && w[0] == "dev") w.erase(w.begin());
  if (w.size() != 2 || (w[1] != "up" && w[1] != "down")) return unmodelled("link set arguments");
  Link* l = findLink(st, w[0]);
  if (l == nullptr) return noDevice(w[0]);
  bool up = w[1] == "up";
  // Setting the state a link already has changes nothing, and its routes are not rebuilt.
  if (l->up == up) return ok();
  l->up = up;
  if (up) {
    l->everUp = true;
    // Only the connected routes come back, derived from the addresses still on the link. Other
    // routes lost when it went down have to be added again.
    addConnectedRoutes(st, *l);
  } else {
    // IPv6 forgets the addresses of a link going down (keep_addr_on_down
    // is off by default); IPv4 keeps them for the next up.
    dropRoutesVia(st, l->name);
    std::erase_if(l->addrs, [](const Address& a) { return a.local.is6(); });
  }
  return ok();
}

}  // namespace

Reply ipLink(State& st, const IpOpts& o, const Args& a) {
  std::string verb = a.empty() ? "show" : a[0];
  // The handlers read from index 1 on, so an empty command is given its default verb here.
  Args w = a.empty() ? Args{"show"} : a;
  if (verb == "show" || verb == "list") return linkShow(st, o, w);
  if (verb == "add") return linkAdd(st, w);
  if (verb == "set") return linkSet(st, w);
  if (verb == "del" || verb == "delete") {
    Args n(w.begin() + 1, w.end());
    if (!n.empty() && n[0] == "dev") n.erase(n.begin());
    if (n.size() != 1) return unmodelled("link del arguments");
    const Link* l = findLink(st, n[0]);
    if (l == nullptr) return noDevice(n[0]);
    if (l->kind == LinkKind::Loopback) return failed(2, "RTNETLINK answers: Operation not supported\n");
    deleteLink(st, n[0]);
    return ok();
  }
  return unmodelled("link " + verb);
}

// An unknown name is quietly ignored, which addTunnelLink() relies on. A veth takes its peer with
// it.
void deleteLink(State& st, const std::string& name) {
  const Link* l = findLink(st, name);
  if (l == nullptr) return;
  // The names are copied out first, because l points into the list that is erased from below.
  std::vector<std::string> gone{name};
  if (l->kind == LinkKind::Veth) gone.push_back(l->peer);
  for (const auto& g : gone) dropRoutesVia(st, g);
  std::erase_if(st.links, [&](const Link& x) {
    return std::find(gone.begin(), gone.end(), x.name) != gone.end();
  });
}

// Replaces any link of that name, including the peer if it was a veth end, and the new link gets a
// fresh index. It starts up, so the connected routes are added here: linkSet() would return early
// for it.
void addTunnelLink(State& st, const std::string& name, const std::vector<Address>& addrs) {
  deleteLink(st, name);
  Link l;
  l.index = st.nextIndex++;
  l.name = name;
  l.kind = LinkKind::Tunnel;
  l.up = l.everUp = true;
  l.addrs = addrs;
  st.links.push_back(l);
  addConnectedRoutes(st, st.links.back());
}

// ------------------------------------------------------------ addresses --

namespace {

std::string scopeOf(const base::IPAddr& a) {
  auto b = a.bytes();
  if (a.is4()) return b[0] == 127 ? "host" : "global";
  // Tests for fe80::/10, which covers fe80 to febf: 0xbf & 0xc0 is 0x80, while 0xc0 & 0xc0 is not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "link";
  return a == *base::IPAddr::parse("::1") ? "host" : "global";
}

json::object addrJson(const Link& l, const Address& ad) {
  json::object o;
  o["family"] = ad.local.is4() ? "inet" : "inet6";
  o["local"] = ad.local.toString();
  o["prefixlen"] = ad.prefixlen;
  o["scope"] = ad.scope;
  if (ad.local.is4()) o["label"] = l.name;
  // 4294967295 is the largest 32-bit value and stands for the "forever" of the text form.
  o["valid_life_time"] = 4294967295u;
  o["preferred_life_time"] = 4294967295u;
  return o;
}

std::string addrText(const Link& l, const Address& ad) {
  // Only IPv4 has a label. For IPv6 the tail is empty and the line ends in the blank after the
  // scope.
  std::string tail = ad.local.is4() ? l.name : "";
  return fmt::format("    {} {}/{} scope {} {}\n       valid_lft forever preferred_lft forever\n",
                     ad.local.is4() ? "inet" : "inet6", ad.local.toString(), ad.prefixlen, ad.scope,
                     tail);
}

bool familyMatches(const IpOpts& o, const base::IPAddr& a) {
  // Family 0 means no filter. Otherwise both sides are true for IPv4 and both false for IPv6.
  return o.family == 0 || (o.family == 4) == a.is4();
}

Reply addressShow(const State& st, const IpOpts& o, const Args& a) {
  bool bad = false;
  auto dev = showDevice(a, bad);
  if (bad) return unmodelled("address show arguments");
  if (dev && findLink(st, *dev) == nullptr) return doesNotExist(*dev);
  json::array arr;
  std::string text;
  for (const Link* l : selectLinks(st, dev)) {
    std::vector<const Address*> mine;
    // IPv4 addresses come before IPv6 ones, whatever order they were added in. Within a family the
    // stored order stays.
    for (int fam : {4, 6}) {
      for (const auto& ad : l->addrs) {
        if ((fam == 4) == ad.local.is4() && familyMatches(o, ad.local)) mine.push_back(&ad);
      }
    }
    // A family filter hides the links that carry no address of it.
    if (o.family != 0 && mine.empty()) continue;
    // The address listing never shows the mode. "-6 address show" drops qdisc and group as well as
    // the link layer, while the same with a device drops only the link layer.
    LinkView view{false, o.family == 0, !(o.family == 6 && !dev)};
    if (o.json) {
      json::object obj = linkJson(st, *l, view);
      json::array infos;
      for (const Address* ad : mine) infos.push_back(addrJson(*l, *ad));
      obj["addr_info"] = infos;
      arr.push_back(obj);
    } else {
      text += linkHeadText(st, *l, view);
      for (const Address* ad : mine) text += addrText(*l, *ad);
    }
  }
  return ok(o.json ? json::serialize(arr) + "\n" : text);
}

struct AddrArgs {
  Address addr;
  std::string dev;
};

std::optional<AddrArgs> parseAddrArgs(const Args& a) {
  // add|del A[/L] dev D
  if (a.size() != 4 || a[2] != "dev") return std::nullopt;
  std::string text = a[1];
  // An address without a length stands for that single host: /32 for IPv4, /128 for IPv6.
  if (text.find('/') == std::string::npos) {
    auto ip = base::IPAddr::parse(text);
    if (!ip) return std::nullopt;
    text += ip->is4() ? "/32" : "/128";
  }
  auto p = base::IPPrefix::parse(text);
  if (!p) return std::nullopt;
  return AddrArgs{{p->addr(), p->bits(), scopeOf(p->addr())}, a[3]};
}

Reply addressChange(State& st, const Args& a, bool add) {
  auto parsed = parseAddrArgs(a);
  if (!parsed) return unmodelled("address arguments");
  Link* l = findLink(st, parsed->dev);
  if (l == nullptr) return noDevice(parsed->dev);
  const Address& ad = parsed->addr;
  std::string fam = ad.local.is4() ? "ipv4" : "ipv6";
  // IPv4 keeps one address per prefix length, IPv6 one per address.
  auto it = std::find_if(l->addrs.begin(), l->addrs.end(), [&](const Address& x) {
    // Deleting needs the same prefix length in both families. Adding ignores it for IPv6, so an
    // address held as /64 cannot be added again as /128, while IPv4 accepts a second length.
    return x.local == ad.local && ((add && ad.local.is6()) || x.prefixlen == ad.prefixlen);
  });
  if (add) {
    if (it != l->addrs.end()) {
      return failed(2, ad.local.is4() ? "Error: ipv4: Address already assigned.\n"
                                      : "Error: ipv6: address already assigned.\n");
    }
    l->addrs.push_back(ad);
    // On a link that is down the address is only stored, and linkSet() adds its route when the
    // link comes up.
    if (l->up) addConnectedRoutes(st, *l);
    return ok();
  }
  if (it == l->addrs.end()) {
    return failed(2, ad.local.is4() ? "Error: ipv4: Address not found.\n"
                                    : "Error: ipv6: address not found.\n");
  }
  // Copied because erase() invalidates the iterator, and the route cleanup below still needs the
  // address.
  Address gone = *it;
  l->addrs.erase(it);
  auto net = base::IPPrefix(gone.local, gone.prefixlen).masked();
  auto& fib = fibOf(st, gone.local.is6());
  // Only the kernel's own route for this network on this link goes here. For IPv6 that is all the
  // cleanup.
  std::erase_if(fib.tables[kTableMain], [&](const Route& r) {
    return r.protocol == kProtoKernel && r.dev == l->name && r.dst == net;
  });
  if (gone.local.is6()) return ok();
  // Routes that use the address go with it; without any IPv4 address left
  // the kernel disables IPv4 on the link and flushes its routes.
  bool anyLeft = std::any_of(l->addrs.begin(), l->addrs.end(), [](auto& x) { return x.local.is4(); });
  // Goes through every IPv4 table and not just main. A route with the deleted address as its
  // source is removed whatever its device.
  for (auto& [id, routes] : fib.tables) {
    std::erase_if(routes, [&](const Route& r) {
      return r.prefsrc == gone.local || (!anyLeft && r.dev == l->name);
    });
  }
  return ok();
}

}  // namespace

Reply ipAddress(State& st, const IpOpts& o, const Args& a) {
  Args w = a.empty() ? Args{"show"} : a;
  if (w[0] == "show" || w[0] == "list") return addressShow(st, o, w);
  if (w[0] == "add") return addressChange(st, w, true);
  if (w[0] == "del" || w[0] == "delete") return addressChange(st, w, false);
  return unmodelled("address " + w[0]);
}

// Goes over all addresses of the link at each call, so it may be called again after every change:
// routes already present are not added twice.
void addConnectedRoutes(State& st, const Link& link) {
  if (link.kind == LinkKind::Loopback || !link.up) return;
  for (const auto& ad : link.addrs) {
    int full = ad.local.is4() ? 32 : 128;
    // A full-length prefix has no network beyond the host itself, so there is no connected route
    // to add.
    if (ad.prefixlen == full) continue;
    Route r;
    r.dst = base::IPPrefix(ad.local, ad.prefixlen).masked();
    r.dev = link.name;
    r.protocol = kProtoKernel;
    // IPv4 routes name the address as their preferred source, which is how addressChange() later
    // finds them. IPv6 routes carry metric 256 instead.
    if (ad.local.is4()) {
      r.scope = "link";
      r.prefsrc = ad.local;
    } else {
      r.metric = 256;
    }
    auto& main = fibOf(st, ad.local.is6()).tables[kTableMain];
    bool present = std::any_of(main.begin(), main.end(), [&](const Route& x) {
      return x.dst == r.dst && x.dev == r.dev && x.protocol == kProtoKernel;
    });
    if (!present) main.push_back(r);
    sortRoutes(main, ad.local.is6());
  }
}

// Covers all tables of both families, whoever added the routes. A table emptied this way stays in
// the map.
void dropRoutesVia(State& st, const std::string& dev) {
  for (Fib* fib : {&st.v4, &st.v6}) {
    for (auto& [id, routes] : fib->tables) {
      std::erase_if(routes, [&](const Route& r) { return r.dev == dev; });
    }
  }
}

// Appends to lines in the order of st.links, each link followed by its addresses. The index is
// left out, so a link deleted and made again reads the same in spite of its new number.
void ipLinkStateLines(const State& st, std::vector<std::string>& lines) {
  for (const auto& l : st.links) {
    std::string kind = l.kind == LinkKind::Loopback ? "loopback"
                       : l.kind == LinkKind::Tunnel ? "tunnel"
                                                    : "veth peer " + l.peer;
    lines.push_back(fmt::format("link {} {} {}", l.name, kind, l.up ? "up" : "down"));
    for (const auto& ad : l.addrs) {
      lines.push_back(fmt::format("link {} address {}/{} scope {}", l.name, ad.local.toString(),
                                  ad.prefixlen, ad.scope));
    }
  }
}

}  // namespace velmor::testing::model
