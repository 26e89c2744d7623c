/*
 * Pins down which texts parsePPP, resolvePPPInputs, manualConfig and restorePPPMaskedSecrets
 * accept, what they produce and what they refuse. The sample texts are shared: results are
 * compared with kL2TPConfig byte for byte, and the refusal tables derive broken texts from valid
 * ones by replacing a piece. Some tests chain the functions: what resolvePPPInputs and
 * manualConfig return goes into parsePPP, and the masked and stored forms of one parse go into
 * restorePPPMaskedSecrets.
 */
#include "internal/vpn/ppp_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn {
namespace {

using Strings = std::vector<std::string>;

// An L2TP configuration as a user might paste it: padded values, a blank
// route and the DNS servers as one string.
const std::string kL2TPJson = R"({
  "endpoint": " vpn.example.test:1701 ",
  "username": " alice ",
  "password": " s3cret ",
  "preshared_key": " psk-value ",
  "routes": ["10.20.0.0/16", " ", " 192.168.5.0/24 "],
  "dns": "10.20.0.53, 10.20.0.54"
})";

// The same in the line form, with CR LF line ends and a comment.
const std::string kL2TPLines =
    "# office uplink\r\n"
    "endpoint = vpn.example.test:1701\r\n"
    "username=alice\r\n"
    "  password =  s3cret\r\n"
    "\r\n"
    "preshared_key = psk-value\r\n"
    "routes = 10.20.0.0/16 192.168.5.0/24\r\n"
    "dns = 10.20.0.53,10.20.0.54\r\n";

// What both sample texts must turn into. The three route items give two, because the item of one
// space is dropped, and the DNS string is split at its comma. Comparison is by bytes, so the key
// order, the two-space indentation and the line feed after the closing brace all count.
const std::string kL2TPConfig = R"({
  "dns": [
    "10.20.0.53",
    "10.20.0.54"
  ],
  "endpoint": "vpn.example.test:1701",
  "password": "s3cret",
  "preshared_key": "psk-value",
  "routes": [
    "10.20.0.0/16",
    "192.168.5.0/24"
  ],
  "username": "alice"
}
)";

// Also the base text for refusal cases, which replace pieces such as ":1723" or "username = bob".
// If the spacing here changes, those pieces are no longer found, the text stays valid and the
// refusal test fails.
const std::string kPPTPLines = "endpoint = 198.51.100.7:1723\nusername = bob\npassword = hunter2\n";

Manual credentials(std::string username, std::string password, std::string presharedKey) {
  Manual m;
  m.username = std::move(username);
  m.password = std::move(password);
  m.presharedKey = std::move(presharedKey);
  return m;
}

// ASSERT_FALSE returns from this helper alone, so a table loop goes on with its next case after a
// failure. The config in the message is read just when the parse succeeded, and the error just
// when it did not.
void expectInvalid(const base::Result<ParsedConfig>& p, const std::string& why) {
  ASSERT_FALSE(p) << why << "\n" << p->config;
  EXPECT_EQ(p.error().text(), "VPN_CONFIG_INVALID") << why;
}

TEST(PPPParse, RendersStoredFormAndMasksBothSecrets) {
  auto p = parsePPP(kL2TPJson, "l2tp");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->config, kL2TPConfig);
  EXPECT_EQ(p->masked, base::replaceAll(base::replaceAll(kL2TPConfig, "\"s3cret\"", "\"********\""),
                                        "\"psk-value\"", "\"********\""));
  EXPECT_EQ(p->masked.find("s3cret"), std::string::npos);
  EXPECT_EQ(p->masked.find("psk-value"), std::string::npos);
  EXPECT_EQ(p->endpoint, "vpn.example.test:1701");
  EXPECT_EQ(p->allowedIPs, (Strings{"10.20.0.0/16", "192.168.5.0/24"}));
  EXPECT_EQ(p->dns, (Strings{"10.20.0.53", "10.20.0.54"}));
  EXPECT_TRUE(p->addresses.empty());
  EXPECT_FALSE(p->authRequired);

  // The stored form reads back as itself.
  auto again = parsePPP(p->config, "l2tp");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->config, p->config);
  EXPECT_EQ(again->masked, p->masked);
}

