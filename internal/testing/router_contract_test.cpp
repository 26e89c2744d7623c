// Keeps the modelled router honest: the same commands run against the model
// and against the real ip and nft in a private network namespace, and every
// step must give the same exit status and the same output.
//
// Normalised away, because they differ by nature: "ifindex" (the model
// numbers links from 1 in its own way), the MAC "address" and "broadcast"
// of links (random in the kernel). Each test gets a fresh namespace in
// which new links generate no IPv6 link-local address and skip duplicate
// address detection, as the model's links (and the router's tunnels) do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "internal/base/command_runner.hpp"
#include "internal/base/text.hpp"
#include "internal/testing/router_model.hpp"

namespace velmor::testing {
namespace {

namespace json = boost::json;

// Why the contract cannot run here, or empty when it can.
std::string& skipReason() {
  static std::string reason;
  return reason;
}

// GoogleTest sets environments up before the first test. This one only probes: a refusal is stored
// in skipReason instead of failing, and the fixture then skips each test.
class NamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) {
      skipReason() = "the contract with the kernel needs root (CI runs it as root)";
    } else if (unshare(CLONE_NEWNET) != 0) {
      skipReason() = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
    }
  }
};

// Registration must happen before the tests run, so it hangs on a global's initialisation.
// GoogleTest owns the environment afterwards; it must not be deleted here.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

bool writeSysctl(const std::string& path, const std::string& value) {
  std::ofstream f(path);
  f << value;
  return static_cast<bool>(f);
}

// Empty pieces are dropped, so a run of spaces gives no empty argument. There is no quoting: an
// argument, including the path of a script, cannot contain a space.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  for (auto& w : base::split(line, ' ')) {
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

// Works down through arrays and objects in place. The three keys are dropped only from an object
// that also has "ifname"; elsewhere they are still compared. The rest is copied into a new object
// in its old order, because step compares serialised text, where key order counts.
void normalise(json::value& v) {
  if (auto* arr = v.if_array()) {
    for (auto& x : *arr) normalise(x);
  } else if (auto* obj = v.if_object()) {
    bool link = obj->contains("ifname");
    json::object kept;
    for (auto& [k, x] : *obj) {
      if (link && (k == "ifindex" || k == "address" || k == "broadcast")) continue;
      normalise(x);
      kept[k] = x;
    }
    *obj = std::move(kept);
  }
}

// The text forms carry the same natural differences: the index in front of
// every link and its MAC address.
std::string normaliseText(const std::string& text) {
  // The index must stand at the start of the text or right after a newline, and $1 puts that
  // newline back: "12: up0" at the start of a line becomes "N: up0", while numbers inside a line
  // stay and are compared.
  static const std::regex index("(^|\n)[0-9]+: ");
  static const std::regex mac("link/ether [0-9a-f:]+");
  return std::regex_replace(std::regex_replace(text, index, "$1N: "), mac, "link/ether MAC");
}

// No value means the text is not JSON, which is also the answer for empty output; step then falls
// back to comparing text.
std::optional<json::value> parseJson(const std::string& text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec) return std::nullopt;
  normalise(v);
  return v;
}

// Gives an empty string when the file cannot be read, as when a link goes away between listing and
// reading.
std::string sysfs(const std::string& dev, const std::string& name) {
  std::ifstream f("/sys/class/net/" + dev + "/" + name);
  std::string value;
  std::getline(f, value);
  return f ? value : std::string();
}

