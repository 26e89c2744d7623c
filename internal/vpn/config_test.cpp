/*
 * Checks the configuration parser, the value checks and the restoring of masked secrets against
 * the shared sample texts, then reads real files and runs the real wg-quick. Most cases are made
 * by replacing one piece of a valid sample, so the searched text must match the sample exactly.
 * When it does not, the sample stays as it was: a refusal case then fails, but an acceptance case
 * would pass without testing anything. The file tests need a writable /tmp.
 */
#include "internal/vpn/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/command_runner.hpp"
#include "internal/base/text.hpp"
#include "internal/testing/vpn_testdata.hpp"

namespace velmor::vpn {
namespace {

using namespace testdata;

// The sample has CRLF line ends, remarks, Address before PrivateKey and no Table. The expected
// text shows all of it settled: plain newlines, no remarks, the fixed key order and an added
// "Table = off".
TEST(ParseWG, NormalisesWireGuard) {
  auto p = parseWG(wireguard(), 0);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->config, "[Interface]\nPrivateKey = " + kPrivate +
                           "\nAddress = 10.8.0.2/32, fd00::2/128\nDNS = 1.1.1.1, 1.0.0.1\nTable = off\n\n"
                           "[Peer]\nPublicKey = " + kPublic +
                           "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 198.51.100.10:51820\n"
                           "PersistentKeepalive = 25\n");
  // This sample has no PresharedKey, so the private key is the only place where the two texts may
  // differ.
  EXPECT_EQ(p->masked, base::replaceAll(p->config, kPrivate, "********"));
  EXPECT_EQ(p->addresses, (std::vector<std::string>{"10.8.0.2/32", "fd00::2/128"}));
  EXPECT_EQ(p->allowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(p->dns, (std::vector<std::string>{"1.1.1.1", "1.0.0.1"}));
  EXPECT_EQ(p->endpoint, "198.51.100.10:51820");
  EXPECT_FALSE(p->authRequired);
}

TEST(ParseWG, MasksEverySecretOfEachGeneration) {
  auto two = parseWG(awg2(), 2);
  ASSERT_TRUE(two) << two.error().text();
  // The sample says "Table = 51820", so this proves the value is overwritten, and also that the Jc
  // group follows directly after the common keys.
  EXPECT_NE(two->config.find("Table = off\nJc = 4\n"), std::string::npos) << two->config;
  EXPECT_NE(two->config.find("I1 = <b 0x0102>\n"), std::string::npos);
  EXPECT_NE(two->masked.find("PresharedKey = ********\n"), std::string::npos);
  EXPECT_EQ(two->masked.find(kPreshared), std::string::npos);
  EXPECT_EQ(two->masked.find(kPrivate), std::string::npos);

  auto three = parseWG(awg3(), 3);
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_NE(three->masked.find("HeaderProtectionKey = ********\n"), std::string::npos);
  EXPECT_EQ(three->masked.find(kHeaderKey), std::string::npos);
  // DisableCookies is the last interface key, so only the blank line and [Peer] may follow it.
  EXPECT_NE(three->config.find("DisableCookies = off\n\n[Peer]"), std::string::npos) << three->config;
}

// The normalised text is valid input in its own right, so parsing it once more must not alter it,
// in clear or masked.
TEST(ParseWG, NormalisedOutputParsesToItself) {
  for (auto [text, generation] : {std::pair{wireguard(), 0}, {awg2(), 2}, {awg3(), 3}}) {
    auto first = parseWG(text, generation);
    ASSERT_TRUE(first);
    auto second = parseWG(first->config, generation);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->config, first->config);
    EXPECT_EQ(second->masked, first->masked);
  }
}

// Unusual spellings that must stay accepted: any Table value, a keepalive of 0, spaces around a
// section name, tabs in the DNS list and a port with leading zeros.
TEST(ParseWG, Acceptances) {
  struct Case {
    std::string text;
    int generation;
  };
  auto awg3With = [](std::string from, std::string to) { return base::replaceAll(awg3(), from, to); };
  const Case cases[] = {
      {base::replaceAll(awg2(), "Table = 51820", "Table = auto"), 2},
      {awg3With("PersistentKeepalive = 20-25", "PersistentKeepalive = 0"), 3},
      {base::replaceAll(awg2(), "\nEndpoint = vpn.example.test:443", "\nEndpoint = vpn.example.test:443\n"
                                                                     "PersistentKeepalive = 0"), 2},
      {base::replaceAll(wireguard(), "DNS = 1.1.1.1, 1.0.0.1", "DNS = 1.1.1.1 # mine"), 0},
      {base::replaceAll(wireguard(), "[Interface]", "  [ Interface ]  "), 0},
      {base::replaceAll(wireguard(), "DNS = 1.1.1.1, 1.0.0.1", "DNS =\t1.1.1.1,\t1.0.0.1"), 0},
      {base::replaceAll(wireguard(), ":51820", ":00000051820"), 0},
  };
  for (const auto& c : cases) {
    auto p = parseWG(c.text, c.generation);
    EXPECT_TRUE(p) << c.text;
    if (p) {
      // Holds also for the samples that have no Table line, since the parser sets the key itself.
      EXPECT_NE(p->config.find("Table = off\n"), std::string::npos);
    }
  }
  // A # opens a remark only at the start of a line. Here it is part of the value, which the split
  // at spaces turns into three entries.
  auto remark = parseWG(base::replaceAll(wireguard(), "DNS = 1.1.1.1, 1.0.0.1", "DNS = 1.1.1.1 # mine"), 0);
  EXPECT_EQ(remark->dns, (std::vector<std::string>{"1.1.1.1", "#", "mine"}));
}

// Each row breaks one rule, and every defect has to end in the same error code. The text in `why`
// names the row when an assertion fails.
TEST(ParseWG, Refusals) {
  struct Case {
    const char* why;
    std::string text;
    int generation;
  };
  auto wg = [](std::string from, std::string to) { return base::replaceAll(wireguard(), from, to); };
  auto a2 = [](std::string from, std::string to) { return base::replaceAll(awg2(), from, to); };
  auto a3 = [](std::string from, std::string to) { return base::replaceAll(awg3(), from, to); };
  // Cuts the sample into its two sections, without the remark above the first, so that rows can
  // swap, repeat or omit one.
  std::string interfaceBlock = wireguard().substr(wireguard().find("[Interface]"),
                                                  wireguard().find("[Peer]") - wireguard().find("[Interface]"));
  std::string peerBlock = wireguard().substr(wireguard().find("[Peer]"));
  // The NUL row gives its length, 13 characters plus the NUL, because a plain literal would stop
  // at the NUL and the row would test nothing. In the last row the x characters alone fill the
  // 262144 bytes allowed, so the sample in front of them takes it over the limit.
  const Case cases[] = {
      {"empty", "", 0},
      {"peer first", peerBlock + interfaceBlock, 0},
      {"two peers", wireguard() + peerBlock, 0},
      {"lower-case section", wg("[Interface]", "[interface]"), 0},
      {"lower-case key", wg("PrivateKey", "privatekey"), 0},
      {"unknown section", wg("[Peer]", "[Peers]"), 0},
      {"key before a section", "Jc = 1\n" + wireguard(), 0},
      {"line without =", wg("DNS = 1.1.1.1, 1.0.0.1", "DNS"), 0},
      {"empty value", wg("DNS = 1.1.1.1, 1.0.0.1", "DNS ="), 0},
      {"repeated key", wg("DNS = 1.1.1.1, 1.0.0.1", "DNS = 1.1.1.1\nDNS = 1.0.0.1"), 0},
      {"no peer", interfaceBlock, 0},
      {"address without prefix", wg("10.8.0.2/32, fd00::2/128", "10.8.0.2"), 0},
      {"trailing comma", wg("0.0.0.0/0, ::/0", "0.0.0.0/0,"), 0},
      {"no address", wg("Address = 10.8.0.2/32, fd00::2/128\r\n", ""), 0},
      {"no endpoint", wg("Endpoint = 198.51.100.10:51820\r\n", ""), 0},
      {"unbracketed IPv6 endpoint", wg("198.51.100.10:51820", "2001:db8::1:51820"), 0},
      {"port 0", wg(":51820", ":0"), 0},
      {"port 65536", wg(":51820", ":65536"), 0},
      {"short key", wg(kPublic, "CAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICA=="), 0},
      {"unpadded key", wg(kPublic, kPublic.substr(0, 43)), 0},
      {"url-safe key", wg(kPrivate, "-_-_" + kPrivate.substr(4)), 0},
      {"Jc for wireguard", wg("DNS = 1.1.1.1, 1.0.0.1", "Jc = 4"), 0},
      {"v3 key for amneziawg", a2("Jc = 4", "HeaderProtectionKey = " + kHeaderKey), 2},
      {"keepalive range for amneziawg", a2("\nEndpoint = vpn.example.test:443",
                                           "\nEndpoint = vpn.example.test:443\nPersistentKeepalive = 20-25"), 2},
      {"v3 without RandomTrailers", a3("RandomTrailers = on\n", ""), 3},
      {"v3 RandomTrailers On", a3("RandomTrailers = on", "RandomTrailers = On"), 3},
      {"v3 RekeyTimeout 0", a3("RekeyTimeout = 5", "RekeyTimeout = 0"), 3},
      {"v3 keepalive 25-20", a3("20-25", "25-20"), 3},
      {"v3 without header key", a3("HeaderProtectionKey = " + kHeaderKey + "\n", ""), 3},
      {"NUL byte", wg("DNS = 1.1.1.1", std::string("DNS = 1.1.1.1\0", 14)), 0},
      {"a line separator in a value", wg("DNS = 1.1.1.1", "DNS = 1.1.1.1\xe2\x80\xa8PostUp = x"), 0},
      {"a next-line in a value", wg("DNS = 1.1.1.1", "DNS = 1.1.1.1\xc2\x85PostUp = x"), 0},
      {"an escape in a value", wg("DNS = 1.1.1.1", "DNS = 1.1.1.1\x1b[2J"), 0},
      {"invalid UTF-8", wg("# home office", "# \xff"), 0},
      {"too long", wireguard() + "#" + std::string(262144, 'x'), 0},
  };
  for (const auto& c : cases) {
    auto p = parseWG(c.text, c.generation);
    // An ASSERT, because the next line reads the error, which only a refused parse has.
    ASSERT_FALSE(p) << c.why;
    EXPECT_EQ(p.error().text(), "VPN_CONFIG_INVALID") << c.why;
  }
}

// Tests the helpers directly, at their limits, without a whole configuration around them.
TEST(ValueChecks, Uint16RangesCidrsEndpoints) {
  struct Range {
    const char* text;
    bool zeroAllowed;
    bool ok;
  };
  // The second field moves the lower bound: "0" passes when zero is allowed and fails when not,
  // and "000000" is still zero. "1--2" fails because it splits into three pieces, "5-" because its
  // second piece is empty. Equal ends, as in "5-5", make a valid range.
  const Range ranges[] = {{"0", true, true},    {"0", false, false},     {"65535", false, true},
                          {"65536", true, false}, {"20-25", true, true},  {"25-20", true, false},
                          {"5-5", false, true},  {"-5", true, false},     {"5-", true, false},
                          {"1--2", true, false}, {"1-2-3", true, false},  {"+5", true, false},
                          {"", true, false},     {" 5", true, false},
                          // leading zeros, however many, as a number reads
                          {"00025", true, true}, {"000025", true, true}, {"0000000020-0000025", true, true},
                          {"0000065536", true, false}, {"000000", false, false}};
  for (const auto& r : ranges) EXPECT_EQ(validUint16Range(r.text, r.zeroAllowed), r.ok) << r.text;

  EXPECT_EQ(*cidrs(" 10.0.0.0/8 ,fd00::/8"), (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));
  for (const char* bad : {"", "10.0.0.1", "10.0.0.0/8,", "10.0.0.0/33", "host/8"}) {
    auto c = cidrs(bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().text(), "VPN_CONFIG_INVALID");
  }
  // Ports 1 and 65535 are the two ends of the range; leading zeros do not change the number.
  for (const char* ok : {"[2001:db8::1]:51820", "vpn.example.test:443", "198.51.100.7:1", "h:65535", "h:00443",
                         "h:000000443"}) {
    EXPECT_TRUE(validEndpoint(ok)) << ok;
  }
  // An IPv6 host without brackets is refused, as its last group could not be told from a port.
  for (const char* bad : {"2001:db8::1:51820", ":51820", "host", "host:0", "host:65536", "host:+1", "host:x",
                          "host:000000", "host:0000065536"}) {
    EXPECT_FALSE(validEndpoint(bad)) << bad;
  }
}

// The round trip comes first: the masked text together with the stored one must give the stored
// one back, byte for byte.
TEST(RestoreMaskedSecrets, PutsStoredSecretsBack) {
  auto stored = parseWG(awg2(), 2);
  ASSERT_TRUE(stored);
  auto restored = restoreMaskedSecrets("amneziawg", stored->masked, stored->config);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, stored->config);

