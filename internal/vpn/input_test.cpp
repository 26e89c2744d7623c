/*
 * Exercises ParseInput, which turns one submitted tunnel form into a preview for display and a
 * configuration for storage, and the JSON decoding of that form. The ParseInput cases build their
 * form with textInput and change single fields from there. Refusals are checked by their exact
 * error text, so a renamed code fails here.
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

Input textInput(std::string name, std::string transport, std::string method, std::string text) {
  Input in;
  in.name = std::move(name);
  in.transport = std::move(transport);
  in.method = std::move(method);
  in.configText = std::move(text);
  return in;
}

TEST(ParseInput, TextGivesPreviewAndConfig) {
  // The padding and mixed case feed the normalisation: the name must come back trimmed, the
  // transport and method trimmed and in lower case.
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
  // The configuration has to keep the real private key and no mask, while the JSON of the preview
  // must hold neither the private nor the preshared key. The checks guard opposite directions, so
  // masking must not reach the stored text.
  EXPECT_EQ(r->config.find("********"), std::string::npos);
  EXPECT_NE(r->config.find(kPrivate), std::string::npos);
  std::string json = base::json::encode(p);
  EXPECT_EQ(json.find(kPrivate), std::string::npos);
  EXPECT_EQ(json.find(kPreshared), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this also pins the
  // order of the first four fields.
  EXPECT_EQ(json.rfind(R"({"name":"office","transport":"amneziawg","method":"text","masked_config":)", 0), 0u);
  EXPECT_NE(json.find(R"("can_enable":true,"route_all_traffic":true,"authentication_required":false,)"
                      R"("credentials_configured":true})"),
            std::string::npos)
      << json;
}

TEST(ParseInput, LinkForTheAmneziaGenerations) {
  std::string text = awg3();
  // compressBound gives an upper limit for the buffer, and compress then overwrites size with the
  // length used. Without the resize the unused tail would be encoded into the link.
  uLongf size = compressBound(text.size());
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
  z.resize(size);
  Input in = textInput("v3", "amneziawgv3", "vpn_url", "");
  // The link holds the bare zlib stream, with no length prefix, in unpadded URL-safe base64.
  in.vpnURI = "vpn://" + base::base64::encode(z, base::base64::Alphabet::Url, base::base64::Padding::Without);
  auto r = ParseInput(in);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->preview.endpoint, "[2001:db8::1]:51820");
  EXPECT_EQ(r->preview.method, "vpn_url");
}

TEST(ParseInput, Refusals) {
  struct Case {
    Input input;
    const char* code;
  };
  Input badLink = textInput("x", "amneziawg", "vpn_url", "");
  badLink.vpnURI = "vpn://AAAA";
  // The second name has 16 characters, one more than a Linux interface name can hold. The last two
  // rows pass the method check and fail on the configuration, because its generation does not fit
  // the transport.
  const Case cases[] = {
      {textInput("", "amneziawg", "text", awg2()), "VPN_INVALID_NAME"},
      {textInput("sixteen-chars-xx", "amneziawg", "text", awg2()), "VPN_INVALID_NAME"},
      {textInput("in side", "amneziawg", "text", awg2()), "VPN_INVALID_NAME"},
      {textInput("x", "wireguard", "vpn_url", wireguard()), "VPN_METHOD_NOT_ALLOWED"},
      {textInput("x", "amneziawg", "manual", awg2()), "VPN_METHOD_NOT_ALLOWED"},
      {textInput("x", "openvpn", "text", "client\n"), "VPN_METHOD_NOT_ALLOWED"},
      {textInput("x", "pptp", "manual", ""), "VPN_METHOD_NOT_ALLOWED"},
      {textInput("x", "l2tp", "text", ""), "VPN_METHOD_NOT_ALLOWED"},
      {textInput("x", "system", "text", ""), "VPN_METHOD_NOT_ALLOWED"},
      {textInput("x", "amneziawg", "current", awg2()), "VPN_METHOD_NOT_ALLOWED"},
      {badLink, "VPN_URI_INVALID"},
      {textInput("x", "wireguard", "text", awg2()), "VPN_CONFIG_INVALID"},
      {textInput("x", "amneziawgv3", "text", awg2()), "VPN_CONFIG_INVALID"},
  };
  for (const auto& c : cases) {
    auto r = ParseInput(c.input);
    // An accepted row ends the test here, as there would be no error to read below.
    ASSERT_FALSE(r) << c.input.name << "/" << c.input.transport << "/" << c.input.method;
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
  // One unknown field refuses the whole object, so a misspelt field is reported instead of being
  // dropped.
  Input unknown;
  EXPECT_FALSE(base::json::decode(R"({"name":"a","nope":1})", unknown));
}

}  // namespace
}  // namespace velmor::vpn