// The kernel takes a carrier change at once but tells the routes and the
// operational state later, from its link-watch work (up to a second on a busy
// machine): whether the real router has caught up, read from its own
// answers. The model has no such delay, so comparing before this holds
// would compare a moment, not the contract.
bool linksSettled(base::ExecRunner& real) {
  std::map<std::string, bool> carrier;  // up links only
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    std::string dev = entry.path().filename().string();
    std::string flags = sysfs(dev, "flags");
    // The flags are hexadecimal text: 0x1003 has bit 0 set, so the link is up and gets checked;
    // 0x1002 does not. An empty value must be caught first, because std::stoul throws on it.
    if (flags.empty() || (std::stoul(flags, nullptr, 16) & 0x1) == 0) continue;  // IFF_UP
    bool on = sysfs(dev, "carrier") == "1";
    std::string oper = sysfs(dev, "operstate");
    // With a carrier, "unknown" passes as well as "up", since loopback reports no operational
    // state of its own. Without one, "up" is the one stale answer.
    if (on ? (oper != "up" && oper != "unknown") : (oper == "up")) return false;
    carrier[dev] = on;
  }
  for (const char* family : {"-4", "-6"}) {
    auto listed = real.Run(base::Context::background(), "ip", {"-j", family, "route", "show"});
    // A failed ip call counts as unsettled, so settle asks again.
    if (listed.error) return false;
    auto routes = parseJson(listed.output);
    if (!routes || !routes->is_array()) return false;
    for (const auto& r : routes->as_array()) {
      const auto& o = r.as_object();
      const auto* dev = o.if_contains("dev");
      if (dev == nullptr || !dev->is_string()) continue;
      auto it = carrier.find(std::string(dev->as_string()));
      // The map holds up links only, so a route through a link that is down is left unchecked.
      if (it == carrier.end()) continue;
      bool linkdown = false;
      if (const auto* f = o.if_contains("flags"); f != nullptr && f->is_array()) {
        for (const auto& x : f->as_array()) linkdown = linkdown || (x.is_string() && x.as_string() == "linkdown");
      }
      // The flag must be the opposite of the carrier. With carrier false and no "linkdown" both
      // values are false and equal, so the route is stale; with carrier true and no flag they
      // differ, and the route is current.
      if (linkdown == it->second) return false;
    }
  }
  return true;
}

// Polls up to 300 times, 10 ms apart, so about three seconds plus the time the ip calls take.
// Running out is not reported here; the next comparison then meets whatever state the kernel is
// in.
void settle(base::ExecRunner& real) {
  for (int i = 0; i < 300 && !linksSettled(real); ++i) usleep(10'000);
}

// GoogleTest builds a new fixture for every test, so model_ starts afresh along with the
// namespace. The commands of a test build on each other: moving or removing one changes what the
// later ones see.
class RouterContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
    // A fresh namespace per test, so that each starts from the model's
    // initial router.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    // These defaults are copied into a link when it is created, so they must be set before any ip
    // link add; they belong to the current namespace, so they must follow unshare.
    ASSERT_TRUE(writeSysctl("/proc/sys/net/ipv6/conf/default/addr_gen_mode", "1"));
    ASSERT_TRUE(writeSysctl("/proc/sys/net/ipv6/conf/default/accept_dad", "0"));
    // A new namespace starts with lo down, while initState gives the model an lo that is up.
    ASSERT_TRUE(real_.Run(base::Context::background(), "ip", {"link", "set", "lo", "up"}).ok());
    char tmpl[] = "/tmp/router-contract-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    // The directory name is set last in SetUp, so it is empty after a skip or an early failure,
    // and TearDown runs in those cases too.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs one command on both sides; outputs are compared as JSON when both
  // are JSON, else as text, unless only the status counts.
  void step(const std::string& line, bool compareOutput = true) {
    auto w = words(line);
    std::string program = w.front();
    w.erase(w.begin());
    auto real = real_.Run(base::Context::background(), program, w);
    // The real output is already captured, so this wait is for the commands that follow. The word
    // "link" matches anywhere, so "route add ... scope link" waits too.
    if (program == "ip" && std::find(w.begin(), w.end(), "link") != w.end()) settle(real_);
    auto modelled = model_.Run(base::Context::background(), program, w);
    // The model words a failure as "exit status N" (see toOutput), and that text is compared, so
    // status 1 against status 2 is a mismatch, not merely success against failure.
    std::string realStatus = real.error ? real.error->text() : "exit status 0";
    std::string modelStatus = modelled.error ? modelled.error->text() : "exit status 0";
    EXPECT_EQ(modelStatus, realStatus) << "status of: " << line << "\nreal output: " << real.output
                                       << "\nmodel output: " << modelled.output;
    if (!compareOutput) return;
    auto realJson = parseJson(real.output);
    auto modelJson = parseJson(modelled.output);
    // Unless both sides parse, the text is compared, so JSON against an error message shows up as
    // a difference. In the JSON branch the order of keys and array elements is part of the
    // contract.
    if (realJson && modelJson) {
      EXPECT_EQ(json::serialize(*modelJson), json::serialize(*realJson)) << "output of: " << line;
    } else {
      EXPECT_EQ(normaliseText(modelled.output), normaliseText(real.output)) << "output of: " << line;
    }
  }

  // The expectations in step are non-fatal, so a mismatch does not stop the list. Later lines may
  // then fail as a consequence; look at the first failure.
  void steps(std::initializer_list<const char*> lines) {
    for (const char* l : lines) step(l);
  }

  std::string writeScript(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path reaches nft.
    std::ofstream(path) << text;
    return path;
  }

  base::ExecRunner real_;
  RouterModel model_;
  std::string dir_;
};

