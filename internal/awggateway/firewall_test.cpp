/*
 * Tests the gateway firewall at three levels. The rendering tests compare whole scripts, or the
 * order of their pieces, as text, because the order of the rules decides what is dropped. The
 * intersection test covers nested, disjoint and unparsable networks. The fixture tests load the
 * table through a router model and a temporary run directory, and check the script file, the
 * loaded table and what remains after a failure.
 */
#include "internal/awggateway/firewall.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/testing/router_model.hpp"

namespace velmor::awggateway {
namespace {

using base::Context;
using velmor::testing::RouterModel;

// The script with empty access rules. Server blocks are expected between the head and the tail, so
// the two joined directly are the script of a gateway that confines nobody.
const std::string kHead =
    "table inet velmor_awg_gateway {\n"
    " chain acl_input { type filter hook input priority -60; policy accept;\n"
    " }\n"
    " chain forward {\n"
    "  type filter hook forward priority -40; policy accept;\n";
const std::string kTail = " }\n}\n";

// Builds a route that already sits on its preferred egress. The network is written as the tests'
// callers give it, host bits included, so the rendering has to mask it.
ServerRoute route(const std::string& name, const std::string& network, const std::string& egress,
                  std::vector<std::string> push = {"0.0.0.0/0"}, std::vector<std::string> locals = {}) {
  // The access mode is read from locals before locals is moved from. Designated initializers run
  // in the order written, so this holds only while accessMode stands before localNetworks.
  return ServerRoute{.serverName = name,
                     .transport = "amneziawgv3",
                     .clientNetwork = network,
                     .preferredEgressInterface = egress,
                     .egressInterface = egress,
                     .accessMode = locals.empty() ? "client" : "corporate",
                     .localNetworks = std::move(locals),
                     .pushRoutes = std::move(push)};
}

// For scripts that should render. A failure is recorded with its error text and gives an empty
// string, so the calling test goes on and its comparison fails as well.
std::string render(const std::map<std::string, ServerRoute>& routes, const std::map<std::string, bool>& enabled,
                   const AccessRules& access = {}) {
  auto got = renderIsolationFirewall(routes, enabled, access);
  EXPECT_TRUE(got) << got.error().text();
  return got ? *got : std::string();
}

TEST(IsolationFirewall, NoServerGivesTheBareChains) {
  EXPECT_EQ(render({}, {}), kHead + kTail);
  // A server that is not enabled (false or absent) adds nothing.
  std::map<std::string, ServerRoute> routes{{"srv1", route("srv1", "10.70.0.1/24", "awg1")},
                                            {"srv2", route("srv2", "10.71.0.1/24", "awg1")}};
  // srv1 is marked false and srv2 is missing from the map; both count as disabled.
  EXPECT_EQ(render(routes, {{"srv1", false}}), kHead + kTail);
}

TEST(IsolationFirewall, ClientServerOnAnInterfaceEgress) {
  std::map<std::string, ServerRoute> routes{{"srv1", route("srv1", "10.70.0.1/24", "awg1")}};
  EXPECT_EQ(render(routes, {{"srv1", true}}),
            kHead +
                "  iifname \"srv1\" oifname \"awg1\" ip daddr 0.0.0.0/0 counter accept comment \"velmor:srv1:egress\"\n"
                "  iifname \"awg1\" oifname \"srv1\" ct state { established, related } counter accept comment "
                "\"velmor:srv1:return\"\n"
                "  iifname \"srv1\" counter drop comment \"velmor:srv1:isolate-interface\"\n"
                "  ip saddr 10.70.0.0/24 counter drop comment \"velmor:srv1:isolate-source\"\n" +
                kTail);
}

TEST(IsolationFirewall, CorporateAccessPerLocalNetworkThenPushRoute) {
  std::map<std::string, ServerRoute> routes{
      {"office", route("office", "10.80.0.1/24", "awg1", {"0.0.0.0/0", "192.168.10.0/25"}, kCorporateNetworks)}};
  auto corporate = [](const std::string& net) {
    return "  iifname \"office\" ip daddr " + net + " counter accept comment \"velmor:office:corporate\"\n" +
           "  ip saddr " + net +
           " oifname \"office\" ct state { established, related } counter accept comment "
           "\"velmor:office:corporate-return\"\n";
  };
  EXPECT_EQ(render(routes, {{"office", true}}),
            kHead + corporate("192.168.10.0/24") + corporate("192.168.10.0/25") + corporate("172.31.254.0/24") +
                "  iifname \"office\" oifname \"awg1\" ip daddr 0.0.0.0/0 counter accept comment "
                "\"velmor:office:egress\"\n"
                "  iifname \"office\" oifname \"awg1\" ip daddr 192.168.10.0/25 counter accept comment "
                "\"velmor:office:egress\"\n"
                "  iifname \"awg1\" oifname \"office\" ct state { established, related } counter accept comment "
                "\"velmor:office:return\"\n"
                "  iifname \"office\" counter drop comment \"velmor:office:isolate-interface\"\n"
                "  ip saddr 10.80.0.0/24 counter drop comment \"velmor:office:isolate-source\"\n" +
                kTail);
}

TEST(IsolationFirewall, SystemEgressBlocksEveryLocalNetwork) {
  // Only sys gets a block, yet the networks of srv1, which is absent from the enabled map, and
  // off, which is marked false, must be blocked for it too.
  ServerRoute sys = route("sys", "10.71.0.1/24", "@system:isp2", {"0.0.0.0/0"});
  sys.systemBlockedNetworks = {"192.168.1.0/24", "127.0.0.0/8", "10.70.0.0/24"};
  std::map<std::string, ServerRoute> routes{{"sys", sys},
                                            {"srv1", route("srv1", "10.70.0.1/24", "awg1")},
                                            {"off", route("off", "10.72.0.5/24", "awg1")}};
  std::string blocked;
  // Sorted as written, then canonical, each once: srv1's 10.70.0.1/24 is
  // the 10.70.0.0/24 already listed.
  for (const char* net : {"10.70.0.0/24", "10.71.0.0/24", "10.72.0.0/24", "127.0.0.0/8", "172.31.254.0/24",
                          "192.168.1.0/24", "192.168.10.0/24"}) {
    blocked += std::string("  iifname \"sys\" ip daddr ") + net + " counter drop comment \"velmor:sys:system-local\"\n" +
               "  oifname \"sys\" ip saddr " + net + " counter drop comment \"velmor:sys:system-local-return\"\n";
  }
  EXPECT_EQ(render(routes, {{"sys", true}, {"off", false}}),
            kHead + blocked +
                "  iifname \"sys\" ip saddr 10.71.0.0/24 ip daddr 0.0.0.0/0 counter accept comment "
                "\"velmor:sys:system-egress\"\n"
                "  oifname \"sys\" ip daddr 10.71.0.0/24 ct state { established, related } counter accept comment "
                "\"velmor:sys:system-return\"\n"
                "  iifname \"sys\" counter drop\n"
                "  ip saddr 10.71.0.0/24 counter drop\n" +
                kTail);
}

// b is listed first here, but the map sorts by name, so a's block has to come first.
TEST(IsolationFirewall, AccessPiecesAndBlocksInNameOrder) {
  std::map<std::string, ServerRoute> routes{{"b", route("b", "10.2.0.1/24", "awg1")},
                                            {"a", route("a", "10.1.0.1/24", "awg1")}};
  // Each piece brings its own indentation and line end, because the rendering inserts them
  // unchanged.
  AccessRules access{.sets = " set acl_v4 { type ipv4_addr; flags interval; }\n",
                     .input = "  ip daddr @acl_v4 drop\n",
                     .forward = "  ip daddr @acl_v4 drop\n"};
  std::string text = render(routes, {{"a", true}, {"b", true}}, access);
  auto at = [&](const std::string& piece) { return text.find(piece); };
  EXPECT_LT(at("table inet"), at(access.sets));
  EXPECT_LT(at(access.sets), at(" chain acl_input"));
  // The long text and its opening words being found at the same place shows that the pieces follow
  // each other with nothing in between.
  EXPECT_EQ(at(" chain acl_input { type filter hook input priority -60; policy accept;\n" + access.input + " }\n"),
            at(" chain acl_input"));
  EXPECT_EQ(at("priority -40; policy accept;\n" + access.forward + "  iifname \"a\""),
            at("priority -40; policy accept;\n"));
  // The last rule of a precedes the first of b, so the blocks do not interleave.
  EXPECT_LT(at("velmor:a:isolate-source"), at("iifname \"b\""));
}

TEST(IsolationFirewall, NamesAreQuotedAsNftStrings) {
  std::map<std::string, ServerRoute> routes{{"srv1", route("srv1", "10.70.0.1/24", "we\"ird\\")}};
  std::string text = render(routes, {{"srv1", true}});
  EXPECT_NE(text.find("oifname \"we\\\"ird\\\\\" ip daddr"), std::string::npos) << text;
}

TEST(IsolationFirewall, InvalidNetworksFailTheRendering) {
  struct Case {
    std::string name;
    std::map<std::string, ServerRoute> routes;
    std::map<std::string, bool> enabled;
  };
  // The first client network lacks a prefix length, and the second case has an IPv6 push route
  // after a good one, so one bad entry is enough to fail the whole script.
  const std::vector<Case> cases = {
      {"client network", {{"srv1", route("srv1", "10.70.0.1", "awg1")}}, {{"srv1", true}}},
      {"push route", {{"srv1", route("srv1", "10.70.0.1/24", "awg1", {"0.0.0.0/0", "fd00::/8"})}}, {{"srv1", true}}},
      // A disabled server's network is still blocked for system egresses.
      {"a disabled server's network",
       {{"sys", route("sys", "10.71.0.1/24", "@system")}, {"off", route("off", "bad", "awg1")}},
       {{"sys", true}}},
  };
  for (const Case& c : cases) {
    auto got = renderIsolationFirewall(c.routes, c.enabled, {});
    // Stops the test here on an unexpected success, since there would be no error to read on the
    // next line.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), "VPN_SERVER_NETWORK_INVALID") << c.name;
  }
  // A disabled server's bad network matters only where it is blocked.
  std::map<std::string, ServerRoute> routes{{"srv1", route("srv1", "10.70.0.1/24", "awg1")},
                                            {"off", route("off", "bad", "awg1")}};
  // srv1 leaves by an interface, so no blocked list is built and the bad network of the disabled
  // server is never parsed.
  EXPECT_TRUE(renderIsolationFirewall(routes, {{"srv1", true}}, {}));
}

// Covers nesting both ways round, host bits to be masked, disjoint networks, mixed address
// families, and text that is malformed or empty. The last four kinds all give an empty result
// rather than an error.
TEST(NetworkIntersection, NarrowerOfTwoNestedNetworks) {
  struct Case {
    std::string a, b, want;
  };
  for (const Case& c : std::vector<Case>{{"0.0.0.0/0", "192.168.10.0/24", "192.168.10.0/24"},
                                         {"192.168.10.0/25", "192.168.10.0/24", "192.168.10.0/25"},
                                         {"192.168.10.0/24", "192.168.10.128/25", "192.168.10.128/25"},
                                         {"192.168.10.7/24", "192.168.10.0/24", "192.168.10.0/24"},
                                         {"192.168.10.0/25", "172.31.254.0/24", ""},
                                         {"192.168.10.128/25", "192.168.10.0/25", ""},
                                         {"10.0.0.0/8", "fd00::/8", ""},
                                         {"bad", "10.0.0.0/8", ""},
                                         {"10.0.0.0/8", "", ""}}) {
    EXPECT_EQ(networkIntersection(c.a, c.b), c.want) << c.a << " & " << c.b;
  }
}

// Gives each test its own temporary root, a fresh router model and one server. The model is passed
// as the command runner and keeps the loaded table between calls, so a test can apply several
// times and look at the outcome.
class IsolationReconcile : public ::testing::Test {
 protected:
  IsolationReconcile() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/velmor-fw-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Only the root exists at this point; applying the firewall has to create both levels below
    // it.
    runDir_ = root_ + "/run/velmor-awg-gateway";
  }
  ~IsolationReconcile() override { std::filesystem::remove_all(root_); }