  // A secret typed anew wins over the stored one.
  std::string edited = base::replaceAll(stored->masked, "PrivateKey = ********", "PrivateKey = " + kHeaderKey);
  auto fresh = restoreWGMaskedSecrets(edited, stored->config);
  ASSERT_TRUE(fresh);
  // Replacing is decided line by line: the typed private key stays while the preshared key, still
  // masked, comes from the stored text.
  EXPECT_NE(fresh->find("PrivateKey = " + kHeaderKey), std::string::npos);
  EXPECT_NE(fresh->find("PresharedKey = " + kPreshared), std::string::npos);

  // Address is not a secret, so there is no stored value to put in and the mask is refused rather
  // than kept.
  auto maskedAddress = restoreWGMaskedSecrets("Address = ********\n", stored->config);
  ASSERT_FALSE(maskedAddress);
  EXPECT_EQ(maskedAddress.error().text(), "VPN_CONFIG_INVALID");
  auto withoutPsk = parseWG(wireguard(), 0);
  ASSERT_TRUE(withoutPsk);
  // PresharedKey can be restored, but this stored configuration has none, which gives the same
  // error.
  auto noStoredPsk = restoreWGMaskedSecrets("PresharedKey = ********\n", withoutPsk->config);
  ASSERT_FALSE(noStoredPsk);
  EXPECT_EQ(noStoredPsk.error().text(), "VPN_CONFIG_INVALID");
  // An unknown transport is turned away by name, before either text is looked at, hence the
  // different code.
  auto other = restoreMaskedSecrets("system", "x", "y");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "VPN_METHOD_NOT_ALLOWED");
  // The other formats go to their own restorers.
  auto openvpn = restoreMaskedSecrets("openvpn", "<key>\n********\n</key>\n", "<key>\nK\n</key>\n");
  ASSERT_TRUE(openvpn) << openvpn.error().text();
  EXPECT_EQ(*openvpn, "<key>\nK\n</key>\n");
  auto ppp = restoreMaskedSecrets("pptp", R"({"password":"********"})", R"({"password":"p"})");
  ASSERT_TRUE(ppp) << ppp.error().text();
  // The expected text has a space after the colon that the input lacks, so the restorer is
  // expected to write the JSON anew and not to patch it in place.
  EXPECT_NE(ppp->find("\"password\": \"p\""), std::string::npos) << *ppp;
}

