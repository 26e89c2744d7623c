/*
 * Checks how the manager chooses, installs, re-applies and removes uplink routes, by running it
 * against a simulated router rather than a real `ip`. Each test builds a Bench, which joins the
 * router model, a Manager over a temporary state tree and a scripted resolver, and stores uplink
 * records there before asking for routes. The calls follow the lifecycle: prepareDefaultRoute
 * records the state and installs the endpoint route, activateDefaultRoute adds the tunnel's
 * routes, and removeDefaultRoute undoes both. Results are judged by three things together: the
 * returned code, the saved route state file and the model's text. Failure tests also arm the model
 * to fail one chosen command and read back its call list.
 */
#include "internal/vpn/routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "internal/base/text.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/testing/router_model.hpp"
#include "internal/vpn/manager.hpp"
#include "internal/testing/vpn_testdata.hpp"

namespace velmor::vpn {
namespace {

namespace fs = std::filesystem;
using testing::RouterModel;

// --------------------------------------------------------- pure helpers --

TEST(RoutePrefixes, ManagedPrefixesAndDefaultFamilies) {
  struct Case {
    std::vector<std::string> allowed;
    std::string prefixes;  // "family prefix" pairs joined by ", ", or the error code
    std::vector<std::string> families;
  };
  const std::vector<Case> cases = {
      {{"0.0.0.0/0", "10.20.0.0/16"}, "-4 10.20.0.0/16", {"-4"}},
      {{"10.20.1.5/16", " 10.20.1.5/16 "}, "-4 10.20.0.0/16", {}},
      {{"::/0", " 0.0.0.0/0", "::/0", "fd00:20::7/64", "10.1.2.3/8"},
       "-6 fd00:20::/64, -4 10.0.0.0/8",
       {"-6", "-4"}},
      // A mapped network is the IPv4 network it stands for.
      {{"::ffff:10.1.2.0/120"}, "-4 10.1.2.0/24", {}},
      // Networks that only mask down to a default network are neither a
      // managed prefix nor a request to route everything.
      {{"10.0.0.0/0", "::ffff:0.0.0.0/96"}, "", {}},
      {{"10.1.2.3"}, "VPN_ROUTE_FAILED", {}},
      {{"10.20.0.0/16", "example.test/8"}, "VPN_ROUTE_FAILED", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::join(c.allowed, " | "));
    auto got = managedPrefixes(c.allowed);
    std::string text;
    if (!got) {
      text = got.error().text();
    } else {
      std::vector<std::string> parts;
      for (const auto& p : *got) parts.push_back(p.family + " " + p.prefix);
      // Joining keeps the order, so the comparison below also pins the order of first appearance,
      // not just the set of prefixes.
      text = base::join(parts, ", ");
    }
    EXPECT_EQ(text, c.prefixes);
    // Checked for refused lists too: defaultFamilies has no error path, so an entry that does not
    // parse simply contributes no family.
    EXPECT_EQ(defaultFamilies(c.allowed), c.families);
  }
}

// ------------------------------------------------------------- fixture --

// A router with an uplink interface eth0 (IPv4 and IPv6, an IPv4 default
// route), a second interface eth1 without routes, and the tunnel device
// awg1 up; a manager whose state tree lives below a temporary directory
// and whose resolver answers from `names`.
class Bench {
 public:
  Bench() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a string literal.
    char tmpl[] = "/tmp/velmor-routes-XXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char* line :
         {"ip link add eth0 type veth peer name eth0p", "ip address add 192.0.2.2/24 dev eth0",
          "ip -6 address add 2001:db8:1::2/64 dev eth0", "ip link set eth0 up",
          "ip link set eth0p up", "ip -4 route add default via 192.0.2.1 dev eth0",
          "ip link add eth1 type veth peer name eth1p", "ip address add 203.0.113.2/24 dev eth1",
          "ip link set eth1 up", "ip link set eth1p up",
          "ip link add awg1 type veth peer name awg1p", "ip link set awg1 up",
          "ip link set awg1p up"}) {
      // EXPECT and not ASSERT, because ASSERT returns from the function on failure and gtest does
      // not allow that in a constructor.
      EXPECT_TRUE(model->run(line)) << line;
    }
    base::Paths paths = base::Paths::under(root_.string());
    fs::create_directories(paths.stateDir);
    // Everything the manager could take from the host is replaced with a fixed answer: the clock
    // stands still, random bytes are all 'r', no file or program is found, the environment is
    // empty and the user is root. Outcomes then depend only on the model, the state tree and
    // `names`.
    m = Manager::NewLinux(
        {.runner = model,
         .now = [] { return base::SystemTime(std::chrono::seconds(1780000000)); },
         .random = [](std::size_t n) -> Result<std::string> { return std::string(n, 'r'); },
         .paths = paths,
         .probe = {.regularFile = [](const std::string&) { return false; },
                   .onPath = [](const std::string&) { return false; },
                   .env = [](const char*) { return std::string(); },
                   .effectiveUid = [] { return 0u; }},
         .resolve = [this](const Context&,
                           const std::string& host) -> Result<std::vector<std::string>> {
           // Recorded before the lookup, so a name that fails to resolve is counted as asked as
           // well.
           asked.push_back(host);
           auto it = names.find(host);
           if (it == names.end()) return base::fail("resolve " + host + ": not found");
           return it->second;
         }});
    EXPECT_TRUE(m->Init());
  }
  // The directory holds the records and route state files, so nothing a test stored is seen by the
  // next Bench.
  ~Bench() { fs::remove_all(root_); }
  // The resolver lambda holds `this` and the destructor deletes the directory, so a copy would
  // answer from the wrong `names` and remove the tree twice. Deleting the copy operations also
  // suppresses the moves.
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // Stores an AmneziaWG uplink record with the given peer settings.
  Record uplink(const std::string& name, const std::string& allowed, const std::string& endpoint,
                bool routeAll = false, bool enabled = true) {
    // The settings are swapped in by exact text, so these two lines must appear in the test data
    // just as written here. If their wording changed there, the replacement would match nothing
    // and the uplink would keep the stock networks and endpoint.
    std::string config =
        base::replaceAll(testdata::awg2(), "AllowedIPs = 0.0.0.0/0", "AllowedIPs = " + allowed);
    config = base::replaceAll(config, "Endpoint = vpn.example.test:443", "Endpoint = " + endpoint);
    Record r;
    r.name = name;
    r.transport = "amneziawg";
    r.method = "text";
    r.config = config;
    r.enabled = enabled;
    r.createdAt = r.updatedAt = "2026-06-01T00:00:00Z";
    r.routeAllTraffic = routeAll;
    // Written straight into the store, without the manager's own way of adding an uplink, so no
    // route command runs. Storing the same name again overwrites the record, which is how a test
    // changes an uplink's configuration.
    EXPECT_TRUE(statefile::Write(m->uplinkStore().recordPath(r.transport, r.name), r));
    return r;
  }