TEST(PPPParse, LineFormGivesTheSameConfigAsJson) {
  struct Case {
    std::string transport, json, lines;
  };
  // The third case shows where a line is split: at its first equals sign, so "password=a=b=="
  // gives the password "a=b==". Its empty "routes=" stands beside a JSON null, and both mean no
  // routes.
  const Case cases[] = {
      {"l2tp", kL2TPJson, kL2TPLines},
      {"pptp", R"({"endpoint":"198.51.100.7:1723","username":"bob","password":"hunter2"})",
       kPPTPLines},
      {"pptp",
       R"({"endpoint":"198.51.100.7:1723","username":"bob","password":"a=b==","routes":null})",
       "endpoint=198.51.100.7:1723\nusername=bob\npassword=a=b==\nroutes=\n"},
  };
  for (const auto& c : cases) {
    auto fromJson = parsePPP(c.json, c.transport);
    auto fromLines = parsePPP(c.lines, c.transport);
    ASSERT_TRUE(fromJson) << c.json;
    ASSERT_TRUE(fromLines) << c.lines;
    EXPECT_EQ(fromLines->config, fromJson->config);
    EXPECT_EQ(fromLines->masked, fromJson->masked);
    EXPECT_EQ(fromLines->allowedIPs, fromJson->allowedIPs);
    EXPECT_EQ(fromLines->dns, fromJson->dns);
  }
}

TEST(PPPParse, PPTPWithoutListsWritesEmptyLists) {
  auto p = parsePPP(kPPTPLines, "pptp");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(
      p->config,
      "{\n  \"dns\": [],\n  \"endpoint\": \"198.51.100.7:1723\",\n  \"password\": \"hunter2\",\n"
      "  \"routes\": [],\n  \"username\": \"bob\"\n}\n");
  EXPECT_EQ(p->masked, base::replaceAll(p->config, "hunter2", "********"));
  // A preshared key means nothing to PPTP: read, and left out.
  auto withKey = parsePPP(kPPTPLines + "preshared_key = k\n", "pptp");
  ASSERT_TRUE(withKey) << withKey.error().text();
  EXPECT_EQ(withKey->config, p->config);
}

TEST(PPPParse, ListsInEveryAcceptedShape) {
  struct Case {
    const char* routes;  // a JSON value
    const char* dns;
    Strings wantRoutes, wantDNS;
  };
  const Case cases[] = {
      {"null", "null", {}, {}},
      {"[]", "[]", {}, {}},
      {R"("")", R"("  ")", {}, {}},
      {R"("10.0.0.0/8,fd00::/8")",
       R"("1.1.1.1 2606:4700:4700::1111")",
       {"10.0.0.0/8", "fd00::/8"},
       {"1.1.1.1", "2606:4700:4700::1111"}},
      {R"(" 10.0.0.0/8 ,, 172.16.0.0/12  192.168.0.0/16 ")",
       R"("1.1.1.1,,8.8.8.8")",
       {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"},
       {"1.1.1.1", "8.8.8.8"}},
      {R"(["", " 10.0.0.0/8 ", "\t"])", R"([" 1.1.1.1", ""])", {"10.0.0.0/8"}, {"1.1.1.1"}},
      // A route is kept as written, host bits and all.
      {R"(["10.1.2.3/8"])", "null", {"10.1.2.3/8"}, {}},
  };
  for (const auto& c : cases) {
    std::string text =
        std::string(R"({"endpoint":"h:1723","username":"u","password":"p","routes":)") + c.routes +
        R"(,"dns":)" + c.dns + "}";
    auto p = parsePPP(text, "pptp");
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->allowedIPs, c.wantRoutes) << text;
    EXPECT_EQ(p->dns, c.wantDNS) << text;
    // An empty list has to appear as [] and not be left out. The comma in the pattern is there
    // because "username" sorts after "routes".
    if (c.wantRoutes.empty()) {
      EXPECT_NE(p->config.find("\"routes\": [],\n"), std::string::npos) << p->config;
    }
  }
}