  // A file that does not exist reads as an empty string.
  std::string script() const {
    std::ifstream in(runDir_ + "/isolation.nft");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  base::Status apply(const std::map<std::string, bool>& enabled) {
    return reconcileIsolationFirewall(ctx_, model_, runDir_, routes_, enabled, {});
  }
  // Stateless output leaves out the counter values, so two listings can be compared as text.
  std::string loaded() {
    return model_.Run(ctx_, "nft", {"--stateless", "list", "table", "inet", "velmor_awg_gateway"}).output;
  }

  Context ctx_ = Context::background();
  RouterModel model_;
  std::string root_;
  std::string runDir_;
  std::map<std::string, ServerRoute> routes_{{"srv1", route("srv1", "10.70.0.1/24", "awg1")}};
};

TEST_F(IsolationReconcile, FirstLoadCreatesLaterLoadsReplace) {
  // Nothing is loaded yet, so the script has no delete line; nft would refuse to delete a table
  // that does not exist.
  ASSERT_TRUE(apply({}));
  EXPECT_EQ(script(), kHead + kTail);
  struct stat st {};
  ASSERT_EQ(::stat(runDir_.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode has to match exactly.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((runDir_ + "/isolation.nft").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(loaded().find("velmor:srv1"), std::string::npos);

  ASSERT_TRUE(apply({{"srv1", true}}));
  // The table exists now, so its removal leads the same file that creates the new one, and nft
  // applies a file as one transaction.
  EXPECT_EQ(script(), "delete table inet velmor_awg_gateway\n" + *renderIsolationFirewall(routes_, {{"srv1", true}}, {}));
  std::string listing = loaded();
  EXPECT_NE(listing.find("velmor:srv1:isolate-source"), std::string::npos) << listing;

  // Loading the same again replaces the table rather than adding to it.
  ASSERT_TRUE(apply({{"srv1", true}}));
  EXPECT_EQ(loaded(), listing);
}

TEST_F(IsolationReconcile, FailuresLeaveThePreviousTable) {
  ASSERT_TRUE(apply({{"srv1", true}}));
  // Taken with srv1's block loaded. The applies below enable no server, so if one took effect the
  // block would vanish and the comparison would fail.
  const std::string before = model_.stateText();
  // A listing that fails for another reason than a missing table leaves
  // the delete line's need unknown: nothing is loaded, or the new table
  // would be merged into the old one and keep its rules.
  const std::vector<std::vector<std::string>> failing = {{"--terse", "list"}, {"--check"}, {"--file"}};
  // One failure for each nft step in the order they run: listing the present table, checking the
  // script, loading it.
  for (const auto& prefix : failing) {
    model_.failOnce("nft", prefix, "Error: syntax error\n", 1);
    auto st = apply({});
    ASSERT_FALSE(st) << prefix[0];
    EXPECT_EQ(st.error().text(), "AWG_GATEWAY_FIREWALL_FAILED");
    EXPECT_EQ(model_.stateText(), before) << prefix[0];
  }
  // A failed check never reaches the load.
  model_.failOnce("nft", {"--check"});
  ASSERT_FALSE(apply({}));
  auto calls = model_.calls();
  // The check being the last recorded call shows that no load followed it.
  EXPECT_NE(calls.back().find("--check"), std::string::npos) << calls.back();
}

TEST_F(IsolationReconcile, UnwritableRunDirectoryAndRenderingErrors) {
  // Makes only the parent, so that a plain file can take the run directory's place. Unlike
  // permission bits, this also stops a test run as root.
  std::filesystem::create_directories(root_ + "/run");
  std::ofstream(runDir_) << "a file where the directory belongs";
  auto st = apply({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "AWG_GATEWAY_FIREWALL_FAILED");

  // The run directory is still a file here, so getting the network error instead of the firewall
  // one shows that rendering comes before any writing.
  routes_["srv1"].clientNetwork = "10.70.0.1";
  const auto callsBefore = model_.calls().size();
  st = apply({{"srv1", true}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "VPN_SERVER_NETWORK_INVALID");
  EXPECT_EQ(model_.calls().size(), callsBefore) << "nothing runs for a script that cannot be rendered";
}

}  // namespace
}  // namespace velmor::awggateway
