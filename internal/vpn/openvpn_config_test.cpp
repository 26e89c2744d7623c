#include "internal/vpn/openvpn_config.hpp"

#include <gtest/gtest.h>

#include "internal/base/text.hpp"

namespace velmor::vpn {
namespace {

const std::string kCa = "-----BEGIN CERTIFICATE-----\nMIIBCA==\n-----END CERTIFICATE-----";
const std::string kKey = "-----BEGIN PRIVATE KEY-----\nMIIKEY==\n-----END PRIVATE KEY-----";
const std::string kStatic =
    "-----BEGIN OpenVPN Static key V1-----\n0123abcd\n-----END OpenVPN Static key V1-----";

std::string client(const std::string& extra = "") {
  return "client\ndev tun\nproto udp\nremote vpn.example.net 443\nremote second.example.net "
         "1195\n" +
         extra;
}

std::string inlineClient() {
  return client("<ca>\n" + kCa + "\n</ca>\n<key>\n" + kKey + "\n</key>\n<tls-crypt>\n" + kStatic +
                "\n</tls-crypt>\n");
}

std::string errorOf(const base::Result<ParsedConfig>& r) { return r ? "ok" : r.error().text(); }

TEST(ParseOpenVPN, ReadsTheFirstRemoteAndWhatTheFileAsks) {
  struct Case {
    std::string text, endpoint;
    bool auth;
  };
  const Case cases[] = {
      {client(), "vpn.example.net:443", false},
      {"client\n--dev tun\nremote 2001:db8::1\n", "[2001:db8::1]:1194", false},
      {"client\ndev-type tun\nremote [2001:db8::1] 1194 udp\n", "[2001:db8::1]:1194", false},
      {"  # comment\n;remote a.example 1\n\r\nclient\r\ndev tun\r\nremote b.example "
       "0443\r\nauth-user-pass\r\n",
       "b.example:0443", true},
      // A remote without a host is no remote: the next one counts.
      {"client\ndev tun\nremote\nremote 203.0.113.5\n", "203.0.113.5:1194", false},
  };
  for (const auto& c : cases) {
    auto p = parseOpenVPN(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().text();
    EXPECT_EQ(p->endpoint, c.endpoint) << c.text;
    EXPECT_EQ(p->authRequired, c.auth) << c.text;
    EXPECT_TRUE(p->addresses.empty());
    EXPECT_TRUE(p->allowedIPs.empty());
    EXPECT_TRUE(p->dns.empty());
    EXPECT_EQ(p->config, std::string(base::trimSpace(c.text)) + "\n");
  }
}

TEST(ParseOpenVPN, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {client("up /bin/sh\n"), "VPN_CONFIG_UNSAFE"},
      {client("--up /bin/sh\n"), "VPN_CONFIG_UNSAFE"},
      {client("UP /bin/sh\n"), "VPN_CONFIG_UNSAFE"},
      {client("  Script-Security 2\n"), "VPN_CONFIG_UNSAFE"},
      {client("--plugin x.so\n"), "VPN_CONFIG_UNSAFE"},
      {client("management 127.0.0.1 7505\n"), "VPN_CONFIG_UNSAFE"},
      {client("tls-verify /bin/true\nremote x 0\n"), "VPN_CONFIG_UNSAFE"},
      {client("# up /bin/sh\n; down /bin/sh\n"), "ok"},
      {client("upx\n"), "ok"},
      {"dev tun\nremote a.example\n", "VPN_CONFIG_INVALID"},
      {"client\nremote a.example\n", "VPN_CONFIG_INVALID"},
      {"client\ndev tun\n", "VPN_CONFIG_INVALID"},
      {"client\ndev tun\nremote a.example 0\n", "VPN_CONFIG_INVALID"},
      {"client\ndev tun\nremote a.example 65536\n", "VPN_CONFIG_INVALID"},
      {"client\ndev tun\nremote a.example https\n", "VPN_CONFIG_INVALID"},
      {client("<key>\n" + kKey + "\n"), "VPN_CONFIG_INVALID"},
      {"", "VPN_CONFIG_INVALID"},
      {client(std::string("setenv X \0", 10)), "VPN_CONFIG_INVALID"},
      {client("setenv X \xff\n"), "VPN_CONFIG_INVALID"},
      {client("# " + std::string(262144, 'x')), "VPN_CONFIG_INVALID"},
      // Quotes and backslashes are openvpn's parser's: the word is still "up".
      {client("\"up\" /bin/sh\n"), "VPN_CONFIG_UNSAFE"},
      {client("u\\p /bin/sh\n"), "VPN_CONFIG_UNSAFE"},
      {client("'script-security' 2\n"), "VPN_CONFIG_UNSAFE"},
      {client("config /etc/openvpn/other.conf\n"), "VPN_CONFIG_UNSAFE"},
      {client("iproute /usr/local/bin/x\n"), "VPN_CONFIG_UNSAFE"},
      // Blocks openvpn would read otherwise than the checks do.
      {client("<ca>\n" + kCa + "\n</ca>#\nredirect-gateway def1\n"), "VPN_CONFIG_INVALID"},
      {client("<ca>\n" + kCa + "\n"), "VPN_CONFIG_INVALID"},
      {client("< ca>\n" + kCa + "\n</ca>\n"), "VPN_CONFIG_INVALID"},
      {client("</ca>\n"), "VPN_CONFIG_INVALID"},
      {client("<ca>" + kCa + "</ca>\n"), "VPN_CONFIG_INVALID"},
  };
  for (const auto& [text, code] : cases)
    EXPECT_EQ(errorOf(parseOpenVPN(text)), code) << text.substr(0, 200);
}

TEST(OpenVPNSecrets, MaskedWithEveryTagInAnyCaseAndPutBack) {
  std::string text =
      client("<CA>\n" + kCa + "\n</CA>\n<Key>\n" + kKey + "\n</KEY>\n<tls-auth>\n" + kStatic +
             "\n</tls-auth>\nkey-direction 1\n<secret>\n" + kStatic + "\n</secret>\n<auth-user-pass>\nme\npw\n</auth-user-pass>\n");
  auto p = parseOpenVPN(text);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->masked,
            client("<CA>\n" + kCa +
                   "\n</CA>\n<Key>\n********\n</KEY>\n<tls-auth>\n********\n</tls-auth>\n"
                   "key-direction 1\n<secret>\n********\n</secret>\n<auth-user-pass>\n********\n</auth-user-pass>\n"));
  EXPECT_EQ(p->masked.find("\npw\n"), std::string::npos);
  EXPECT_EQ(p->masked.find("MIIKEY"), std::string::npos);