TEST(PPPParse, EndpointForms) {
  struct Case {
    const char* transport;
    const char* endpoint;
  };
  // Each transport has its one port, 1723 for PPTP and 1701 for L2TP; Refusals swaps them. An IPv6
  // host needs brackets, and the endpoint comes back with them.
  const Case cases[] = {
      {"pptp", "[2001:db8::1]:1723"},
      {"l2tp", "[2001:db8::7]:1701"},
      {"pptp", "vpn.example.test:1723"},
      {"l2tp", "203.0.113.9:1701"},
  };
  for (const auto& c : cases) {
    // L2TP is refused without a preshared key, so one is added for it. The transport is a const
    // char* here; wrapping it in std::string compares the characters rather than the pointers.
    std::string text = std::string("endpoint = ") + c.endpoint + "\nusername = u\npassword = p\n" +
                       (std::string(c.transport) == "l2tp" ? "preshared_key = k\n" : "");
    auto p = parsePPP(text, c.transport);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->endpoint, c.endpoint);
    EXPECT_NE(p->config.find(std::string("\"endpoint\": \"") + c.endpoint + "\""),
              std::string::npos);
  }
}

TEST(PPPParse, Refusals) {
  struct Case {
    const char* why;
    const char* transport;
    std::string text;
  };
  // The cases made by these three lambdas change one piece of a text that parses, so the refusal
  // can be put down to that piece. If the piece is absent the text stays as it was, which shows up
  // as an unexpected success.
  auto pptp = [](std::string from, std::string to) {
    return base::replaceAll(kPPTPLines, from, to);
  };
  auto l2tp = [](std::string from, std::string to) {
    return base::replaceAll(kL2TPLines, from, to);
  };
  auto l2tpJson = [](std::string from, std::string to) {
    return base::replaceAll(kL2TPJson, from, to);
  };
  // Fills the text to exactly kMaxConfigFile bytes: the valid lines, one "#", and "x" for the
  // rest. All the padding is a comment, so length is the one thing that can make it fail.
  std::string nearlyFull =
      kPPTPLines + "#" + std::string(kMaxConfigFile - kPPTPLines.size() - 1, 'x');
  // Some entries depend on details. "2001:db8::1:1723" without brackets leaves open where the
  // address ends and the port begins. The NUL case passes a length of 4, because a string built
  // from the bare literal would end at "bo". Cutting the last character off kL2TPJson removes the
  // closing brace. The "DNS" case shows that keys are matched with their case.
  const Case cases[] = {
      {"pptp on the L2TP port", "pptp", pptp(":1723", ":1701")},
      {"l2tp on the PPTP port", "l2tp", l2tp(":1701", ":1723")},
      {"port with a leading zero", "pptp", pptp(":1723", ":01723")},
      {"no port", "pptp", pptp(":1723", "")},
      {"no host", "pptp", pptp("198.51.100.7", "")},
      {"IPv6 without brackets", "pptp", pptp("198.51.100.7", "2001:db8::1")},
      {"no endpoint", "pptp", pptp("endpoint = 198.51.100.7:1723\n", "")},
      {"blank user name", "pptp", pptp("username = bob", "username =  ")},
      {"no password", "pptp", pptp("password = hunter2\n", "")},
      {"l2tp without preshared key", "l2tp", l2tp("preshared_key = psk-value\r\n", "")},
      {"l2tp with a blank preshared key", "l2tp",
       l2tp("preshared_key = psk-value", "preshared_key =")},
      {"a bare address as route", "l2tp", l2tp("10.20.0.0/16 ", "10.20.0.1 ")},
      {"a route that is no network", "l2tp", l2tpJson("\"10.20.0.0/16\"", "\"10.20.0.0/33\"")},
      {"two routes in one list item", "l2tp",
       l2tpJson("\"10.20.0.0/16\"", "\"10.20.0.0/16,10.30.0.0/16\"")},
      {"a DNS name", "l2tp", l2tp("dns = 10.20.0.53", "dns = dns.example.test")},
      {"a DNS network", "l2tp", l2tp("dns = 10.20.0.53", "dns = 10.20.0.0/24")},
      {"unknown key", "pptp", kPPTPLines + "mtu = 1400\n"},
      {"unknown JSON key", "l2tp", l2tpJson("\"dns\"", "\"DNS\"")},
      {"line without =", "pptp", kPPTPLines + "persist\n"},
      {"semicolon comment", "pptp", kPPTPLines + "; note\n"},
      {"numeric password", "pptp", R"({"endpoint":"h:1723","username":"u","password":5})"},
      {"null user name", "pptp", R"({"endpoint":"h:1723","username":null,"password":"p"})"},
      {"DNS as a number", "l2tp", l2tpJson("\"dns\": \"10.20.0.53, 10.20.0.54\"", "\"dns\": 7")},
      {"a number among the routes", "l2tp", l2tpJson("\" \",", "7,")},
      {"a line feed in the password", "l2tp", l2tpJson("\" s3cret \"", "\"s3\\ncret\"")},
      {"JSON array", "pptp", "[\"endpoint=h:1723\"]"},
      {"JSON with trailing data", "l2tp", kL2TPJson + "x"},
      {"broken JSON", "l2tp", kL2TPJson.substr(0, kL2TPJson.size() - 1)},
      {"empty", "pptp", ""},
      {"only comments", "pptp", "# nothing\n\n"},
      {"NUL", "pptp", pptp("bob", std::string("bo\0b", 4))},
      {"invalid UTF-8", "pptp", pptp("hunter2", "hunter\xff")},
      {"too long", "pptp", nearlyFull + "x"},
  };
  for (const auto& c : cases) expectInvalid(parsePPP(c.text, c.transport), c.why);

  // Counterpart of the "too long" case: the same text one byte shorter parses, so the limit itself
  // is still allowed and the refusal above comes from the length.
  ASSERT_EQ(nearlyFull.size(), kMaxConfigFile);
  EXPECT_TRUE(parsePPP(nearlyFull, "pptp"));
}