// Gives each test a new directory of its own and removes it with everything in it afterwards, so
// file names cannot clash between tests.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/velmor-vpn-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::string p = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes. Setting the mode with chmod afterwards keeps the umask from altering it.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string dir_;
};

using PublicConfigTest = TempDir;

// The file breaks several rules of the strict parser: a bad key, an empty piece, a lower-case
// section, a repeated endpoint and a second [Peer]. Reading it must still succeed, with duplicates
// dropped and "first:1" kept as the endpoint.
TEST_F(PublicConfigTest, ReadsPublicFactsWithoutValidating) {
  std::string p = write("up.conf",
                        "[Interface]\nAddress = 10.8.0.2/32, ,10.8.0.2/32\nPrivateKey = not checked\n"
                        "[peer]\nENDPOINT = first:1\nEndpoint = second:2\nAllowedIPs = 0.0.0.0/0\n"
                        "[Peer]\nAllowedIPs = 10.0.0.0/8, 0.0.0.0/0\n");
  auto c = publicConfig(p);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->addresses, (std::vector<std::string>{"10.8.0.2/32"}));
  EXPECT_EQ(c->endpoint, "first:1");
  EXPECT_EQ(c->allowedIPs, (std::vector<std::string>{"0.0.0.0/0", "10.0.0.0/8"}));
  // Mode 0664 lets the group write to the file, and it is refused for that; the file above passed
  // with the default 0600.
  auto open = publicConfig(write("open.conf", "[Interface]\n", 0664));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text(), "UNTRUSTED_VPN_CONFIG");
}