// Commands are repeated or aimed at "nope" to compare the refusals. Setting up0 up before up0p
// gives a stage with up0 up but without carrier, which the listings in between catch.
TEST_F(RouterContract, LinksAddressesAndRoutesOfTheUplinkSide) {
  steps({
      "ip link add up0 type veth peer name up0p",
      "ip link add up0 type veth peer name other",
      "ip -j link show",
      "ip -j link show dev up0",
      "ip link show dev nope",
      "ip address add 10.1.0.1/24 dev up0",
      "ip address add 10.1.0.1/24 dev up0",
      "ip address add 10.1.0.1/24 dev nope",
      "ip -j address show dev up0",
      "ip -j route show",
      "ip link set up0 up",
      "ip -j link show",
      "ip -j route show",
      "ip link set up0p up",
      "ip -j link show dev up0",
      "ip -j route show",
      "ip -4 route add 198.51.100.7/32 via 10.1.0.254 dev up0 proto 242",
      "ip -4 route add 198.51.100.7/32 via 10.1.0.254 dev up0 proto 242",
      "ip -4 route add 203.0.113.0/24 via 10.9.9.9",
      "ip -4 route add 203.0.113.1/24 dev up0",
      "ip -4 route add 203.0.113.0/24 dev nope",
      "ip -4 route add 10.20.0.0/16 dev up0 proto 242",
      "ip -4 route add 10.20.0.0/16 dev up0 metric 7",
      "ip -4 route add 10.20.5.0/24 via 10.1.0.2 proto static",
      "ip -4 route add default dev up0 metric 5 proto 242",
      "ip -4 route add default via 10.1.0.254 dev up0",
      "ip -4 route add blackhole 10.66.0.0/16",
      "ip -4 route add unreachable 10.67.0.0/16",
      "ip -4 route add 10.68.0.0/16 dev up0 scope link proto 243",
      "ip -j -4 route show",
      "ip route show",
      "ip -j -4 route show exact 198.51.100.7/32",
      "ip -j -4 route show exact 198.51.100.8/32",
      "ip -j -4 route show exact 10.20.0.0/16 dev up0 proto 242",
      "ip -j -4 route show default metric 5",
      "ip -j -4 route show default dev up0 proto 242",
      "ip -j -4 route show default metric 5 proto 242",
      "ip -j -4 route show table main dev up0",
      "ip -j -4 route show proto 242",
      "ip -j -4 route get 198.51.100.7",
      "ip -j -4 route get 8.8.8.8",
      "ip -j -4 route get 10.1.0.1",
      "ip -j -4 route get 10.20.1.1",
      "ip -j -4 route get 10.20.5.1",
      "ip -4 route get 8.8.8.8",
      "ip -j -4 route get 10.66.1.1",
      "ip -j -4 route get 10.67.1.1",
      "ip -4 route del 10.20.0.0/16 dev up0 proto 243",
      "ip -4 route del 10.20.0.0/16 dev up0 proto 242",
      "ip -4 route del 10.20.0.0/16 dev up0 proto 242",
      "ip -4 route del 198.51.100.7/32 via 10.1.0.254 dev up0 proto 242",
      "ip -4 route del default dev up0 metric 5 proto 242",
      "ip -j -4 route show",
      "ip -4 route replace 10.20.0.0/16 dev up0 metric 7 proto 242",
      "ip -4 route replace unreachable 10.20.0.0/16",
      "ip -j -4 route show exact 10.20.0.0/16",
      "ip link show",
      "ip address show",
      "ip -4 address show dev up0",
      "ip -4 address del 10.1.0.1/24 dev up0",
      "ip -4 address del 10.1.0.1/24 dev up0",
      "ip -j -4 route show",
      "ip -j address show",
  });
}