TEST(PPPParse, OtherTransportsAreNotPPP) {
  for (const char* transport : {"openvpn", "amneziawg", ""}) {
    auto p = parsePPP(kPPTPLines, transport);
    ASSERT_FALSE(p) << transport;
    EXPECT_EQ(p.error().text(), "VPN_METHOD_NOT_ALLOWED");
  }
}

// Profiles as a gateway's PPP server issues them for its clients.
const std::string kIssuedPPTP =
    "protocol=pptp\nendpoint=vpn.example.test:1723\nusername=laptop\n"
    "password=Zm3gAeFgJfS1gXR7eKH7tPTtniyvB9CoiIt4\nassigned_address=10.8.0.2/32\n";
// Has the same keys in the same order as PPPServerFiles::issue writes them, so a change to that
// profile has to be followed here. The IPsec key ends in "=", which again needs the split at the
// first equals sign.
const std::string kIssuedL2TP =
    "protocol=l2tp\nendpoint=203.0.113.5:1701\nusername=phone\npassword="
    "cGJxa2arbwSqRJRvs19gZBNwz9H0r3Jd\n"
    "assigned_address=10.9.0.3/"
    "32\nipsec_psk=q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\nipsec_ikev1=true\n";

// "protocol", "assigned_address" and "ipsec_ikev1" are checked and then dropped, while "ipsec_psk"
// becomes "preshared_key"; the rendered result has the same keys as a text typed by hand.
TEST(PPPParse, ReadsIssuedClientProfiles) {
  auto pptp = parsePPP(kIssuedPPTP, "pptp");
  ASSERT_TRUE(pptp) << pptp.error().text();
  EXPECT_EQ(pptp->config,
            "{\n  \"dns\": [],\n  \"endpoint\": \"vpn.example.test:1723\",\n"
            "  \"password\": \"Zm3gAeFgJfS1gXR7eKH7tPTtniyvB9CoiIt4\",\n  \"routes\": [],\n"
            "  \"username\": \"laptop\"\n}\n");

  auto l2tp = parsePPP(kIssuedL2TP, "l2tp");
  ASSERT_TRUE(l2tp) << l2tp.error().text();
  EXPECT_EQ(
      l2tp->config,
      "{\n  \"dns\": [],\n  \"endpoint\": \"203.0.113.5:1701\",\n"
      "  \"password\": \"cGJxa2arbwSqRJRvs19gZBNwz9H0r3Jd\",\n"
      "  \"preshared_key\": \"q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\",\n  \"routes\": [],\n"
      "  \"username\": \"phone\"\n}\n");
  // The key came in under another name, so this checks that the masking covers it after the
  // renaming.
  EXPECT_EQ(l2tp->masked.find("q83vEj"), std::string::npos);
  EXPECT_TRUE(l2tp->addresses.empty());

  // The same profile keys in the JSON form, the IKEv1 flag as a boolean and
  // an equal preshared key beside the IPsec one.
  auto json = parsePPP(
      R"({"protocol":"l2tp","endpoint":"203.0.113.5:1701","username":"phone",)"
      R"("password":"cGFzc3dvcmRwYXNzd29yZHBhc3N3b3Jk","assigned_address":"10.9.0.3",)"
      R"("ipsec_psk":"q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=",)"
      R"("preshared_key":" q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA= ","ipsec_ikev1":true})",
      "l2tp");
  ASSERT_TRUE(json) << json.error().text();
  // The address in this JSON has no prefix length and its preshared key has spaces around it. Both
  // are accepted, and the key is trimmed before it is compared with the IPsec one.
  EXPECT_EQ(json->config, l2tp->config);
}