// What the parser writes for "wireguard" must be what the real tool reads.
using WgQuickStrip = TempDir;

TEST_F(WgQuickStrip, AcceptsNormalisedWireGuardText) {
  // A missing tool fails the test instead of skipping it, so wireguard-tools is a requirement for
  // running this suite.
  ASSERT_EQ(::access("/usr/bin/wg-quick", X_OK), 0) << "wireguard-tools is not installed";
  base::ExecRunner runner;
  // Covers the optional parts: no keepalive, an added preshared key and an IPv6 endpoint. The
  // preshared key can simply be appended, because [Peer] is the last section of the sample.
  const std::string variants[] = {
      wireguard(),
      base::replaceAll(wireguard(), "PersistentKeepalive = 25\r\n", ""),
      base::replaceAll(wireguard(), "AllowedIPs = 0.0.0.0/0, ::/0", "AllowedIPs = 10.0.0.0/8") +
          "PresharedKey = " + kPreshared + "\n",
      base::replaceAll(wireguard(), "198.51.100.10:51820", "[2001:db8::1]:51820"),
  };
  int n = 0;
  for (const auto& text : variants) {
    auto p = parseWG(text, 0);
    ASSERT_TRUE(p) << text;
    // wg-quick takes the interface name from the file name and allows it 15 characters at most, so
    // the name is kept short and ends in .conf.
    std::string path = write("wgt" + std::to_string(n++) + ".conf", p->config);
    // The time limit keeps a hanging tool from blocking the whole run.
    auto out = runner.Run(base::Context::background().withTimeout(std::chrono::seconds(20)), "/usr/bin/wg-quick",
                          {"strip", path});
    EXPECT_TRUE(out.ok()) << out.output;
    EXPECT_NE(out.output.find("PublicKey = " + kPublic), std::string::npos) << out.output;
    // "strip" removes the keys that only wg-quick understands. Table being gone shows that the
    // tool recognised the line the parser added.
    EXPECT_EQ(out.output.find("Table"), std::string::npos) << out.output;
  }
}

}  // namespace
}  // namespace velmor::vpn
