/*
 * Checks the access lists from a single typed line up to a loaded firewall table. The first tests
 * cover line cutting, name normalisation, compilation with its limits, the joining of global and
 * server lists, and the JSON form. The later ones compare the rendered nftables text byte for byte
 * and then load it, inside the gateway table, into a modelled router. Most cases are tables of
 * input and expected text, with outcome flattening a compiled list into one comparable string.
 */
#include "internal/awggateway/access_list.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/testing/router_model.hpp"

namespace velmor::awggateway {
namespace {

std::string outcome(const base::Result<CompiledAccessList>& got) {
  if (!got) return got.error().text();
  std::string out;
  for (const auto& n : got->names) out += n + " ";
  out += "|";
  for (const auto& p : got->prefixes) out += " " + p.toString();
  return out;
}

TEST(AccessLine, CommentsAndSpaceAreCut) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com", "example.com"},
      {"  example.com  # blocked", "example.com"},
      {"example.com// why", "example.com"},
      {"// only a comment", ""},
      {"# only a comment", ""},
      {"http://example.com", "http:"},  // the "//" starts a comment
      {"a # b // c", "a"},
      {"\t\r", ""},
  };
  for (auto [line, want] : cases) EXPECT_EQ(accessLine(line), want) << line;
}

TEST(AccessDomain, NamesAreNormalisedOrRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"Example.COM.", "example.com"},
      {"intranet", "intranet"},  // one label is a name here
      {"Bücher.example", "xn--bcher-kva.example"},
      {"ПРИМЕР.рф", "xn--e1afmkfd.xn--p1ai"},
      {"10.0.0.1", "refused"},
      {"*.example.com", "refused"},
      {"exa_mple.com", "refused"},
      {"-a.com", "refused"},
      {"a..com", "refused"},
      {"example.com..", "refused"},
      {"http:", "refused"},
      {"fe80::1", "refused"},
  };
  // Any error becomes "refused", so the table fixes which entries are turned away but not the
  // reason given.
  for (auto [entry, want] : cases) EXPECT_EQ(accessDomain(entry).value_or("refused"), want) << entry;
  const std::string label63(63, 'a');
  EXPECT_TRUE(accessDomain(label63 + ".com"));
  EXPECT_FALSE(accessDomain(label63 + "a.com"));
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253. One more "b"
  // gives a label of 62, still allowed, so only the total length can cause the refusal.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  EXPECT_TRUE(accessDomain(name253));
  EXPECT_FALSE(accessDomain(name253 + "b"));
}

TEST(CompileAccessList, NamesSortedPrefixesCanonicalAndLineErrors) {
  struct Case {
    const char* domains;
    const char* cidrs;
    const char* want;
  };
  const Case cases[] = {
      {"b.example\nExample.COM. # shop\n\n// note\na.example\nexample.com", "",
       "a.example b.example example.com |"},
      {"", "192.168.1.10/24\n192.168.1.10\n10.1.2.3/8\n10.0.0.0/8\n2001:db8::1/32 // lab\n",
       "| 192.168.1.0/24 192.168.1.10/32 10.0.0.0/8 2001:db8::/32"},
      {"", "# nothing\n\n10.0.0.1\n::ffff:10.0.0.1", "ACL_CIDR_LINE:4"},
      {"", "10.0.0.0/33", "ACL_CIDR_LINE:1"},
      {"", "fe80::1%eth0", "ACL_CIDR_LINE:1"},
      {"", "10.0.0.01", "ACL_CIDR_LINE:1"},
      {"", "10.0.0.0/8/8", "ACL_CIDR_LINE:1"},
      {"ok.example\n10.0.0.1", "", "ACL_DOMAIN_LINE:2"},
      // All domain lines before any CIDR line.
      {"a\nb\nc\nd\ne\nf\n*.example.com", "x\nbad", "ACL_DOMAIN_LINE:7"},
      {"", "", "|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(compileAccessList(c.domains, c.cidrs)), c.want) << c.domains << " / " << c.cidrs;
  }
}

TEST(CompileAccessList, SizeAndCountLimits) {
  // One byte over the limit, made of newlines only, so that no entry can be the cause of the
  // error. One byte less is exactly the limit and compiles to an empty list.
  std::string big(kAccessListMaxBytes + 1, '\n');
  EXPECT_EQ(outcome(compileAccessList(big, "")), "ACL_TOO_LARGE");
  EXPECT_EQ(outcome(compileAccessList(big.substr(1), "")), "|");
  // Too large before any line is read: the bad line never shows.
  EXPECT_EQ(outcome(compileAccessList("*bad\n" + big, "")), "ACL_TOO_LARGE");

  auto entries = [](int names, int prefixes) {
    std::string d, c;
    for (int i = 0; i < names; ++i) d += "n" + std::to_string(i) + ".example\n";
    for (int i = 0; i < prefixes; ++i) c += "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\n";
    return std::pair{d, c};
  };
  auto [d1, c1] = entries(2048, 2048);
  auto fits = compileAccessList(d1, c1);
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->names.size() + fits->prefixes.size(), 4096u);
  auto [d2, c2] = entries(2048, 2049);
  EXPECT_EQ(outcome(compileAccessList(d2, c2)), "ACL_TOO_LARGE");
  // Repeats count once, whatever their spelling.
  auto repeated = compileAccessList(d1 + "N0.EXAMPLE.\n", c1 + "10.0.0.7/24\n");
  ASSERT_TRUE(repeated) << repeated.error().text();
  EXPECT_EQ(repeated->names.size() + repeated->prefixes.size(), 4096u);
}