TEST(PPPParse, RefusesProfilesThatDoNotFit) {
  struct Case {
    const char* why;
    const char* transport;
    std::string text;
  };
  auto l2tp = [](std::string from, std::string to) {
    return base::replaceAll(kIssuedL2TP, from, to);
  };
  // Profiles that would fit the other transport but for their protocol.
  const std::string pptpAsL2TP =
      base::replaceAll(kIssuedPPTP, ":1723", ":1701") + "preshared_key=k\n";
  // An L2TP profile made fit for PPTP in everything but its protocol: the port becomes 1723 and
  // both IPsec lines go, since either would be refused on its own.
  const std::string l2tpAsPPTP =
      base::replaceAll(base::replaceAll(l2tp(":1701", ":1723"), "ipsec_ikev1=true\n", ""),
                       "ipsec_psk=q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\n", "");
  // Controls: with the protocol line put right, both texts parse. Without them the first two cases
  // could be refused for some other defect and prove nothing about the protocol.
  ASSERT_TRUE(parsePPP(base::replaceAll(pptpAsL2TP, "protocol=pptp", "protocol=l2tp"), "l2tp"));
  ASSERT_TRUE(parsePPP(base::replaceAll(l2tpAsPPTP, "protocol=l2tp", "protocol=pptp"), "pptp"));
  // The profile keys are checked even though they are not stored: "ipsec_ikev1" has to be true and
  // belongs to L2TP, the assigned address has to be IPv4 with a length, if given, of at most 32,
  // and "protocol" is matched in lower case.
  const Case cases[] = {
      {"a PPTP profile given as L2TP", "l2tp", pptpAsL2TP},
      {"an L2TP profile given as PPTP", "pptp", l2tpAsPPTP},
      {"protocol in capitals", "l2tp", l2tp("protocol=l2tp", "protocol=L2TP")},
      {"IKEv1 switched off", "l2tp", l2tp("ipsec_ikev1=true", "ipsec_ikev1=false")},
      {"IKEv1 for PPTP", "pptp", kIssuedPPTP + "ipsec_ikev1=true\n"},
      {"an IPsec key for PPTP", "pptp", kIssuedPPTP + "ipsec_psk=abc\n"},
      {"IPsec key and preshared key differ", "l2tp", kIssuedL2TP + "preshared_key=other\n"},
      {"blank IPsec key", "l2tp",
       l2tp("ipsec_psk=q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=", "ipsec_psk=")},
      {"IPv6 assigned address", "l2tp", l2tp("10.9.0.3/32", "fd00::3/128")},
      {"assigned address that is no address", "l2tp", l2tp("10.9.0.3/32", "10.9.0.300/32")},
      {"assigned address with a bad prefix", "l2tp", l2tp("10.9.0.3/32", "10.9.0.3/33")},
  };
  for (const auto& c : cases) expectInvalid(parsePPP(c.text, c.transport), c.why);
}