// A default through awg1 and an unreachable default at metric 32767 can share a table because
// their metrics differ, and the lower metric wins while awg1 is usable. In table 23822, once
// taking awg1 down removes the device route, the unreachable one remains, so a lookup there ends
// instead of going on to the main table.
TEST_F(RouterContract, PolicyTablesAndRules) {
  steps({
      "ip link add awg1 type veth peer name awg1p",
      "ip address add 10.9.0.2/24 dev awg1",
      "ip link set awg1 up",
      "ip link set awg1p up",
      "ip -j -4 route show table 23747",
      "ip -4 route show table 23747",
      "ip -4 route flush table 23747",
      "ip -4 route replace default dev awg1 protocol 243 table 23747",
      "ip -4 route replace unreachable default metric 32767 protocol 243 table 23747",
      "ip -4 route replace throw 192.168.10.0/24 protocol 243 table 23747",
      "ip -4 route replace throw 172.31.254.0/24 protocol 243 table 23747",
      "ip -4 route replace default dev awg1 protocol 243 table 23747",
      "ip -4 route add default dev awg1 protocol 243 table 23747",
      "ip -j -4 route show table 23747",
      "ip -4 route show table 23747",
      "ip -j -4 route show table 23747 dev awg1",
      // Every server's table at once: ip names each route's table, but
      // main's, and the local table's routes are the kernel's.
      "ip -4 route replace unreachable default metric 32767 protocol 243 table 23822",
      "ip -4 route replace 10.99.0.0/24 dev awg1 protocol 243",
      "ip -j -4 route show table all proto 243",
      "ip -4 route show table all proto 243",
      "ip -j -4 rule show",
      "ip -4 rule add priority 23747 from 10.70.0.0/24 lookup 23747",
      "ip -4 rule add priority 23747 from 10.70.0.0/24 lookup 23747",
      "ip -4 rule add priority 23747 from 10.72.0.0/24 lookup 23747",
      "ip -4 rule add priority 23822 from 10.71.0.5 lookup 23822",
      "ip -4 rule add priority 100 from 10.73.0.9/24 lookup main",
      "ip -j -4 rule show",
      "ip -4 rule show",
      "ip -j rule show",
      "ip -j -4 route get 192.168.10.5",
      "ip -4 rule add priority 50 from all lookup 23747",
      "ip -j -4 route get 192.168.10.5",
      "ip -j -4 route get 8.8.8.8",
      "ip -4 rule del priority 50",
      "ip -4 rule del priority 23822",
      "ip -4 rule del priority 23822",
      "ip -4 rule del priority 23747",
      "ip -j -4 rule show",
      "ip -4 route flush table 23747",
      "ip -j -4 route show table 23747",
      "ip -4 route flush table 23747",
      "ip -4 route replace default dev awg1 protocol 243 table 23822",
      "ip -4 route del default dev awg1 protocol 243 table 23822",
      "ip -j -4 route show table 23822",
      "ip -4 route del default table 23999",
      "ip -4 route replace default dev awg1 protocol 243 table 23822",
      "ip link set awg1p down",
      "ip -j link show",
      "ip -j -4 route show",
      "ip -j -4 route show table 23822",
      "ip link set awg1 down",
      "ip -j -4 route show",
      "ip -j -4 route show table 23822",
      // A refused route leaves its new table behind unless the command
      // itself was refused before the kernel saw it.
      "ip -4 route add 10.0.0.0/8 dev awg1 table 562",
      "ip -j -4 route show table 562",
      "ip -4 route add 10.0.0.0/8 via 1.2.3.4 table 555",
      "ip -j -4 route show table 555",
      "ip -4 route add 10.0.0.1/8 via 10.9.0.1 table 557",
      "ip -j -4 route show table 557",
      "ip -4 route add 10.0.0.0/8 table 559",
      "ip -j -4 route show table 559",
      "ip -4 route add 10.0.0.0/8 dev nope table 556",
      "ip -j -4 route show table 556",
      "ip link set awg1 up",
      "ip -j -4 route show",
      "ip link del awg1p",
      "ip link del awg1",
      "ip link set awg1 up",
      "ip -j link show",
      "ip -j address show",
      "ip -j -4 route show",
      "ip -j -4 rule show",
  });
}