  auto restored = restoreOpenVPNMaskedSecrets(p->masked, p->config);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(*restored, p->config);

  // An edit keeps what was changed, and a secret pasted anew is not replaced.
  std::string edited = base::replaceAll(p->masked, "proto udp", "proto tcp");
  edited = base::replaceAll(edited, "<tls-auth>\n********\n", "<tls-auth>\nNEW\n");
  auto kept = restoreOpenVPNMaskedSecrets(edited, p->config);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_NE(kept->find("proto tcp"), std::string::npos);
  EXPECT_NE(kept->find("<tls-auth>\nNEW\n</tls-auth>"), std::string::npos);
  EXPECT_NE(kept->find(kKey), std::string::npos);
}

TEST(OpenVPNSecrets, MasksWithoutTheirSecretAndUnclosedBlocksAreRefused) {
  std::string stored = inlineClient();
  auto twoKeys = base::replaceAll(stored, "</key>\n", "</key>\n<key>\n********\n</key>\n");
  EXPECT_FALSE(restoreOpenVPNMaskedSecrets(twoKeys, stored));
  EXPECT_FALSE(restoreOpenVPNMaskedSecrets(client("<secret>\n********\n</secret>\n"), stored));
  EXPECT_FALSE(restoreOpenVPNMaskedSecrets(client("<key>\n********\n"), stored));
  EXPECT_FALSE(maskOpenVPNSecrets("<tls-crypt-v2>\nabc\n</tls-crypt>\n"));
  // Only the block that comes first needs its closing tag.
  EXPECT_EQ(maskOpenVPNSecrets("<key>\nabc <secret> x\n</key>\n").value(), "<key>\n********\n</key>\n");

  auto contents = inlineBlockContents("<KEY>\na\n</key>\nx\n<key>\nb\nc\n</Key>\n", "key");
  ASSERT_TRUE(contents);
  EXPECT_EQ(*contents, (std::vector<std::string>{"a", "b\nc"}));

  // What looks like a tag inside a block is its content, for masking and
  // for putting the secret back alike (found by fuzzing).
  std::string nested = client("<tls-crypt>\n" + kStatic + "\n<key>crypt>\n</tls-cryey>\n</tls-crypt>\n");
  auto p = parseOpenVPN(nested);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->masked, client("<tls-crypt>\n********\n</tls-crypt>\n"));
  auto back = restoreOpenVPNMaskedSecrets(p->masked, p->config);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, p->config);
}