  // A missing file and one that cannot be read both give nullopt, so an empty result means there
  // is no usable state.
  std::optional<RouteState> saved(const Record& r) const {
    RouteState st;
    if (!statefile::Read(m->routePath(r), st)) return std::nullopt;
    return st;
  }

  // The router's routes, one line each.
  std::set<std::string> routes() const {
    // A set, so that comparisons do not depend on the order in which the model lists routes. Lines
    // that are not routes are dropped; tests that need the whole router unchanged compare
    // stateText() instead.
    std::set<std::string> out;
    for (auto& line : base::split(model->stateText(), '\n')) {
      if (line.starts_with("route ")) out.insert(line);
    }
    return out;
  }

  // Taken before an action, this is the mark to hand to callsSince afterwards.
  std::size_t callCount() const { return model->calls().size(); }
  // `from` must come from an earlier callCount() on the same Bench; a larger value would start
  // past the end. The local copy ensures that both iterators belong to one vector.
  std::vector<std::string> callsSince(std::size_t from) const {
    auto all = model->calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }

  // Shared with the manager as its command runner, so a test can change the router behind the
  // manager's back and see what the manager did to it.
  std::shared_ptr<RouterModel> model = std::make_shared<RouterModel>();
  std::unique_ptr<Manager> m;
  // Read at each lookup, so a test can change or clear the answers between two calls.
  std::map<std::string, std::vector<std::string>> names;
  std::vector<std::string> asked;

 private:
  fs::path root_;
};

// Folds success and failure into one string, so a table can list "ok" beside the error codes. The
// comparison is for equality, so an error's text has to be the bare code with nothing around it.
std::string codeOf(const Status& st) { return st ? "ok" : st.error().text(); }

// One-way: a route present before and missing after does not show up here. Where a loss matters,
// the tests compare full snapshots.
std::set<std::string> added(const std::set<std::string>& before,
                            const std::set<std::string>& after) {
  std::set<std::string> out;
  for (const auto& l : after) {
    if (!before.count(l)) out.insert(l);
  }
  return out;
}

const Context kCtx = Context::background();

// ----------------------------------------------------- endpoint choice --