TEST(AccessLists, EffectiveJoinsGlobalAndServerAndNamesTheFailingList) {
  AccessLists lists;
  lists.global = {"g.example\nshared.example", "10.0.0.0/8"};
  lists.servers["office"] = {"shared.example\no.example", "10.0.0.0/8\n192.0.2.1"};
  // A bad list of one server must not affect the others: "office" still compiles beside it.
  lists.servers["broken"] = {"", "bad\n"};
  EXPECT_EQ(outcome(lists.effective("office")),
            "g.example shared.example o.example shared.example | 10.0.0.0/8 10.0.0.0/8 192.0.2.1/32");
  // A server without a list of its own gets the global one alone.
  EXPECT_EQ(outcome(lists.effective("nolist")), "g.example shared.example | 10.0.0.0/8");
  EXPECT_EQ(outcome(lists.effective("broken")), "broken:ACL_CIDR_LINE:1");
  // Both lists of "office" are read, but the global one is compiled first, so its error is the one
  // reported, with its own line number.
  lists.global.domains = "ok\n*";
  EXPECT_EQ(outcome(lists.effective("office")), "global:ACL_DOMAIN_LINE:2");
}

TEST(AccessLists, FileShape) {
  AccessLists lists;
  lists.servers["office"] = {"a.example", ""};
  // The empty "resolved" map is left out of the text, while empty "domains" and "cidrs" are
  // written.
  EXPECT_EQ(base::json::encode(lists),
            R"({"global":{"domains":"","cidrs":""},"servers":{"office":{"domains":"a.example","cidrs":""}}})");
  // The values follow the field order: addresses with their expiry, update time, next refresh,
  // stale. Here the address expires 300 seconds after the update and the refresh falls due after
  // 150.
  lists.resolved["a.example"] = {{{"192.0.2.7", 1780000300}}, 1780000000, 1780000150, false};
  AccessLists back;
  ASSERT_TRUE(base::json::decode(base::json::encode(lists), back));
  EXPECT_EQ(back, lists);
}