// Covers what is particular to IPv6: a second next hop for fd00:99::/48, a link-local gateway with
// and without dev, and addresses that the kernel drops when srv1 goes down, which is why the two
// address deletes come after that step.
TEST_F(RouterContract, IPv6RoutesAndRules) {
  steps({
      "ip link add srv1 type veth peer name srv1p",
      "ip -6 address add fd00:70::1/64 dev srv1",
      "ip link set srv1 up",
      "ip link set srv1p up",
      "ip -j -6 route show",
      "ip -6 route add fd00:99::/48 via fd00:70::2 dev srv1 proto 242",
      "ip -6 route add fd00:99::/48 via fd00:70::3 dev srv1 proto 242",
      "ip -6 route add default dev srv1 metric 5 proto 242",
      "ip -6 route add unreachable fd00:88::/48",
      "ip -6 route add fd00:99:1::/64 dev srv1",
      "ip -6 route add fd00:98::/48 via fd99::1",
      "ip -6 route add fd00:97::/48 via fd00:70::7",
      "ip -6 route add fd00:96::/48 via fe80::1 dev srv1 proto 242",
      "ip -6 route add fd00:95::/48 via fe80::1",
      "ip -j -6 route show",
      "ip -6 route show",
      "ip -j -6 route show default metric 5",
      "ip -j -6 route show exact fd00:99::/48",
      "ip -j -6 route show default dev srv1 proto 242",
      "ip -j -6 rule show",
      "ip -j -6 route show table 23747",
      "ip -6 route del default dev srv1 metric 5 proto 242",
      "ip -6 route del default dev srv1 metric 5 proto 242",
      "ip -j -6 route show",
      "ip -j -6 address show dev srv1",
      "ip -j address show dev srv1",
      "ip address show dev srv1",
      "ip -6 address show",
      "ip -j -6 address show",
      "ip -j -4 address show",
      "ip -6 rule add priority 23747 from fd00:70::/64 lookup 23747",
      "ip -6 rule add priority 23747 from fd00:70::/64 lookup 23747",
      "ip -6 route replace default dev srv1 protocol 243 table 23747",
      "ip -6 route replace unreachable default metric 32767 protocol 243 table 23747",
      "ip -j -6 route show table 23747",
      "ip -j -6 rule show",
      "ip -6 rule show",
      "ip -j -6 route get fd00:99::1",
      "ip -6 rule del priority 23747",
      "ip -6 route flush table 23747",
      "ip -j -6 route show table 23747",
      "ip link set srv1p down",
      "ip -j -6 route show",
      "ip -6 route show",
      "ip link set srv1 down",
      "ip -j -6 route show",
      "ip -6 address del fd00:70::1/64 dev srv1",
      "ip -6 address del fd00:70::1/64 dev srv1",
      "ip -j address show dev srv1",
  });
}

const char* kGatewayTable = R"(table inet velmor_awg_gateway {
 set acl_0_ip { type ipv4_addr; flags interval; auto-merge; elements = { 10.0.0.0/8, 10.1.2.3/32, 203.0.113.7/32, 9.9.9.9/32, 198.51.100.0/25, 198.51.100.128/25, 192.0.2.0/24, 192.0.3.0/24 } }
 set acl_0_ip6 { type ipv6_addr; flags interval; auto-merge; elements = { 2001:db8::/32 } }
 chain acl_input { type filter hook input priority -60; policy accept;
  iifname "office" ip daddr @acl_0_ip counter drop comment "velmor:office:acl-out"
  iifname "office" ip6 daddr @acl_0_ip6 counter drop comment "velmor:office:acl-out"
 }
 chain forward {
  type filter hook forward priority -40; policy accept;
  iifname "office" ip daddr @acl_0_ip counter drop comment "velmor:office:acl-out"
  oifname "office" ip saddr @acl_0_ip counter drop comment "velmor:office:acl-return"
  iifname "office" ip daddr 192.168.10.0/24 counter accept comment "velmor:office:corporate"
  ip saddr 192.168.10.0/24 oifname "office" ct state { established, related } counter accept comment "velmor:office:corporate-return"
  iifname "srv1" oifname "awg1" ip daddr 0.0.0.0/0 counter accept comment "velmor:srv1:egress"
  iifname "awg1" oifname "srv1" ct state { established, related } counter accept comment "velmor:srv1:return"
  iifname "srv1" counter drop comment "velmor:srv1:isolate-interface"
  ip saddr 10.70.0.0/24 counter drop comment "velmor:srv1:isolate-source"
  iifname "sys1" ip daddr 10.70.0.0/24 counter drop comment "velmor:sys1:system-local"
  iifname "sys1" ip saddr 10.71.0.0/24 ip daddr 0.0.0.0/0 counter accept comment "velmor:sys1:system-egress"
  iifname "sys1" counter drop
  ip saddr 10.71.0.0/24 counter drop
 }
}
)";