TEST(EndpointRoute, PrepareChoosesTheUnderlyingRoute) {
  struct Case {
    std::string name;
    std::vector<std::string> seed;
    std::pair<std::string, std::string> preference;  // gateway, device
    std::map<std::string, std::vector<std::string>> names;
    std::string endpoint;
    std::string expected;  // the saved endpoint route as JSON, or an error code
  };
  const std::vector<Case> cases = {
      {"main table default",
       {},
       {},
       {},
       "198.51.100.10:51820",
       R"({"family":"-4","prefix":"198.51.100.10/32","gateway":"192.0.2.1","device":"eth0"})"},
      {"endpoint on a connected network",
       {},
       {},
       {},
       "192.0.2.77:51820",
       R"({"family":"-4","prefix":"192.0.2.77/32","device":"eth0"})"},
      {"preference wins over the tables",
       {},
       {"203.0.113.1", "eth1"},
       {},
       "198.51.100.10:51820",
       R"({"family":"-4","prefix":"198.51.100.10/32","gateway":"203.0.113.1","device":"eth1"})"},
      {"preferred device missing: no fallback",
       {},
       {"203.0.113.1", "eth9"},
       {},
       "198.51.100.10:51820",
       "VPN_ROUTE_FAILED"},
      {"preference is for IPv4 only",
       {"ip -6 route add default via 2001:db8:1::1 dev eth0"},
       {"203.0.113.1", "eth1"},
       {},
       "[2001:db8:9::1]:51820",
       R"({"family":"-6","prefix":"2001:db8:9::1/128","gateway":"2001:db8:1::1","device":"eth0"})"},
      {"route through another tunnel is avoided",
       {"ip link add awg2 type veth peer name awg2p", "ip link set awg2 up", "ip link set awg2p up",
        "ip -4 route add 198.51.100.0/24 dev awg2"},
       {},
       {},
       "198.51.100.10:51820",
       R"({"family":"-4","prefix":"198.51.100.10/32","gateway":"192.0.2.1","device":"eth0"})"},
      {"tunnel default and our own defaults are skipped",
       {"ip link add awg2 type veth peer name awg2p", "ip link set awg2 up", "ip link set awg2p up",
        "ip -4 route del default via 192.0.2.1 dev eth0",
        "ip -4 route add default dev awg2 metric 1",
        "ip -4 route add default dev eth1 metric 2 proto 242",
        "ip -4 route add default via 192.0.2.1 dev eth0 metric 3"},
       {},
       {},
       "198.51.100.10:51820",
       R"({"family":"-4","prefix":"198.51.100.10/32","gateway":"192.0.2.1","device":"eth0"})"},
      {"no usable route",
       {"ip -4 route del default via 192.0.2.1 dev eth0"},
       {},
       {},
       "198.51.100.10:51820",
       "VPN_ROUTE_FAILED"},
      {"name: IPv6 first, no IPv6 route, then IPv4",
       {},
       {},
       {{"vpn.example.test", {"2001:db8:9::1", "198.51.100.10"}}},
       "vpn.example.test:443",
       R"({"family":"-4","prefix":"198.51.100.10/32","gateway":"192.0.2.1","device":"eth0"})"},
      {"name: IPv6 first and routable",
       {"ip -6 route add default via 2001:db8:1::1 dev eth0"},
       {},
       {{"vpn.example.test", {"2001:db8:9::1", "198.51.100.10"}}},
       "vpn.example.test:443",
       R"({"family":"-6","prefix":"2001:db8:9::1/128","gateway":"2001:db8:1::1","device":"eth0"})"},
      {"name: mapped address is IPv4",
       {},
       {},
       {{"vpn.example.test", {"::ffff:198.51.100.10"}}},
       "vpn.example.test:443",
       R"({"family":"-4","prefix":"198.51.100.10/32","gateway":"192.0.2.1","device":"eth0"})"},
      {"name does not resolve", {}, {}, {}, "vpn.example.test:443", "VPN_ROUTE_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new router for each case, since seeds add devices and even delete the fixture's default
    // route.
    Bench b;
    b.names = c.names;
    for (const auto& line : c.seed) ASSERT_TRUE(b.model->run(line)) << line;
    // awg2, where seeded, is a managed tunnel: another uplink's device.
    b.uplink("awg2", "10.99.0.0/16", "203.0.113.50:51820", false, false);
    // Set before prepare, which consults it when choosing the route. In most cases both strings
    // are empty, which means no preference.
    b.m->SetEndpointRoutePreference(c.preference.first, c.preference.second);
    Record r = b.uplink("awg1", "10.20.0.0/16", c.endpoint);
    // Snapshot after seeding, so that the only difference later is what prepare itself did.
    auto before = b.routes();
    auto st = b.m->routes().prepareDefaultRoute(kCtx, r);
    // JSON starts with a brace and an error code does not, which tells the two kinds of
    // expectation apart. A refused prepare must leave neither a state file nor a route behind.
    if (!c.expected.starts_with("{")) {
      EXPECT_EQ(codeOf(st), c.expected);
      EXPECT_FALSE(b.saved(r).has_value());
      EXPECT_EQ(b.routes(), before);
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    auto saved = b.saved(r);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(base::json::encode(saved->endpoint), c.expected);
    // The route in the router is the recorded one, marked as ours.
    auto e = saved->endpoint;
    std::string host = e.prefix.substr(0, e.prefix.find('/'));
    std::string via = e.gateway.empty() ? "" : " via " + e.gateway;
    // Attributes the router adds on its own: an IPv6 route gets metric 1024 and a preference when
    // none is given, and an IPv4 route without a gateway gets link scope. An IPv4 route with a
    // gateway gets nothing extra.
    std::string tail = e.family == "-6"    ? " metric 1024 pref medium"
                       : e.gateway.empty() ? " scope link"
                                           : "";
    // Equality with a one-element set also proves that prepare adds no tunnel route yet; those
    // wait for activation.
    EXPECT_EQ(added(before, b.routes()),
              (std::set<std::string>{"route " + e.family + " table main " + host + via + " dev " +
                                     e.device + " proto 242" + tail}));
  }
}

// A directly connected endpoint keeps its device-only route when routes
// are applied again, although the lookup now finds the route of ours.
TEST(EndpointRoute, ReapplyKeepsADirectlyConnectedIPv6Endpoint) {
  Bench b;
  // The address is inside eth0's 2001:db8:1::/64, so the route needs no gateway.
  Record r = b.uplink("awg1", "10.20.0.0/16", "[2001:db8:1::99]:51820");
  ASSERT_TRUE(b.m->routes().prepareDefaultRoute(kCtx, r));
  const std::string expected = R"({"family":"-6","prefix":"2001:db8:1::99/128","device":"eth0"})";
  EXPECT_EQ(base::json::encode(b.saved(r)->endpoint), expected);
  std::string after = b.model->stateText();

  std::size_t from = b.callCount();
  ASSERT_TRUE(b.m->routes().prepareDefaultRoute(kCtx, r));
  EXPECT_EQ(base::json::encode(b.saved(r)->endpoint), expected);
  EXPECT_EQ(b.model->stateText(), after);
  // The second pass checks eth0's own routes after the lookup, and then sends a replace with
  // identical values. Because it is a replace and not an add, repeating it over the existing host
  // route succeeds and leaves the router's text the same.
  EXPECT_EQ(b.callsSince(from), (std::vector<std::string>{
                                    "ip -j -6 route get 2001:db8:1::99",
                                    "ip -j -6 route show table main dev eth0",
                                    "ip -6 route replace 2001:db8:1::99/128 dev eth0 proto 242",
                                }));
}

// Applying again follows a changed underlying route for the saved address
// (without resolving the name again) and moves the endpoint route over.
TEST(EndpointRoute, ReapplyFollowsTheUnderlyingRoute) {
  Bench b;
  ASSERT_TRUE(b.model->run("ip -6 route add default via 2001:db8:1::1 dev eth0"));
  b.names["vpn.example.test"] = {"2001:db8:9::1"};
  Record r = b.uplink("awg1", "10.20.0.0/16", "vpn.example.test:443");
  ASSERT_TRUE(b.m->routes().prepareDefaultRoute(kCtx, r));
  // eth1 needs an address in 2001:db8:2::/64 first, or the new gateway 2001:db8:2::1 would not be
  // reachable on it.
  ASSERT_TRUE(b.model->run("ip -6 address add 2001:db8:2::2/64 dev eth1"));
  ASSERT_TRUE(b.model->run("ip -6 route del default via 2001:db8:1::1 dev eth0"));
  ASSERT_TRUE(b.model->run("ip -6 route add default via 2001:db8:2::1 dev eth1"));
  // From here on a lookup would fail, so the second prepare can only succeed by using the address
  // in the state file.
  b.names.clear();
  ASSERT_TRUE(b.m->routes().prepareDefaultRoute(kCtx, r));
  EXPECT_EQ(
      base::json::encode(b.saved(r)->endpoint),
      R"({"family":"-6","prefix":"2001:db8:9::1/128","gateway":"2001:db8:2::1","device":"eth1"})");
  // One entry, from the first prepare. Resolving again could yield a different address than the
  // one the saved route was made for.
  EXPECT_EQ(b.asked, (std::vector<std::string>{"vpn.example.test"}));
  auto routes = b.routes();
  EXPECT_TRUE(
      routes.count("route -6 table main 2001:db8:9::1 via 2001:db8:2::1 dev eth1 proto 242 metric "
                   "1024 pref medium"))
      << b.model->stateText();
}

// The same for IPv4, whose lookups do not say that the host route they
// found is our own: a new next hop of the router's default is followed.
TEST(EndpointRoute, ReapplyFollowsTheUnderlyingIPv4Route) {
  Bench b;
  Record r = b.uplink("awg1", "10.20.0.0/16", "198.51.100.10:51820");
  ASSERT_TRUE(b.m->routes().prepareDefaultRoute(kCtx, r));
  ASSERT_TRUE(b.model->run("ip route del default via 192.0.2.1 dev eth0"));
  ASSERT_TRUE(b.model->run("ip route add default via 203.0.113.1 dev eth1"));
  ASSERT_TRUE(b.m->routes().prepareDefaultRoute(kCtx, r));
  EXPECT_EQ(base::json::encode(b.saved(r)->endpoint),
            R"({"family":"-4","prefix":"198.51.100.10/32","gateway":"203.0.113.1","device":"eth1"})");
  auto routes = b.routes();
  EXPECT_TRUE(routes.count("route -4 table main 198.51.100.10 via 203.0.113.1 dev eth1 proto 242"))
      << b.model->stateText();
  // The old next hop must be gone as well: with both host routes in place, traffic to the endpoint
  // could still leave by the old way.
  EXPECT_FALSE(routes.count("route -4 table main 198.51.100.10 via 192.0.2.1 dev eth0 proto 242"));
}

// ----------------------------------------------------------- conflicts --

TEST(RouteConflicts, RefusedWithTheirCodes) {
  struct Case {
    std::string name;
    std::vector<std::string> seed;
    std::string allowed;
    bool routeAll;
    std::pair<std::string, std::string> preference;
    std::string prepare;   // expected outcome of prepare
    // Left empty where prepare is refused, as activation is not reached then.
    std::string activate;  // of activate, when prepare succeeded
  };
  const std::vector<Case> cases = {
      {"foreign metric-5 default",
       {"ip -4 route add default dev eth1 metric 5"},
       "0.0.0.0/0",
       true,
       {},
       "ok",
       "VPN_DEFAULT_CONFLICT"},
      {"defaults at other metrics are fine",
       {"ip -4 route add default dev eth1 metric 6"},
       "0.0.0.0/0",
       true,
       {},
       "ok",
       "ok"},
      {"foreign route on a managed prefix",
       {"ip -4 route add 10.20.0.0/16 via 192.0.2.1"},
       "10.20.0.0/16",
       false,
       {},
       "ok",
       "VPN_ROUTE_CONFLICT"},
      {"foreign route to the endpoint",
       {"ip -4 route add 198.51.100.10/32 via 192.0.2.1 dev eth0"},
       "10.20.0.0/16",
       false,
       {},
       "VPN_ENDPOINT_ROUTE_CONFLICT",
       ""},
      {"foreign endpoint route unlike the preference",
       {"ip -4 route add 198.51.100.10/32 via 192.0.2.1 dev eth0"},
       "10.20.0.0/16",
       false,
       {"203.0.113.1", "eth1"},
       "VPN_ENDPOINT_ROUTE_CONFLICT",
       ""},
      {"route all without a default network",
       {},
       "10.20.0.0/16",
       true,
       {},
       "VPN_ROUTE_ALL_UNSUPPORTED",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    for (const auto& line : c.seed) ASSERT_TRUE(b.model->run(line)) << line;
    b.m->SetEndpointRoutePreference(c.preference.first, c.preference.second);
    Record r = b.uplink("awg1", c.allowed, "198.51.100.10:51820", c.routeAll);
    // Taken after seeding, so the foreign routes are part of what has to survive.
    std::string before = b.model->stateText();
    EXPECT_EQ(codeOf(b.m->routes().prepareDefaultRoute(kCtx, r)), c.prepare);
    if (c.prepare != "ok") {
      // A refusal in prepare happens before anything is recorded or installed, so there is nothing
      // for the caller to undo.
      EXPECT_FALSE(b.saved(r).has_value());
      EXPECT_EQ(b.model->stateText(), before);
      continue;
    }
    EXPECT_EQ(codeOf(b.m->routes().activateDefaultRoute(kCtx, r)), c.activate);
    // Whatever activation did, removal restores the router.
    EXPECT_TRUE(b.m->routes().removeDefaultRoute(kCtx, r));
    EXPECT_EQ(b.model->stateText(), before);
  }
}

TEST(RouteConflicts, SecondRouteAllUplinkIsRefusedBeforeAnyCommand) {
  Bench b;
  // Only the record is stored and no route is ever prepared for it, so the conflict below is found
  // from the stored records and not from the routing table.
  b.uplink("home", "0.0.0.0/0", "198.51.100.10:51820", true, true);
  Record second = b.uplink("office", "0.0.0.0/0", "198.51.100.20:51820", true, false);
  std::size_t from = b.callCount();
  EXPECT_EQ(codeOf(b.m->routes().prepareDefaultRoute(kCtx, second)), "VPN_DEFAULT_CONFLICT");
  // No command at all: the refusal costs the router nothing and does not depend on its state.
  EXPECT_TRUE(b.callsSince(from).empty());
  EXPECT_FALSE(b.saved(second).has_value());

  // A disabled route-all uplink, or one that routes only its networks, is
  // no conflict.
  Bench c;
  c.uplink("home", "0.0.0.0/0", "198.51.100.10:51820", true, false);
  c.uplink("lab", "0.0.0.0/0", "198.51.100.30:51820", false, true);
  Record office = c.uplink("office", "0.0.0.0/0", "198.51.100.20:51820", true, false);
  EXPECT_TRUE(c.m->routes().prepareDefaultRoute(kCtx, office));
}

// The endpoint route an operator configured as preference may already be
// in the table; it is taken over, and removed with the uplink.
TEST(RouteConflicts, PreferredEndpointRouteIsTakenOver) {
  Bench b;
  // Added without a protocol, so in the table it looks like anyone else's route; what makes it
  // acceptable is that its gateway and device equal the preference.
  ASSERT_TRUE(b.model->run("ip -4 route add 198.51.100.10/32 via 203.0.113.1 dev eth1"));
  // The spaces are trimmed when the preference is set. Kept, they would make it differ from the
  // route above, and prepare would refuse.
  b.m->SetEndpointRoutePreference(" 203.0.113.1 ", " eth1 ");
  Record r = b.uplink("awg1", "10.20.0.0/16", "198.51.100.10:51820");
  ASSERT_TRUE(b.m->routes().prepareDefaultRoute(kCtx, r));
  // The same route, now carrying protocol 242, which marks it as the manager's to remove.
  EXPECT_TRUE(
      b.routes().count("route -4 table main 198.51.100.10 via 203.0.113.1 dev eth1 proto 242"))
      << b.model->stateText();
  EXPECT_TRUE(b.m->routes().removeDefaultRoute(kCtx, r));
  EXPECT_FALSE(b.model->stateText().find("198.51.100.10") != std::string::npos);
}

// ------------------------------------------------------- saved state --

TEST(RouteState, ChangedConfigurationOrForeignFileIsRefused) {
  Bench b;
  const std::string allowed = "0.0.0.0/0, 10.20.0.0/16, 10.21.0.0/16";
  Record r = b.uplink("awg1", allowed, "198.51.100.10:51820", true);
  ASSERT_TRUE(b.m->routes().prepareDefaultRoute(kCtx, r));
  const std::string file = *statefile::ReadBytes(b.m->routePath(r));
  EXPECT_EQ(
      file,
      R"({"schema":1,"name":"awg1","transport":"amneziawg","endpoint":{"family":"-4","prefix":"198.51.100.10/32",)"
      R"("gateway":"192.0.2.1","device":"eth0"},"prefixes":[{"family":"-4","prefix":"10.20.0.0/16"},)"
      R"({"family":"-4","prefix":"10.21.0.0/16"}],)"
      R"("default_families":["-4"]})");
  // The cases below share this one router, and each must leave it exactly in this state, whether
  // refused or accepted.
  std::string prepared = b.model->stateText();

  struct Case {
    std::string name;
    std::string allowed;
    bool routeAll;
    std::string file;  // replaces the route state file when set
    std::string code;
  };
  const std::vector<Case> cases = {
      {"other prefixes", "0.0.0.0/0, 10.20.0.0/16, 10.30.0.0/16", true, "",
       "VPN_ROUTE_STATE_MISMATCH"},
      {"prefixes in another order", "10.21.0.0/16, 0.0.0.0/0, 10.20.0.0/16", true, "",
       "VPN_ROUTE_STATE_MISMATCH"},
      {"route all switched off", allowed, false, "", "VPN_ROUTE_STATE_MISMATCH"},
      {"another uplink's file", allowed, true, base::replaceAll(file, "\"awg1\"", "\"awg9\""),
       "VPN_STATE_INVALID"},
      {"another schema", allowed, true, base::replaceAll(file, "\"schema\":1", "\"schema\":2"),
       "VPN_STATE_INVALID"},
      {"no schema", allowed, true, base::replaceAll(file, "\"schema\":1,", ""),
       "VPN_STATE_INVALID"},
      {"a family that is no family", allowed, true, base::replaceAll(file, "[\"-4\"]", "[\"-b\"]"),
       "VPN_STATE_INVALID"},
      {"not JSON", allowed, true, "{", "VPN_ROUTE_FAILED"},
      {"unchanged, written differently", "0.0.0.0/0 , 10.20.1.1/16, 10.21.0.0/16", true, "", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for every case, so a file damaged by the previous one does not carry over.
    ASSERT_TRUE(statefile::Bytes(b.m->routePath(r), c.file.empty() ? file : c.file, 0600));
    // The same name as the first record, so it replaces that record while the route state still
    // describes the old configuration.
    Record changed = b.uplink("awg1", c.allowed, "198.51.100.10:51820", c.routeAll);
    EXPECT_EQ(codeOf(b.m->routes().prepareDefaultRoute(kCtx, changed)), c.code);
    EXPECT_EQ(b.model->stateText(), prepared);
    EXPECT_EQ(*statefile::ReadBytes(b.m->routePath(r)), c.file.empty() ? file : c.file)
        << "a refused prepare rewrote the state file";
  }
}

// ------------------------------------------------------------ lifecycle --

TEST(RouteCycle, PrepareActivateRemoveLeavesTheRouterAsItWas) {
  Bench b;
  Record r =
      b.uplink("awg1", "0.0.0.0/0, ::/0, 10.20.0.0/16, fd00:20::/64", "198.51.100.10:51820", true);
  // Two snapshots for two purposes: the routes show what each step adds, and the full text proves
  // at the end that nothing else in the router changed.
  const auto before = b.routes();
  const std::string beforeText = b.model->stateText();
  ASSERT_TRUE(b.m->routes().prepareDefaultRoute(kCtx, r));
  // Four of the five routes are still absent, because they point into the tunnel device and are
  // left to activation.
  EXPECT_EQ(added(before, b.routes()),
            (std::set<std::string>{
                "route -4 table main 198.51.100.10 via 192.0.2.1 dev eth0 proto 242"}));
  ASSERT_TRUE(b.m->routes().activateDefaultRoute(kCtx, r));
  // One route to the endpoint, two for the networks and two defaults. The endpoint is IPv4 only,
  // yet IPv6 networks and the IPv6 default are routed into the tunnel all the same, as the
  // tunnel's inner families are independent of its endpoint's.
  const std::set<std::string> active = {
      "route -4 table main 198.51.100.10 via 192.0.2.1 dev eth0 proto 242",
      "route -4 table main 10.20.0.0/16 dev awg1 proto 242 scope link",
      "route -4 table main default dev awg1 proto 242 scope link metric 5",
      "route -6 table main fd00:20::/64 dev awg1 proto 242 metric 1024 pref medium",
      "route -6 table main default dev awg1 proto 242 metric 5 pref medium",
  };
  EXPECT_EQ(added(before, b.routes()), active);

  // Applying again (as after a restart) changes nothing.
  ASSERT_TRUE(b.m->routes().prepareDefaultRoute(kCtx, r));
  // The manager has to recognise its own routes here; treating them as someone else's would turn
  // every restart into a conflict.
  ASSERT_TRUE(b.m->routes().activateDefaultRoute(kCtx, r));
  EXPECT_EQ(added(before, b.routes()), active);

  ASSERT_TRUE(b.m->routes().removeDefaultRoute(kCtx, r));
  EXPECT_EQ(b.model->stateText(), beforeText);
  EXPECT_FALSE(fs::exists(b.m->routePath(r)));

  // The state file is gone by now, and without it removal succeeds at once and runs no command, so
  // calling it twice is harmless.
  std::size_t from = b.callCount();
  EXPECT_TRUE(b.m->routes().removeDefaultRoute(kCtx, r));
  EXPECT_TRUE(b.callsSince(from).empty());
}

// Removal verifies by listing, so routes that went with their device
// (the tunnel stopped first) count as removed.
TEST(RouteCycle, RemoveAfterTheTunnelDeviceIsGone) {
  Bench b;
  Record r = b.uplink("awg1", "0.0.0.0/0, 10.20.0.0/16", "198.51.100.10:51820", true);
  // The device is deleted before the snapshot because the test ends with it deleted. It is created
  // again afterwards so that activation has something to route into.
  ASSERT_TRUE(b.model->run("ip link del awg1"));
  const std::string before = b.model->stateText();
  ASSERT_TRUE(b.model->run("ip link add awg1 type veth peer name awg1p"));
  ASSERT_TRUE(b.model->run("ip link set awg1 up"));
  ASSERT_TRUE(b.model->run("ip link set awg1p up"));
  ASSERT_TRUE(b.m->routes().prepareDefaultRoute(kCtx, r));
  ASSERT_TRUE(b.m->routes().activateDefaultRoute(kCtx, r));
  // The router drops the prefix and default routes along with the device, but the endpoint route
  // leaves through eth0 and is still there for removal to delete.
  ASSERT_TRUE(b.model->run("ip link del awg1"));
  EXPECT_TRUE(b.m->routes().removeDefaultRoute(kCtx, r));
  EXPECT_EQ(b.model->stateText(), before);
  EXPECT_FALSE(b.saved(r).has_value());
}

// Two accounts at one provider host: the uplinks share the endpoint route,
// and one of them may ask for a network the other already routes.
TEST(RouteCycle, UplinksAtOneHostKeepEachOthersRoutes) {
  Bench b;
  for (const char* line : {"ip link add awg2 type veth peer name awg2p", "ip link set awg2 up", "ip link set awg2p up"}) {
    ASSERT_TRUE(b.model->run(line)) << line;
  }
  // The router's WAN is the configured way to endpoints, so the second
  // uplink takes the first one's endpoint route over instead of refusing.
  b.m->SetEndpointRoutePreference("192.0.2.1", "eth0");
  const std::string before = b.model->stateText();
  Record first = b.uplink("awg1", "10.20.0.0/16", "198.51.100.10:51820");
  ASSERT_TRUE(b.m->routes().prepareDefaultRoute(kCtx, first));
  ASSERT_TRUE(b.m->routes().activateDefaultRoute(kCtx, first));
  // The reference for both halves of the test: after the second uplink has come and gone, the
  // table must equal this again.
  const auto firstRoutes = b.routes();

  // Refused for the network the first one routes; undoing it leaves the
  // first uplink's endpoint and network routes in place.
  Record clash = b.uplink("awg2", "10.20.0.0/16, 10.30.0.0/16", "198.51.100.10:51821");
  // The ports 51820 and 51821 differ, but a route knows only the address, so both uplinks need the
  // same host route. Prepare succeeds because that route matches the preference.
  ASSERT_EQ(codeOf(b.m->routes().prepareDefaultRoute(kCtx, clash)), "ok");
  EXPECT_EQ(codeOf(b.m->routes().activateDefaultRoute(kCtx, clash)), "VPN_ROUTE_CONFLICT");
  EXPECT_EQ(codeOf(b.m->routes().removeDefaultRoute(kCtx, clash)), "ok");
  EXPECT_EQ(b.routes(), firstRoutes);
  EXPECT_FALSE(b.saved(clash).has_value());

  // Side by side, then removed one after the other: the endpoint route goes
  // with the last of them.
  Record second = b.uplink("awg2", "10.30.0.0/16", "198.51.100.10:51821");
  ASSERT_TRUE(b.m->routes().prepareDefaultRoute(kCtx, second));
  ASSERT_TRUE(b.m->routes().activateDefaultRoute(kCtx, second));
  EXPECT_EQ(codeOf(b.m->routes().removeDefaultRoute(kCtx, second)), "ok");
  EXPECT_EQ(b.routes(), firstRoutes);
  EXPECT_EQ(codeOf(b.m->routes().removeDefaultRoute(kCtx, first)), "ok");
  EXPECT_EQ(b.model->stateText(), before);
}

// ------------------------------------------------- failure at each step --

TEST(RouteFailures, PrepareLeavesNoStateFileBehind) {
  // prepare runs: route get, the look for our own host route behind the
  // lookup (IPv4 lookups do not say whose route they found), show exact,
  // add. Failing that look only means the lookup's route is not ours.
  const std::vector<std::string> outcome = {"ok", "ok", "VPN_ENDPOINT_ROUTE_CONFLICT", "VPN_ROUTE_FAILED"};
  // One new router per failing command; `i` counts from zero and the model's calls from one, hence
  // the i + 1 below.
  for (std::size_t i = 0; i < outcome.size(); ++i) {
    SCOPED_TRACE("failing command " + std::to_string(i + 1));
    Bench b;
    Record r = b.uplink("awg1", "10.20.0.0/16", "198.51.100.10:51820");
    std::string before = b.model->stateText();
    std::size_t from = b.callCount();
    // Armed after the fixture's own setup commands, and counted from here: 1 is the first command
    // that prepare runs.
    b.model->failNthCall(static_cast<int>(i + 1));
    EXPECT_EQ(codeOf(b.m->routes().prepareDefaultRoute(kCtx, r)), outcome[i]);
    if (outcome[i] == "ok") {
      // A failed lookup falls back to the main table's default route.
      if (i == 0) {
        // Entry 0 is the lookup that failed, so entry 1 is the command chosen in its place.
        EXPECT_EQ(b.callsSince(from)[1], "ip -j -4 route show default");
      }
      // The default route names the same gateway the lookup would have given, so the saved result
      // is no different from an undisturbed run.
      EXPECT_EQ(b.saved(r)->endpoint.gateway, "192.0.2.1");
    } else {
      EXPECT_FALSE(b.saved(r).has_value());
      EXPECT_EQ(b.model->stateText(), before);
    }
  }
}

TEST(RouteFailures, FailedActivateKeepsWhatItInstalledForRemoval) {
  // An undisturbed run that only measures how many commands activation needs, so that the loop
  // below can fail each of them in turn.
  Bench probe;
  Record pr = probe.uplink("awg1", "0.0.0.0/0, 10.20.0.0/16", "198.51.100.10:51820", true);
  ASSERT_TRUE(probe.m->routes().prepareDefaultRoute(kCtx, pr));
  std::size_t from = probe.callCount();
  ASSERT_TRUE(probe.m->routes().activateDefaultRoute(kCtx, pr));
  const std::size_t commands = probe.callCount() - from;
  // Two routes at three commands each. If activation gains or loses a command, this stops the test
  // before the split at 3 below becomes wrong.
  ASSERT_EQ(commands, 6u);  // per route: our listing, anyone's listing, add

  for (std::size_t i = 1; i <= commands; ++i) {
    SCOPED_TRACE("failing command " + std::to_string(i));
    Bench b;
    Record r = b.uplink("awg1", "0.0.0.0/0, 10.20.0.0/16", "198.51.100.10:51820", true);
    std::string before = b.model->stateText();
    ASSERT_TRUE(b.m->routes().prepareDefaultRoute(kCtx, r));
    b.model->failNthCall(static_cast<int>(i));
    EXPECT_EQ(codeOf(b.m->routes().activateDefaultRoute(kCtx, r)), "VPN_ROUTE_FAILED");
    // The prefix route stays when only the default route failed.
    EXPECT_EQ(b.routes().count("route -4 table main 10.20.0.0/16 dev awg1 proto 242 scope link"),
              i > 3 ? 1u : 0u);
    // The file must outlive the failure, since removal works from what it records and would
    // otherwise leave the installed routes behind.
    EXPECT_TRUE(b.saved(r).has_value());
    // Only the one armed command fails, so removal runs undisturbed. It also has to cope with
    // routes that are recorded but were never installed.
    ASSERT_TRUE(b.m->routes().removeDefaultRoute(kCtx, r));
    EXPECT_EQ(b.model->stateText(), before);
  }
}

TEST(RouteFailures, RemoveKeepsTheStateFileUntilEverythingIsGone) {
  Bench probe;
  Record pr = probe.uplink("awg1", "0.0.0.0/0, 10.20.0.0/16", "198.51.100.10:51820", true);
  ASSERT_TRUE(probe.m->routes().prepareDefaultRoute(kCtx, pr));
  ASSERT_TRUE(probe.m->routes().activateDefaultRoute(kCtx, pr));
  std::size_t from = probe.callCount();
  ASSERT_TRUE(probe.m->routes().removeDefaultRoute(kCtx, pr));
  const auto removal = probe.callsSince(from);
  // Each delete is followed by a listing that proves the route gone. The endpoint route goes last,
  // so the endpoint stays reachable outside the tunnel for as long as routes lead into it. Its
  // listing has no protocol filter, unlike the others, so a host route of any origin would show.
  ASSERT_EQ(removal, (std::vector<std::string>{
                         "ip -4 route del default dev awg1 metric 5 proto 242",
                         "ip -j -4 route show default metric 5 proto 242",
                         "ip -4 route del 10.20.0.0/16 dev awg1 proto 242",
                         "ip -j -4 route show exact 10.20.0.0/16 proto 242",
                         "ip -4 route del 198.51.100.10/32 via 192.0.2.1 dev eth0 proto 242",
                         "ip -j -4 route show exact 198.51.100.10/32",
                     }));

  for (std::size_t i = 1; i <= removal.size(); ++i) {
    SCOPED_TRACE("failing " + removal[i - 1]);
    Bench b;
    Record r = b.uplink("awg1", "0.0.0.0/0, 10.20.0.0/16", "198.51.100.10:51820", true);
    std::string before = b.model->stateText();
    ASSERT_TRUE(b.m->routes().prepareDefaultRoute(kCtx, r));
    ASSERT_TRUE(b.m->routes().activateDefaultRoute(kCtx, r));
    // Armed after prepare and activate, so that the number matches the position in `removal`.
    b.model->failNthCall(static_cast<int>(i));
    // A failed delete is seen by the listing after it; a failed listing
    // proves nothing. Either way the file stays for a retry.
    EXPECT_EQ(codeOf(b.m->routes().removeDefaultRoute(kCtx, r)), "VPN_ROUTE_FAILED");
    EXPECT_TRUE(b.saved(r).has_value());
    // The retry starts over from the full record, so it may delete routes the first attempt had
    // already removed. Those deletes fail, but the listings find nothing, and that counts as
    // success.
    ASSERT_TRUE(b.m->routes().removeDefaultRoute(kCtx, r));
    EXPECT_EQ(b.model->stateText(), before);
    EXPECT_FALSE(b.saved(r).has_value());
  }
}

// --------------------------------------------------------- reconcile --

TEST(ReconcileRoutes, AppliesEveryEnabledUplinkAndNamesTheFailingOne) {
  Bench b;
  b.uplink("awg1", "0.0.0.0/0, 10.20.0.0/16", "198.51.100.10:51820", true, true);
  // Disabled, so the pass must skip it: no route and no state file.
  Record spare = b.uplink("spare", "10.30.0.0/16", "198.51.100.30:51820", false, false);
  const auto before = b.routes();
  ASSERT_TRUE(b.m->ReconcileRoutes(kCtx));
  // One pass does both steps, prepare and activate, for the enabled uplink, which is why the
  // tunnel's routes are here as well as the endpoint route.
  EXPECT_EQ(added(before, b.routes()),
            (std::set<std::string>{
                "route -4 table main 198.51.100.10 via 192.0.2.1 dev eth0 proto 242",
                "route -4 table main 10.20.0.0/16 dev awg1 proto 242 scope link",
                "route -4 table main default dev awg1 proto 242 scope link metric 5",
            }));
  EXPECT_FALSE(b.saved(spare).has_value());

  // An uplink whose endpoint has no route stops the pass with its name.
  b.uplink("broken", "10.40.0.0/16", "[2001:db8:9::1]:51820", false, true);
  auto st = b.m->ReconcileRoutes(kCtx);
  ASSERT_FALSE(st);
  // The fixture has no IPv6 default route, so 2001:db8:9::1 cannot be reached. The uplink's name
  // is put before the code, as the code alone would not tell which of several uplinks failed.
  EXPECT_EQ(st.error().text(), "broken: VPN_ROUTE_FAILED");
}

}  // namespace
}  // namespace velmor::vpn
