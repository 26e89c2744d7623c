/*
 * Feeds inputs to ParseInput directly, with no manager or router, and checks the preview, the
 * stored config and the refusal codes. Because no manager is involved, a complete OpenVPN or PPP
 * input still comes back as not enableable. The last test covers how an Input is decoded from
 * JSON.
 */
#include "internal/vpn/input.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/base/base64.hpp"
#include "internal/base/text.hpp"
#include "internal/testing/vpn_testdata.hpp"

namespace velmor::vpn {
namespace {

using namespace testdata;

// Sets only the four fields that each case needs; links, attachments and manual credentials are
// added by the tests that use them.
Input textInput(std::string name, std::string transport, std::string method, std::string text) {
  Input in;
  in.name = std::move(name);
  in.transport = std::move(transport);
  in.method = std::move(method);
  in.configText = std::move(text);
  return in;
}

TEST(ParseInput, TextGivesPreviewAndConfig) {
  // Stray blanks and mixed case are put in on purpose: the preview must show "office", "amneziawg"
  // and "text".
  Input in = textInput(" office ", " AmneziaWG ", "  TEXT ", awg2());
  in.routeAllTraffic = true;
  auto r = ParseInput(in);
  ASSERT_TRUE(r) << r.error().text();
  const Preview& p = r->preview;
  EXPECT_EQ(p.name, "office");
  EXPECT_EQ(p.transport, "amneziawg");
  EXPECT_EQ(p.method, "text");
  EXPECT_EQ(p.endpoint, "vpn.example.test:443");
  EXPECT_EQ(p.addresses, std::vector<std::string>{"10.8.0.2/32"});
  EXPECT_TRUE(p.canEnable);
  EXPECT_TRUE(p.credentialsConfigured);
  EXPECT_FALSE(p.authenticationRequired);
  EXPECT_TRUE(p.routeAllTraffic);
  // The config is what will be run, so it must hold the real keys; the masking belongs to the
  // preview alone.
  EXPECT_EQ(r->config.find("********"), std::string::npos);
  EXPECT_NE(r->config.find(kPrivate), std::string::npos);
  std::string json = base::json::encode(p);
  EXPECT_EQ(json.find(kPrivate), std::string::npos);
  EXPECT_EQ(json.find(kPreshared), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this fixes the order of
  // the first fields in the JSON.
  EXPECT_EQ(json.rfind(R"({"name":"office","transport":"amneziawg","method":"text","masked_config":)", 0), 0u);
  // The closing brace is part of the match, which makes credentials_configured the last field.
  EXPECT_NE(json.find(R"("can_enable":true,"route_all_traffic":true,"authentication_required":false,)"
                      R"("credentials_configured":true})"),
            std::string::npos)
      << json;
}

TEST(ParseInput, LinkForTheAmneziaGenerations) {
  std::string text = awg3();
  // compressBound gives an upper limit for the buffer. compress then overwrites size with the
  // length it really used, and the string is cut to that, so no unused bytes end up in the link.
  uLongf size = compressBound(text.size());
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
  z.resize(size);
  Input in = textInput("v3", "amneziawgv3", "vpn_url", "");
  in.vpnURI = "vpn://" + base::base64::encode(z, base::base64::Alphabet::Url, base::base64::Padding::Without);
  auto r = ParseInput(in);
  ASSERT_TRUE(r) << r.error().text();
  // An IPv6 host keeps its brackets, otherwise the port could not be told from the address.
  EXPECT_EQ(r->preview.endpoint, "[2001:db8::1]:51820");
  EXPECT_EQ(r->preview.method, "vpn_url");
}

TEST(ParseInput, OpenVPNAndPPPSayWhatIsMissing) {
  struct Case {
    std::string what;
    Input input;
    std::vector<std::string> required;
    bool auth, configured;
    std::string blocker, endpoint;
  };
  // This text needs three things from outside: the file ca.crt, a username and a password.
  const std::string ovpn = "client\ndev tun\nremote vpn.example.net 443\nauth-user-pass\nca ca.crt\n";
  Input withCredentials = textInput("o", "openvpn", "text", ovpn);
  withCredentials.manual.username = " me ";
  // The blanks around the password must not make it count as missing.
  withCredentials.manual.password = " pw ";
  // The text says ca.crt while the attachment is keys/ca.crt, so the two are matched by the file's
  // base name.
  withCredentials.attachments = {{"keys/ca.crt", "CA"}};
  Input manual = textInput("p", "pptp", "manual", "");
  manual.manual = {.endpoint = " 198.51.100.10:1723 ",
                   .username = "me",
                   .password = "pw",
                   .presharedKey = "",
                   .routes = {"10.40.0.0/16"},
                   .dns = {"10.40.0.1"}};
  // The key and value form of a PPP uplink, with the password left out so that it is the one thing
  // reported.
  Input l2tpPending = textInput("l", "l2tp", "text", "endpoint = 198.51.100.20:1701\nusername = me\npreshared_key = k\n");
  const Case cases[] = {
      {"openvpn without anything", textInput("o", "openvpn", "text", ovpn),
       {"file:ca.crt", "username", "password"}, true, false, "VPN_REQUIRED_INPUT_MISSING", "vpn.example.net:443"},
      {"openvpn complete", withCredentials, {}, true, true, "VPN_ADAPTER_UNAVAILABLE", "vpn.example.net:443"},
      {"pptp manual", manual, {}, true, true, "VPN_ADAPTER_UNAVAILABLE", "198.51.100.10:1723"},
      {"l2tp without password", l2tpPending, {"password"}, true, false, "VPN_REQUIRED_INPUT_MISSING",
       "198.51.100.20:1701"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ParseInput(c.input);
    ASSERT_TRUE(r) << r.error().text();
    const Preview& p = r->preview;
    EXPECT_EQ(p.requiredInputs, c.required);
    EXPECT_EQ(p.authenticationRequired, c.auth);
    EXPECT_EQ(p.credentialsConfigured, c.configured);
    // False even for the complete inputs: for these transports ParseInput leaves the decision to
    // the manager.
    EXPECT_FALSE(p.canEnable);
    EXPECT_EQ(p.enableBlocker, c.blocker);
    EXPECT_EQ(p.endpoint, c.endpoint);
    // These transports get their address when the tunnel is dialled, so there is none to show
    // beforehand.
    EXPECT_TRUE(p.addresses.empty());
  }
  auto complete = ParseInput(withCredentials);
  ASSERT_TRUE(complete);
  // The attached file is written into the config as an inline block, so the stored text no longer
  // depends on a separate file.
  EXPECT_NE(complete->config.find("<ca>\nCA\n</ca>"), std::string::npos) << complete->config;
  auto pptp = ParseInput(manual);
  ASSERT_TRUE(pptp);
  EXPECT_EQ(pptp->preview.allowedIPs, std::vector<std::string>{"10.40.0.0/16"});
  EXPECT_EQ(pptp->preview.dns, std::vector<std::string>{"10.40.0.1"});
  // The value is searched for with its quotes, as it would stand in the PPP config if it were not
  // masked.
  EXPECT_EQ(pptp->preview.maskedConfig.find("\"pw\""), std::string::npos);
  auto pending = ParseInput(l2tpPending);
  ASSERT_TRUE(pending);
  // A missing password leaves a marker in the config, so the text can still be parsed and
  // previewed while incomplete.
  EXPECT_NE(pending->config.find("__VELMOR_PENDING__"), std::string::npos);
}

TEST(ParseInput, Refusals) {
  struct Case {
    Input input;
    const char* code;
  };
  Input badLink = textInput("x", "amneziawg", "vpn_url", "");
  // The scheme is right, so it is the payload that gets refused.
  badLink.vpnURI = "vpn://AAAA";
  // The name of sixteen characters is one longer than a Linux interface name may be. The last two
  // rows give a text of one generation to a transport that expects another, which is refused
  // rather than adapted.
  const Case cases[] = {
      {textInput("", "amneziawg", "text", awg2()), "VPN_INVALID_NAME"},
      {textInput("sixteen-chars-xx", "amneziawg", "text", awg2()), "VPN_INVALID_NAME"},
      {textInput("in side", "amneziawg", "text", awg2()), "VPN_INVALID_NAME"},
      {textInput("x", "wireguard", "vpn_url", wireguard()), "VPN_METHOD_NOT_ALLOWED"},
      {textInput("x", "amneziawg", "manual", awg2()), "VPN_METHOD_NOT_ALLOWED"},
      {textInput("x", "openvpn", "vpn_url", "client\n"), "VPN_METHOD_NOT_ALLOWED"},
      {textInput("x", "openvpn", "manual", "client\n"), "VPN_METHOD_NOT_ALLOWED"},
      {textInput("x", "pptp", "vpn_url", ""), "VPN_METHOD_NOT_ALLOWED"},
      {textInput("x", "openvpn", "text", "client\n"), "VPN_CONFIG_INVALID"},
      {textInput("x", "openvpn", "text", "client\ndev tun\nremote a\nup /bin/sh\n"), "VPN_CONFIG_UNSAFE"},
      {textInput("x", "l2tp", "text", ""), "VPN_CONFIG_INVALID"},
      {textInput("x", "pptp", "manual", ""), "VPN_CONFIG_INVALID"},
      {textInput("x", "system", "text", ""), "VPN_METHOD_NOT_ALLOWED"},
      {textInput("x", "amneziawg", "current", awg2()), "VPN_METHOD_NOT_ALLOWED"},
      {badLink, "VPN_URI_INVALID"},
      {textInput("x", "wireguard", "text", awg2()), "VPN_CONFIG_INVALID"},
      {textInput("x", "amneziawgv3", "text", awg2()), "VPN_CONFIG_INVALID"},
  };
  for (const auto& c : cases) {
    auto r = ParseInput(c.input);
    ASSERT_FALSE(r) << c.input.name << "/" << c.input.transport << "/" << c.input.method;
    // The whole error text is compared, so these refusals carry the bare code with no detail
    // added.
    EXPECT_EQ(r.error().text(), c.code) << c.input.name << "/" << c.input.transport;
  }
}

TEST(Input, DecodesFromTheApiShape) {
  Input in;
  ASSERT_TRUE(base::json::decode(
      R"({"name":"a","transport":"amneziawg","method":"text","config_text":"x",)"
      R"("manual":{"endpoint":"","username":"u","password":"p"},"route_all_traffic":true})",
      in));
  EXPECT_EQ(in.manual.username, "u");
  EXPECT_TRUE(in.routeAllTraffic);
  Input unknown;
  // An unknown field fails the decoding instead of being ignored, so a misspelt setting is
  // reported to the caller.
  EXPECT_FALSE(base::json::decode(R"({"name":"a","nope":1})", unknown));
}

}  // namespace
}  // namespace velmor::vpn