// On its own this would leave the rules of a loaded table in place; they go only because the
// reload script puts a delete in front.
const char* kEmptyGatewayTable = R"(table inet velmor_awg_gateway {
 chain acl_input { type filter hook input priority -60; policy accept;
 }
 chain forward {
  type filter hook forward priority -40; policy accept;
 }
}
)";

const char* kVpnTable = R"(table inet velmor_vpn {
 chain input {
  type filter hook input priority -30; policy accept;
  iifname "eth0" udp dport 51821 meta mark set (meta mark | 0x00000001) counter accept comment "velmor:amneziawg/srv1:listen"
  udp dport { 500, 4500 } meta mark set (meta mark | 0x00000001) counter accept comment "velmor:l2tp/l2:ike"
  meta l4proto esp meta mark set (meta mark | 0x00000001) counter accept comment "velmor:l2tp/l2:esp"
  udp dport 1701 meta ipsec exists meta mark set (meta mark | 0x00000001) counter accept comment "velmor:l2tp/l2:l2tp-ipsec"
  tcp dport 1723 meta mark set (meta mark | 0x00000001) counter accept comment "velmor:pptp/p1:control"
  meta l4proto gre meta mark set (meta mark | 0x00000001) counter accept comment "velmor:pptp/p1:gre"
  iifname "eth0" ip saddr 198.51.100.7/32 meta l4proto gre meta mark set (meta mark | 0x00000001) counter accept comment "velmor:pptp/up1:client-gre"
 }
 chain forward {
  type filter hook forward priority -30; policy accept;
  ct state { established, related } meta mark set (meta mark | 0x00000001) counter accept comment "velmor vpn stateful"
  iifname "srv1" ip daddr 10.70.0.0/24 counter drop comment "velmor:amneziawg/srv1:isolation"
  iifname "srv1" ip daddr 192.168.1.0/24 meta mark set (meta mark | 0x00000001) counter accept comment "velmor:amneziawg/srv1:access"
  iifname "srv1" meta mark set (meta mark | 0x00000001) counter accept comment "velmor:amneziawg/srv1:internet"
  ip saddr 10.80.0.0/24 counter drop comment "velmor:l2tp/l2:deny"
 }
 chain nat_postrouting {
  type nat hook postrouting priority 80; policy accept;
  ip saddr 10.70.0.0/24 counter masquerade comment "velmor:amneziawg/srv1:nat"
 }
}
)";