TEST(PPPResolveInputs, PlaceholdersForWhatIsMissing) {
  struct Case {
    const char* why;
    const char* transport;
    std::string text;
    Strings required;
  };
  // Missing, blank and null values count alike, and so does the placeholder itself; otherwise a
  // preview pasted back would pass "__VELMOR_PENDING__" off as a real password. Null is accepted
  // at this stage, whereas parsePPP refuses a null user name. The order of the required names is
  // fixed: user name, password, preshared key.
  const Case cases[] = {
      {"no password", "pptp", "endpoint = h:1723\nusername = u\n", {"password"}},
      {"blank user name",
       "pptp",
       R"({"endpoint":"h:1723","username":" ","password":"p"})",
       {"username"}},
      {"null password",
       "pptp",
       R"({"endpoint":"h:1723","username":"u","password":null})",
       {"password"}},
      {"l2tp without preshared key",
       "l2tp",
       "endpoint = h:1701\nusername = u\npassword = p\n",
       {"preshared_key"}},
      {"nothing at all", "l2tp", "endpoint = h:1701\n", {"username", "password", "preshared_key"}},
      {"pptp needs no preshared key", "pptp", kPPTPLines, {}},
      {"the placeholder pasted back is still missing", "pptp",
       "endpoint = h:1723\nusername = u\npassword = __VELMOR_PENDING__\n", {"password"}},
      {"the IPsec key of a profile counts", "l2tp", kIssuedL2TP, {}},
  };
  for (const auto& c : cases) {
    auto r = resolvePPPInputs(c.text, c.transport, Manual{});
    ASSERT_TRUE(r) << c.why << ": " << r.error().text();
    EXPECT_EQ(r->requiredInputs, c.required) << c.why;
    // The merged text still parses, each missing value standing as the
    // placeholder, and the profile keys are gone.
    auto p = parsePPP(r->text, c.transport);
    ASSERT_TRUE(p) << c.why << ": " << r->text;
    // The pattern has a space after the colon because it is searched in the stored form from
    // parsePPP; r->text is compact and has none.
    for (const auto& key : c.required) {
      EXPECT_NE(p->config.find("\"" + key + "\": \"__VELMOR_PENDING__\""), std::string::npos)
          << p->config;
    }
    EXPECT_EQ(r->text.find("protocol"), std::string::npos) << r->text;
    EXPECT_EQ(r->text.find("ipsec_"), std::string::npos) << r->text;
  }
}

TEST(PPPResolveInputs, ManualCredentialsWin) {
  // Endpoint, routes and DNS differ from those in kL2TPLines, so merging one of them by mistake
  // would show in the expected text. The user name loses its padding, while the password and the
  // key keep theirs, since spaces can be part of a secret.
  Manual manual{.endpoint = "other.example.test:1701",
                .username = "  carol ",
                .password = " pass word ",
                .presharedKey = " new-psk ",
                .routes = {"10.99.0.0/16"},
                .dns = {"9.9.9.9"}};
  auto r = resolvePPPInputs(kL2TPLines, "l2tp", manual);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->requiredInputs.empty());
  // Compact, keys sorted; the endpoint, routes and DNS stay the text's.
  EXPECT_EQ(
      r->text,
      R"({"dns":"10.20.0.53,10.20.0.54","endpoint":"vpn.example.test:1701","password":" pass word ",)"
      R"("preshared_key":" new-psk ","routes":"10.20.0.0/16 192.168.5.0/24","username":"carol"})");

  // Blank manual values leave the text's values alone; a manual preshared
  // key means nothing to PPTP.
  auto kept = resolvePPPInputs(kPPTPLines, "pptp", credentials("  ", "", "k"));
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_TRUE(kept->requiredInputs.empty());
  EXPECT_EQ(kept->text,
            R"({"endpoint":"198.51.100.7:1723","password":"hunter2","username":"bob"})");
}

TEST(PPPResolveInputs, RefusesWhatDoesNotDecode) {
  struct Case {
    const char* why;
    const char* transport;
    std::string text;
    const char* code;
  };
  // "username = a\0b\n" is 12 characters, a NUL and two more, hence the length 15. In the UTF-8
  // case \xc3 opens a two-byte sequence and \x28 cannot continue it. A profile for the other
  // transport fails already here, before parsePPP sees it.
  const Case cases[] = {
      {"empty", "pptp", "", "VPN_CONFIG_INVALID"},
      {"NUL", "pptp", std::string("username = a\0b\n", 15), "VPN_CONFIG_INVALID"},
      {"invalid UTF-8", "pptp", "username = \xc3\x28\n", "VPN_CONFIG_INVALID"},
      {"too long", "pptp", "# " + std::string(kMaxConfigFile, 'x'), "VPN_CONFIG_INVALID"},
      {"line without =", "pptp", "endpoint h:1723\n", "VPN_CONFIG_INVALID"},
      {"broken JSON", "pptp", "{\"username\": }", "VPN_CONFIG_INVALID"},
      {"profile of the other transport", "l2tp", kIssuedPPTP, "VPN_CONFIG_INVALID"},
      {"not a PPP transport", "openvpn", kPPTPLines, "VPN_METHOD_NOT_ALLOWED"},
  };
  for (const auto& c : cases) {
    auto r = resolvePPPInputs(c.text, c.transport, credentials("", "p", ""));
    ASSERT_FALSE(r) << c.why << ": " << r->text;
    EXPECT_EQ(r.error().text(), c.code) << c.why;
  }
}