TEST(ResolveOpenVPNFiles, InlinesAttachmentsByNameThenBaseName) {
  std::string text =
      "client\r\ndev tun\r\nremote vpn.example.net\r\nca ca.crt\r\ncert \"/etc/openvpn/me.crt\"\r\n"
      "--key 'me.key'\r\ntls-auth ta.key 1\r\nsecret [inline]\r\n<connection>\r\nca "
      "ca.crt\r\n</connection>\r\n"
      "tls-crypt missing.key\r\ntls-crypt-v2 missing.key\r\n";
  std::map<std::string, std::string> attachments{{"keys/ca.crt", "\n" + kCa + "\n"},
                                                 {"me.crt", "CERT"},
                                                 {"me.key", "KEY"},
                                                 {"other/me.key", "WRONG"},
                                                 {"ta.key", kStatic}};
  auto r = resolveOpenVPNFiles(text, attachments);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "client\ndev tun\nremote vpn.example.net\n<ca>\n" + kCa +
                         "\n</ca>\n<cert>\nCERT\n</cert>\n"
                         "<key>\nKEY\n</key>\n<tls-auth>\n" +
                         kStatic +
                         "\n</tls-auth>\nkey-direction 1\nsecret [inline]\n"
                         "<connection>\nca ca.crt\n</connection>\ntls-crypt "
                         "missing.key\ntls-crypt-v2 missing.key\n");
  EXPECT_EQ(r->requiredInputs, (std::vector<std::string>{"file:missing.key"}));
  EXPECT_TRUE(parseOpenVPN(r->text));

  auto none = resolveOpenVPNFiles("client\ndev tun\nremote a\nca ca.crt\n", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->requiredInputs, (std::vector<std::string>{"file:ca.crt"}));
  EXPECT_EQ(none->text, "client\ndev tun\nremote a\nca ca.crt\n");
}

TEST(ResolveOpenVPNFiles, RefusesBadTextsAndAttachments) {
  const std::string text = "client\ndev tun\nremote a\nca ca.crt\n";
  for (const std::string& bad :
       {std::string("A\0B", 3), std::string("\xc3\x28"), std::string(262145, 'A')}) {
    EXPECT_FALSE(resolveOpenVPNFiles(text, {{"ca.crt", bad}}));
    EXPECT_FALSE(resolveOpenVPNFiles(text + bad, {}));
  }
  // An attachment nobody names is never read.
  EXPECT_TRUE(resolveOpenVPNFiles(text, {{"ca.crt", kCa}, {"unused", std::string("\0", 1)}}));
}

TEST(OpenVPNProviderConfig, TheDeviceAndRoutesAreOurs) {
  std::string config =
      "client\ndev tap0\n--dev-type tap\nremote vpn.example.net 443\nroute-metric 5\nroute-nopull\n"
      "redirect-gateway def1\npull-filter ignore \"redirect-gateway\"\npull-filter accept \"route "
      "10.\"\n"
      "auth-user-pass\n<ca>\ndev inside-a-block\n</ca>\n";
  EXPECT_EQ(openVPNProviderConfig("ovpn1", config, "/var/lib/x/tunnels/openvpn--ovpn1.json.auth"),
            "client\nremote vpn.example.net 443\npull-filter ignore \"redirect-gateway\"\n"
            "pull-filter accept \"route 10.\"\n"
            "auth-user-pass /var/lib/x/tunnels/openvpn--ovpn1.json.auth\n<ca>\ndev "
            "inside-a-block\n</ca>\n"
            "dev ovpn1\ndev-type tun\nroute-metric 250\n");
  EXPECT_EQ(openVPNProviderConfig("o", "client\nauth-user-pass\n", ""),
            "client\nauth-user-pass\ndev o\ndev-type tun\nroute-metric 250\npull-filter ignore "
            "\"redirect-gateway\"\n");
}

}  // namespace
}  // namespace velmor::vpn