// A script is applied by nft as one transaction: a failing command undoes the ones before it. The
// listings between the loads check that the model does the same, so they belong where they stand.
TEST_F(RouterContract, GatewayTableLoadsReloadsAndSurvivesARejectedScript) {
  std::string first = writeScript("first.nft", kGatewayTable);
  std::string reload = writeScript("reload.nft", std::string("delete table inet velmor_awg_gateway\n") +
                                                     kEmptyGatewayTable);
  // Begins by deleting a table that is not there yet, so when run first it has to fail as a whole
  // and leave no table.
  std::string early = writeScript("early.nft", std::string("delete table inet velmor_awg_gateway\n") +
                                                    kGatewayTable);
  // The last rule runs into the closing brace without a newline or semicolon. The script starts
  // with a delete: if that took effect on its own, the listing afterwards would lose the table.
  std::string broken = writeScript(
      "broken.nft", "delete table inet velmor_awg_gateway\ntable inet velmor_awg_gateway {\n"
                    " chain forward {\n  type filter hook forward priority -40; policy accept;\n"
                    "  iifname \"srv1\" counter drop }\n}\n");
  step("nft list table inet velmor_awg_gateway");
  step("nft --check --file " + early, false);
  step("nft --file " + early);
  step("nft list table inet velmor_awg_gateway");
  // A check must commit nothing. If it did, the load that follows would add a second copy of each
  // rule, and the listing would show it.
  step("nft --check --file " + first);
  step("nft --file " + first);
  step("nft list table inet velmor_awg_gateway");
  step("nft --stateless list table inet velmor_awg_gateway");
  step("nft -c -f " + broken, false);
  step("nft -f " + broken, false);
  step("nft list table inet velmor_awg_gateway");
  step("nft --check --file " + reload);
  step("nft list table inet velmor_awg_gateway");
  // Delete and new definition are applied together, so the listing afterwards has two empty chains
  // and nothing of the old sets and rules.
  step("nft --file " + reload);
  step("nft list table inet velmor_awg_gateway");
  step("nft -f " + dir_ + "/missing.nft");
  step("nft delete table inet velmor_awg_gateway");
  step("nft delete table inet velmor_awg_gateway");
  step("nft list table inet velmor_awg_gateway");
}

TEST_F(RouterContract, ServerTableListsAsNftPrintsIt) {
  std::string vpn = writeScript("vpn.nft", kVpnTable);
  step("nft -f " + vpn);
  step("nft list table inet velmor_vpn");
  step("nft --stateless list table inet velmor_vpn");
  step("nft -f " + vpn);  // a second definition adds to the table
  // Each rule is now there twice, while the chains, declared the same way again, are not doubled.
  step("nft --stateless list table inet velmor_vpn");
}

TEST_F(RouterContract, SetsMergeAndWrapAsNftListsThem) {
  std::string sets = writeScript("sets.nft", R"(table inet s1 {
 set a { type ipv4_addr; flags interval; auto-merge; elements = { 10.1.2.3/8, 1.1.1.1/32, 1.1.1.2/32, 1.1.1.3/32, 8.8.8.8/32, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, 10.255.255.255/32 } }
 set b { type ipv6_addr; flags interval; auto-merge; elements = { 2001:db8::/32, 2001:db9::/32, fd00::1/128, fe80::/10, 2001:db8:1::/48 } }
 set c { type ipv4_addr; flags interval; auto-merge; elements = { 0.0.0.0/0 } }
 set d { type ipv4_addr; flags interval; auto-merge; }
 chain x {
  ip6 daddr @b counter drop
  ip6 saddr fd00::1/128 counter drop
  ip saddr { 10.0.0.0/8, 192.168.1.1 } ip daddr @a counter drop
 }
}
)");
  step("nft -f " + sets);
  step("nft list table inet s1");
  step("nft --terse list table inet s1");  // the sets without their elements
  step("nft --terse list table inet s9");
  // Misspelt deletes name the closest table, in any family.
  step("nft delete table inet s2");
  // The table exists in family inet, not in ip, so its name alone does not find it.
  step("nft delete table ip s1");
  step("nft delete table inet velmor");
  step("nft -f " + writeScript("mixed.nft", "table inet s3 {\n chain x {\n  ip6 saddr fd00::/64 ip daddr 10.0.0.0/8 drop\n }\n}\n"), false);
  step("nft -f " + writeScript("del.nft", "delete table inet s4\n"));
  step("nft list table inet s3");
}

