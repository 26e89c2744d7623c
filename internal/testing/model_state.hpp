// The state of the modelled router and the handlers of its programs. Only
// the model's own sources include this header.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/netaddr.hpp"
#include "internal/testing/router_model.hpp"

namespace velmor::testing::model {

// What one program run answers: combined output and exit status. An
// unmodelled call is reported loudly by the dispatcher.
struct Reply {
  std::string out;
  int status = 0;
  bool unmodelled = false;
};

inline Reply ok(std::string out = "") { return Reply{std::move(out), 0, false}; }
inline Reply failed(int status, std::string out) { return Reply{std::move(out), status, false}; }
inline Reply unmodelled(std::string why) { return Reply{std::move(why), 127, true}; }

using Args = std::vector<std::string>;

// ---------------------------------------------------------------- links --

struct Address {
  base::IPAddr local;
  int prefixlen = 0;
  std::string scope = "global";
};

enum class LinkKind { Loopback, Veth, Tunnel };

struct Link {
  int index = 0;
  std::string name;
  LinkKind kind = LinkKind::Veth;
  std::string peer;      // the other end of a veth pair
  bool up = false;
  bool everUp = false;   // the qdisc stays "noqueue" once the link was up
  std::vector<Address> addrs;
};

// ---------------------------------------------------------------- routes --

constexpr std::uint32_t kTableDefault = 253;
constexpr std::uint32_t kTableMain = 254;
constexpr std::uint32_t kTableLocal = 255;
constexpr int kProtoKernel = 2;
constexpr int kProtoBoot = 3;

struct Route {
  std::string type = "unicast";  // unicast, throw, unreachable, blackhole, prohibit
  base::IPPrefix dst;
  std::optional<base::IPAddr> gateway;
  std::string dev;
  int protocol = kProtoBoot;
  std::uint32_t metric = 0;
  std::string scope = "global";
  std::optional<base::IPAddr> prefsrc;
};

struct Rule {
  std::uint32_t priority = 0;
  std::optional<base::IPPrefix> from;  // as given, host bits kept; none = "all"
  std::uint32_t table = kTableMain;
};

// One address family's routing: tables that exist (a table exists once a
// route was added to it, even after a flush) and rules.
struct Fib {
  std::map<std::uint32_t, std::vector<Route>> tables;
  std::vector<Rule> rules;
};

// ------------------------------------------------------------- nftables --

struct NftSet {
  std::string name;
  std::string type;               // ipv4_addr, ipv6_addr, ...
  std::vector<std::string> flags;
  bool autoMerge = false;
  std::vector<std::string> elements;  // as written; merged when listed
};

struct NftChain {
  std::string name;
  bool base = false;
  std::string type, hook, policy = "accept";
  int priority = 0;
  // Each rule in listing form, word by word; a "counter" word gets its
  // values when listed without --stateless.
  std::vector<std::vector<std::string>> rules;
};

struct NftTable {
  std::string family, name;
  std::vector<NftSet> sets;
  std::vector<NftChain> chains;
};

using NftKey = std::pair<std::string, std::string>;  // family, name

// ---------------------------------------------------------------- units --

struct Unit {
  bool enabled = false;
  std::string active = "inactive";  // active, inactive, failed
};

struct Peer {
  std::string publicKey, presharedKey, endpoint, allowedIps;
  std::string keepalive;  // as written ("25", AmneziaWG's "20-25"); "" when off
};

struct Tunnel {
  std::string templ;  // the unit template that started it, "velmor-awg-v3@"
  int listenPort = 0;
  std::string privateKey, publicKey;
  std::uint32_t fwmark = 0;  // 0 when off
  std::vector<Peer> peers;
};

struct Listener {
  std::string protocol;  // udp, tcp
  std::string address;   // as ss prints it
  int port = 0;
  auto operator<=>(const Listener&) const = default;
};

struct DialOutcome {
  std::optional<std::string> address;  // "address/prefix" handed out; none: the tunnel never comes up
  std::string journal;                 // what the unit writes while it tries
  // The unit tells systemd when the tunnel is up (Type=notify), so its
  // start fails with the tunnel.
  bool failsStart = false;
};

struct JournalEntry {
  std::string unit;
  std::int64_t time;
  std::string line;
};

struct State {
  RouterModelOptions options;
  int nextIndex = 1;
  std::vector<Link> links;
  Fib v4, v6;
  std::map<NftKey, NftTable> nft;
  std::map<std::string, Unit> units;
  std::set<std::pair<std::string, std::string>> unitFailures;  // unit, action
  std::map<std::string, Tunnel> tunnels;
  // tunnel -> peer key ("" for all peers) -> age in seconds, nullopt = never
  std::map<std::string, std::map<std::string, std::optional<std::int64_t>>> handshakes;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> transfer;
  std::set<Listener> listeners;
  // What the far end of an OpenVPN or PPP tunnel does when its unit starts.
  std::map<std::string, DialOutcome> dial;
  // Tunnel -> the device its own file named, where that is not the tunnel's name.
  std::map<std::string, std::string> dialDevices;
  std::vector<JournalEntry> journal;
};

void initState(State& st);

// Program handlers (model_ip_*.cpp, model_nft*.cpp, model_units.cpp).
Reply runIp(State& st, const Args& args);
Reply runNft(State& st, const Args& args);
Reply runSystemctl(State& st, const Args& args);
Reply runWgTool(State& st, const std::string& program, const Args& args);
Reply runQuick(State& st, const std::string& program, const Args& args);
Reply runSs(State& st, const Args& args);
Reply runOpenVPN(State& st, const Args& args);
Reply runJournalctl(State& st, const Args& args);
// Whether units of the template dial out (OpenVPN, PPTP, L2TP clients),
// and bringing such a tunnel up from its provider file: the error text
// when the file is not one the unit can start.
bool dialledTemplate(const std::string& templ);
std::optional<std::string> bringUpDialled(State& st, const std::string& templ, const std::string& name,
                                          const std::string& path);

// Shared between the ip sources and the units.
struct IpOpts {
  int family = 0;  // 0 both, 4, 6
  bool json = false;
};
Reply ipLink(State& st, const IpOpts& o, const Args& a);
Reply ipAddress(State& st, const IpOpts& o, const Args& a);
Reply ipRoute(State& st, const IpOpts& o, const Args& a);
Reply ipRule(State& st, const IpOpts& o, const Args& a);

Link* findLink(State& st, const std::string& name);
const Link* findLink(const State& st, const std::string& name);
// Whether packets can pass: the link is up and, for a veth, its peer too.
bool hasCarrier(const State& st, const Link& link);
Fib& fibOf(State& st, bool v6);
// Adds a link that is up with the given addresses and their routes, as a
// tunnel unit does; replaces a link of the same name.
void addTunnelLink(State& st, const std::string& name, const std::vector<Address>& addrs);
// Deletes a link (both ends of a veth pair) with its routes.
void deleteLink(State& st, const std::string& name);
void addConnectedRoutes(State& st, const Link& link);
void dropRoutesVia(State& st, const std::string& dev);
// Orders routes of a table as the kernel lists them.
void sortRoutes(std::vector<Route>& routes, bool v6);
std::string tableName(std::uint32_t id);
std::string protoName(int proto);

// Text of the state per area, one fact per line (sorted by the caller).
void ipLinkStateLines(const State& st, std::vector<std::string>& lines);
void ipStateLines(const State& st, std::vector<std::string>& lines);
void nftStateLines(const State& st, std::vector<std::string>& lines);
void unitStateLines(const State& st, std::vector<std::string>& lines);

// nft listing of one table, with or without counter values.
std::string nftListing(const NftTable& table, bool stateless, bool terse = false);

}  // namespace velmor::testing::model