TEST(PPPManualConfig, BuildsCompactSortedJson) {
  // Padding on all four strings shows which are trimmed: endpoint and user name are, the two
  // secrets are not.
  Manual manual{.endpoint = " vpn.example.test:1701 ",
                .username = " dave ",
                .password = " pw ",
                .presharedKey = " psk ",
                .routes = {"10.1.0.0/16", "10.2.0.0/16"},
                .dns = {"10.1.0.53"}};
  auto l2tp = manualConfig("l2tp", manual);
  ASSERT_TRUE(l2tp) << l2tp.error().text();
  EXPECT_EQ(*l2tp,
            R"({"dns":["10.1.0.53"],"endpoint":"vpn.example.test:1701","password":" pw ",)"
            R"("preshared_key":" psk ","routes":["10.1.0.0/16","10.2.0.0/16"],"username":"dave"})");

  Manual bare = credentials("u", "p", "");
  bare.endpoint = "h:1723";
  auto pptp = manualConfig("pptp", bare);
  ASSERT_TRUE(pptp) << pptp.error().text();
  EXPECT_EQ(*pptp, R"({"dns":[],"endpoint":"h:1723","password":"p","routes":[],"username":"u"})");

  // The manual path end to end: what the form builds parses.
  auto parsed = parsePPP(*l2tp, "l2tp");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->allowedIPs, manual.routes);

  auto other = manualConfig("openvpn", manual);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "VPN_METHOD_NOT_ALLOWED");
}

TEST(PPPRestoreMaskedSecrets, PutsStoredSecretsBack) {
  auto stored = parsePPP(kL2TPJson, "l2tp");
  ASSERT_TRUE(stored) << stored.error().text();
  // The simplest edit: masked comes back unchanged, so the result must equal the stored text,
  // layout included.
  auto restored = restorePPPMaskedSecrets(stored->masked, stored->config, "l2tp");
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(*restored, stored->config);

  // A secret typed anew wins; the other mask is still restored.
  std::string edited =
      base::replaceAll(stored->masked, "\"password\": \"********\"", "\"password\": \"fresh\"");
  auto fresh = restorePPPMaskedSecrets(edited, stored->config, "l2tp");
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(*fresh, base::replaceAll(stored->config, "\"s3cret\"", "\"fresh\""));

  // PPTP has no preshared key to restore: the mask stays for the parser to
  // see.
  auto pptpStored = parsePPP(kPPTPLines, "pptp");
  ASSERT_TRUE(pptpStored);
  auto pptp = restorePPPMaskedSecrets(R"({"password":"********","preshared_key":"********"})",
                                      pptpStored->config, "pptp");
  ASSERT_TRUE(pptp) << pptp.error().text();
  // The output has just the two keys of the edited text: a missing endpoint is neither filled in
  // from the stored text nor refused, since this function restores masks and leaves checking to
  // parsePPP.
  EXPECT_EQ(*pptp, "{\n  \"password\": \"hunter2\",\n  \"preshared_key\": \"********\"\n}\n");
}

TEST(PPPRestoreMaskedSecrets, Refusals) {
  struct Case {
    const char* why;
    std::string edited, stored;
  };
  const std::string masked = R"({"password":"********","preshared_key":"k"})";
  // A mask must not be stored as if it were the secret, so one without a usable stored string
  // behind it is an error. Unlike parsePPP, this function takes JSON alone: the line form and the
  // empty text are refused.
  const Case cases[] = {
      {"no stored password", masked, R"({"username":"u"})"},
      {"blank stored password", masked, R"({"password":"  "})"},
      {"stored password not a string", masked, R"({"password":7})"},
      {"no stored preshared key", R"({"password":"p","preshared_key":"********"})",
       R"({"password":"p"})"},
      {"edited text in line form", "password = ********\n", R"({"password":"p"})"},
      {"stored text no object", masked, "[]"},
      {"edited text empty", "", R"({"password":"p"})"},
  };
  for (const auto& c : cases) {
    auto r = restorePPPMaskedSecrets(c.edited, c.stored, "l2tp");
    ASSERT_FALSE(r) << c.why << ": " << *r;
    EXPECT_EQ(r.error().text(), "VPN_CONFIG_INVALID") << c.why;
  }
}

}  // namespace
}  // namespace velmor::vpn