TEST(AccessServerName, Pattern) {
  // The longest accepted name has 15 characters, the most a Linux interface name can hold; the
  // rendered rules match the server name as an interface. The refused "sixteen-chars-xx" is one
  // longer.
  for (const char* ok : {"office", "a", "A_b.c-9", "fifteen-chars-x"}) EXPECT_TRUE(validAccessServerName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "sixteen-chars-xx", "a b", "a/b", "ü"}) {
    EXPECT_FALSE(validAccessServerName(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmor::awggateway

namespace velmor::awggateway {
namespace {

// Each parse result is dereferenced unchecked, so the texts must be valid prefixes with their
// length written out.
std::vector<base::IPPrefix> prefixes(std::initializer_list<const char*> texts) {
  std::vector<base::IPPrefix> out;
  for (const char* t : texts) out.push_back(*base::IPPrefix::parse(t));
  return out;
}

TEST(RenderAccessRules, SetsAndRulesPerEnabledServer) {
  // "a" (disabled) and "empty" (nothing blocked) keep positions 0 and 1,
  // so "office" gets 2.
  std::map<std::string, std::vector<base::IPPrefix>> blocked{
      {"office", prefixes({"9.9.9.9/32", "10.1.2.3/8", "10.0.0.0/8", "203.0.113.7/32", "2001:db8::1/32"})},
      {"a", prefixes({"192.0.2.0/24"})},
      {"v6only", prefixes({"fd00::1/128", "fd00::1/128"})},
      {"empty", {}},
  };
  std::map<std::string, bool> enabled{{"office", true}, {"a", false}, {"v6only", true}, {"empty", true}};
  AccessRules got = renderAccessRules(blocked, enabled);
  EXPECT_EQ(got.sets,
            " set acl_2_ip { type ipv4_addr; flags interval; auto-merge; elements = { 10.0.0.0/8, 203.0.113.7/32, "
            "9.9.9.9/32 } }\n"
            " set acl_2_ip6 { type ipv6_addr; flags interval; auto-merge; elements = { 2001:db8::/32 } }\n"
            " set acl_3_ip6 { type ipv6_addr; flags interval; auto-merge; elements = { fd00::1/128 } }\n");
  // Only the outbound rules appear here; the return rules, which match the source address, belong
  // to the forward piece alone.
  EXPECT_EQ(got.input,
            "  iifname \"office\" ip daddr @acl_2_ip counter drop comment \"velmor:office:acl-out\"\n"
            "  iifname \"office\" ip6 daddr @acl_2_ip6 counter drop comment \"velmor:office:acl-out\"\n"
            "  iifname \"v6only\" ip6 daddr @acl_3_ip6 counter drop comment \"velmor:v6only:acl-out\"\n");
  EXPECT_EQ(got.forward,
            "  iifname \"office\" ip daddr @acl_2_ip counter drop comment \"velmor:office:acl-out\"\n"
            "  oifname \"office\" ip saddr @acl_2_ip counter drop comment \"velmor:office:acl-return\"\n"
            "  iifname \"office\" ip6 daddr @acl_2_ip6 counter drop comment \"velmor:office:acl-out\"\n"
            "  oifname \"office\" ip6 saddr @acl_2_ip6 counter drop comment \"velmor:office:acl-return\"\n"
            "  iifname \"v6only\" ip6 daddr @acl_3_ip6 counter drop comment \"velmor:v6only:acl-out\"\n"
            "  oifname \"v6only\" ip6 saddr @acl_3_ip6 counter drop comment \"velmor:v6only:acl-return\"\n");
  // Byte-for-byte the same on a second rendering; nothing for nobody.
  AccessRules again = renderAccessRules(blocked, enabled);
  EXPECT_EQ(std::tie(again.sets, again.input, again.forward), std::tie(got.sets, got.input, got.forward));
  // A server missing from the enabled map counts as disabled, so an empty map renders nothing.
  AccessRules none = renderAccessRules(blocked, {});
  EXPECT_EQ(none.sets + none.input + none.forward, "");
}

// The pieces inside the gateway table load into the (modelled) router and
// list back with their sets and rules.
TEST(RenderAccessRules, TheGatewayTableWithThemLoads) {
  ServerRoute route;
  route.serverName = "office";
  route.transport = "amneziawgv3";
  route.clientNetwork = "10.70.0.0/24";
  route.egressInterface = "@system";
  route.accessMode = "client";
  route.pushRoutes = {"0.0.0.0/0"};
  std::map<std::string, ServerRoute> routes{{"office", route}};
  std::map<std::string, bool> enabled{{"office", true}};
  // "office" is the only server here, so its set is number 0, the name looked for in the listing
  // below.
  AccessRules rules = renderAccessRules({{"office", prefixes({"203.0.113.7/32", "10.0.0.0/8"})}}, enabled);
  auto script = renderIsolationFirewall(routes, enabled, rules);
  ASSERT_TRUE(script) << script.error().text();
  velmor::testing::RouterModel model;
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/velmor-acl-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  {
    // The stream is a temporary, closed at the end of the statement, so the script is fully
    // written before the model reads it.
    std::ofstream(dir + "/t.nft") << *script;
  }
  auto ctx = base::Context::background();
  auto loaded = model.Run(ctx, "nft", {"-f", dir + "/t.nft"});
  EXPECT_FALSE(loaded.error) << loaded.output;
  // The same model object is asked again, so the listing shows what the load above left in it.
  std::string listing = model.Run(ctx, "nft", {"list", "table", "inet", "velmor_awg_gateway"}).output;
  std::filesystem::remove_all(dir);
  EXPECT_NE(listing.find("set acl_0_ip"), std::string::npos) << listing;
  EXPECT_NE(listing.find("velmor:office:acl-return"), std::string::npos) << listing;
  EXPECT_NE(listing.find("chain acl_input"), std::string::npos) << listing;
}

}  // namespace
}  // namespace velmor::awggateway