// The gateway table loaded first is the control: none of the later scripts names it, so its
// listing at the end has to be unchanged.
TEST_F(RouterContract, ScriptsNftRefusesLeaveTheTablesAlone) {
  std::string good = writeScript("good.nft", kEmptyGatewayTable);
  step("nft -f " + good);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unbalanced", "table inet t1 {\n chain c {\n  type filter hook input priority 0; policy accept;\n  counter accept\n\n"},
      {"no-separator", "table inet t1 {\n chain c {\n  type filter hook input priority 0; policy accept;\n  counter accept }\n}\n"},
      {"unknown-word", "frobnicate inet t1\n"},
      {"no-priority", "table inet t1 {\n chain c {\n  type filter hook input;\n }\n}\n"},
      {"no-hook", "table inet t1 {\n chain c {\n  type filter priority 0; policy accept;\n }\n}\n"},
      {"bad-policy", "table inet t1 {\n chain c {\n  type filter hook input priority 0; policy maybe;\n }\n}\n"},
      {"wrong-family", "table inet t1 {\n chain c {\n  type filter hook input priority 0; policy accept;\n  ip daddr ::/0 counter drop\n }\n}\n"},
      {"delete-missing", "delete table inet t1\ntable inet t1 {\n}\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    std::string path = writeScript(name + ".nft", text);
    // The check runs before the real load, so one that left something behind could change the
    // result of the load.
    step("nft -c -f " + path, false);
    step("nft -f " + path, name == "delete-missing");
  }
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"no-policy", "table inet t2 {\n chain c {\n  type filter hook input priority 0;\n }\n}\n"},
      {"plain-chain", "table ip t3 {\n chain c {\n }\n}\n"},
      {"host-bits", "table inet t4 {\n chain c {\n  type nat hook postrouting priority 100; policy accept;\n  ip saddr 10.70.0.9/24 counter masquerade\n }\n}\n"},
  };
  for (const auto& [name, text] : accepted) {
    SCOPED_TRACE(name);
    step("nft -f " + writeScript(name + ".nft", text));
  }
  step("nft list table inet velmor_awg_gateway");
  step("nft list table inet t2");
  step("nft list table ip t3");
  step("nft list table inet t4");
  step("nft list table inet t1");
}

// A socket bound in the test's own namespace; nothing is ever sent.
class BoundSocket {
 public:
  // Nothing is thrown on failure. If socket() fails, the descriptor is -1, bind fails on it as
  // well, and ok() is false, so callers must check ok().
  BoundSocket(int family, int type, const char* address, int port, bool v6only = false) {
    fd_ = socket(family, type, 0);
    int one = 1, only = v6only ? 1 : 0;
    // Must be set before bind, since the kernel refuses the change afterwards. It also decides how
    // ss prints the wildcard: "[::]" for IPv6 only, "*" for a socket that takes IPv4 too.
    if (family == AF_INET6) setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET, address, &sin->sin_addr);
      len = sizeof *sin;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET6, address, &sin6->sin6_addr);
      len = sizeof *sin6;
    }
    // A TCP socket is listed by ss -l only once it listens; a bound UDP socket is listed at once.
    // The backlog of a listening TCP socket appears in the Send-Q column, so the 128 is part of
    // the compared row.
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
          (type != SOCK_STREAM || listen(fd_, 128) == 0);
  }
  ~BoundSocket() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Duplicates are kept, so a row that one side prints twice is still a difference.
std::vector<std::string> sortedLines(const std::string& text) {
  auto lines = base::split(text, '\n');
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Rows come in the kernel's hash order, which the model cannot know, so
// the lines are compared as a set; their columns must match exactly.
TEST_F(RouterContract, SsRowsHaveTheRealColumns) {
  BoundSocket dns(AF_INET, SOCK_DGRAM, "127.0.0.1", 53);
  BoundSocket wg4(AF_INET, SOCK_DGRAM, "0.0.0.0", 51820);
  BoundSocket wg6(AF_INET6, SOCK_DGRAM, "::", 51820, true);
  BoundSocket pptp(AF_INET6, SOCK_STREAM, "::", 1723, false);
  ASSERT_TRUE(dns.ok() && wg4.ok() && wg6.ok() && pptp.ok());
  // These must mirror the sockets above one for one, with the address spelled as ss prints it:
  // "[::]" for wg6, which is IPv6 only, and "*" for pptp, which is not.
  model_.addListener("udp", "127.0.0.1", 53);
  model_.addListener("udp", "0.0.0.0", 51820);
  model_.addListener("udp", "[::]", 51820);
  model_.addListener("tcp", "*", 1723);
  for (const char* flag : {"-lun", "-ltn"}) {
    SCOPED_TRACE(flag);
    auto real = real_.Run(base::Context::background(), "ss", {"-H", flag});
    auto modelled = model_.Run(base::Context::background(), "ss", {"-H", flag});
    ASSERT_TRUE(real.ok() && modelled.ok());
    EXPECT_EQ(sortedLines(modelled.output), sortedLines(real.output));
  }
}

}  // namespace
}  // namespace velmor::testing
