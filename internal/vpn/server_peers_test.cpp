// What peer servers are made of: key pairs and preshared keys, the
// AmneziaWG parameter sets with their handshake packets, client addresses
// and a profile's AllowedIPs.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "internal/base/base64.hpp"
#include "internal/base/text.hpp"
#include "internal/testing/codes.hpp"
#include "internal/testing/vpn_server_fixture.hpp"

namespace velmor::vpn {
namespace {

using velmor::testing::codeOf;
using testing::ServerWorld;

// Runs many generated pairs through four checks: the private key is new, its clamp bits are right,
// its text length is right, and deriving the public key again from the private one gives the
// stored half. A published vector then ties that derivation to the standard rather than to itself.
TEST(ServerKeys, PairsAreClampedFreshAndMatch) {
  ServerWorld w;
  RandomSource random = [&w](std::size_t n) { return w.nextRandom(n); };
  // Enough pairs that a missing clamp bit cannot hide behind lucky bytes.
  std::set<std::string> seen;
  for (int i = 0; i < 24; ++i) {
    auto pair = generateWGKeypair(random);
    ASSERT_TRUE(pair);
    EXPECT_TRUE(seen.insert(pair->privateKey).second);
    auto raw = base::base64::decode(pair->privateKey);
    ASSERT_TRUE(raw && raw->size() == 32);
    // X25519 clamping clears the low three bits of the first byte, which makes the scalar a
    // multiple of eight.
    EXPECT_EQ(static_cast<unsigned char>((*raw)[0]) & 7, 0);
    // In the last byte the top bit must be clear and the next one set, so the masked value is
    // exactly 0x40.
    EXPECT_EQ(static_cast<unsigned char>((*raw)[31]) & 0xc0, 0x40);
    EXPECT_EQ(pair->privateKey.size(), 44u);
    EXPECT_EQ(wgPublicKey(pair->privateKey).value_or(""), pair->publicKey);
  }
  auto psk = generatePSK(random);
  ASSERT_TRUE(psk);
  EXPECT_EQ(base::base64::decode(*psk).value_or("").size(), 32u);

  // RFC 7748, section 6.1: Alice's key pair.
  auto hex = [](const char* h) { return base::base64::encode(*base::hexDecode(h)); };
  EXPECT_EQ(wgPublicKey(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))
                .value_or(""),
            hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  // This text is good base64 but decodes to the five bytes "short", so the length check has to
  // refuse it; the next input fails at decoding instead. Both give the same code.
  EXPECT_EQ(codeOf(wgPublicKey("c2hvcnQ=")), "VPN_SERVER_KEY_INVALID");
  EXPECT_EQ(codeOf(wgPublicKey("not base64!")), "VPN_SERVER_KEY_INVALID");

  // A failing source must stop generation with the key error code, not pass its own message on or
  // yield a key from missing bytes.
  RandomSource broken = [](std::size_t) -> Result<std::string> {
    return base::fail("random source failed");
  };
  EXPECT_EQ(codeOf(generateWGKeypair(broken)), "VPN_SERVER_KEY_FAILED");
  EXPECT_EQ(codeOf(generatePSK(broken)), "VPN_SERVER_KEY_FAILED");
}

// Reads a DNS name at `at`, following compression pointers.
std::string readName(const std::string& m, std::size_t at) {
  std::string name;
  // Only pointers count as hops, so a name that points back into itself ends after 16 of them.
  // Plain labels move forward, and at() throws if they run past the end.
  for (int hops = 0; hops < 16;) {
    auto len = static_cast<unsigned char>(m.at(at));
    if ((len & 0xc0) == 0xc0) {
      // The low 14 bits are an offset from the start of the message: 0xc0 0x0c gives 12, the first
      // byte after the header.
      at = ((len & 0x3fu) << 8) | static_cast<unsigned char>(m.at(at + 1));
      ++hops;
      continue;
    }
    if (len == 0) return name;
    name += (name.empty() ? "" : ".") + m.substr(at + 1, len);
    at += 1 + len;
  }
  return "(loop)";
}
// Skips a name in place, returning where it ends.
std::size_t skipName(const std::string& m, std::size_t at) {
  while (true) {
    auto len = static_cast<unsigned char>(m.at(at));
    // A pointer is the last part of a name, so the record goes on two bytes later, wherever the
    // pointer leads.
    if ((len & 0xc0) == 0xc0) return at + 2;
    if (len == 0) return at + 1;
    at += 1 + len;
  }
}
std::uint8_t byte(const std::string& m, std::size_t at) {
  return static_cast<std::uint8_t>(m.at(at));
}
unsigned u16(const std::string& m, std::size_t at) {
  // Big-endian. The casts stop a byte of 0x80 or more from being sign-extended where char is
  // signed: 0x81 0x80 must give 0x8180.
  return (static_cast<unsigned char>(m.at(at)) << 8) | static_cast<unsigned char>(m.at(at + 1));
}

struct DnsAnswer {
  std::string owner;
  unsigned type, cls, ttl;
  std::string data;  // a name for CNAME, dotted address for A
};
struct DnsMessage {
  unsigned flags, questions;
  std::string qname;
  unsigned qtype, qclass;
  std::vector<DnsAnswer> answers;
  // Offset just past the last answer; comparing it with the message size shows there are no stray
  // bytes.
  std::size_t end;
};

// Parses one question, whatever the header's count says, so the tests check that count themselves.
// The identifier at offset 0 is not read, which lets a caller put anything there.
DnsMessage parseDns(const std::string& m) {
  DnsMessage d{u16(m, 2), u16(m, 4), readName(m, 12), 0, 0, {}, 0};
  // Authority and additional records are not parsed, so their counts must be zero for `end` to
  // mean the end of the message.
  EXPECT_EQ(u16(m, 8), 0u);
  EXPECT_EQ(u16(m, 10), 0u);
  std::size_t at = skipName(m, 12);
  d.qtype = u16(m, at);
  d.qclass = u16(m, at + 2);
  at += 4;
  for (unsigned i = 0; i < u16(m, 6); ++i) {
    DnsAnswer a{readName(m, at), 0, 0, 0, ""};
    at = skipName(m, at);
    a.type = u16(m, at);
    a.cls = u16(m, at + 2);
    a.ttl = (u16(m, at + 4) << 16) | u16(m, at + 6);
    unsigned len = u16(m, at + 8);
    // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes, which leaves `at` on the record's
    // data.
    at += 10;
    // Read from the whole message, not a cut-out of the data, because a target may point back to
    // an earlier name.
    if (a.type == 5) a.data = readName(m, at);
    if (a.type == 1 && len == 4)
      a.data = base::IPAddr::v4({byte(m, at), byte(m, at + 1), byte(m, at + 2), byte(m, at + 3)})
                   .toString();
    // Steps by the declared length, so a wrong length throws off the next record or the final
    // `end`.
    at += len;
    d.answers.push_back(a);
  }
  d.end = at;
  return d;
}

std::string lineOf(const std::string& text, const std::string& key) {
  for (const auto& l : base::split(text, '\n')) {
    // Matching the separator too keeps "S1" from finding a longer key that starts the same; its
    // three characters are the + 3. A missing key and an empty value both give "".
    if (l.starts_with(key + " = ")) return l.substr(key.size() + 3);
  }
  return "";
}

TEST(ServerParameterSets, HandshakePacketsAreWholeDnsResponses) {
  std::string i1 = lineOf(awgParameterSet("amneziawg", ""), "I1");
  ASSERT_TRUE(i1.starts_with("<b 0x") && i1.ends_with(">")) << i1;
  // Drops the five characters of "<b 0x" and the closing ">", six in all; the 304 digits left make
  // 152 bytes.
  std::string hex = i1.substr(5, i1.size() - 6);
  EXPECT_EQ(hex.size(), 304u);
  EXPECT_EQ(base::toLower(hex), hex);
  auto bytes = base::hexDecode(hex);
  ASSERT_TRUE(bytes && bytes->size() == 152);
  DnsMessage two = parseDns(*bytes);
  EXPECT_EQ(two.flags, 0x8180u);
  EXPECT_EQ(two.questions, 1u);
  EXPECT_EQ(two.qname, "news.yahoo.co.jp");
  EXPECT_EQ(std::count(two.qname.begin(), two.qname.end(), '.'), 3);
  EXPECT_EQ(two.qtype, 1u);
  EXPECT_EQ(two.qclass, 1u);
  ASSERT_EQ(two.answers.size(), 3u);
  EXPECT_EQ(two.end, 152u);  // nothing left over
  // A chain: each record's owner is the previous one's target.
  std::string owner = two.qname;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& a = two.answers[i];
    EXPECT_EQ(a.owner, owner);
    EXPECT_EQ(a.cls, 1u);
    // Two CNAME records (5) lead to one address record (1), so the last `data` is a dotted address
    // and not a name.
    EXPECT_EQ(a.type, i < 2 ? 5u : 1u);
    EXPECT_EQ(a.ttl, i < 2 ? 57u : 28u);
    owner = a.data;
  }
  EXPECT_EQ(two.answers[2].data, "182.22.25.252");

  std::string i3 = lineOf(awgParameterSet("amneziawgv3", "KEY"), "I1");
  ASSERT_TRUE(i3.starts_with("<r 2><b 0x") && i3.ends_with(">")) << i3;
  // Here the prefix is ten characters, "<r 2>" and "<b 0x", plus the closing ">".
  std::string hex3 = i3.substr(10, i3.size() - 11);
  EXPECT_EQ(hex3.size(), 84u);
  auto tail = base::hexDecode(hex3);
  ASSERT_TRUE(tail && tail->size() == 42);
  // The packet's fixed part starts after the identifier. Two bytes go in front so that header
  // offsets and compression pointers, both counted from the message start, land correctly; the end
  // is then 2 + 42 = 44.
  DnsMessage three = parseDns(std::string("\x12\x34", 2) + *tail);  // any identifier
  EXPECT_EQ(three.flags, 0x8580u);
  EXPECT_EQ(three.questions, 1u);
  EXPECT_EQ(three.qname, "github.com");
  EXPECT_EQ(three.qtype, 1u);
  EXPECT_EQ(three.end, 44u);
  ASSERT_EQ(three.answers.size(), 1u);
  EXPECT_EQ(three.answers[0].owner, "github.com");
  EXPECT_EQ(three.answers[0].type, 1u);
  EXPECT_EQ(three.answers[0].ttl, 4186u);
  EXPECT_EQ(three.answers[0].data, "140.82.121.4");
}

TEST(ServerParameterSets, FixedLinesInOrder) {
  auto keys = [](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : base::split(text, '\n')) {
      // A line without " = " is kept whole, so a stray line breaks the comparison instead of
      // vanishing.
      if (!l.empty()) out.push_back(l.substr(0, l.find(" = ")));
    }
    return out;
  };
  const std::string two = awgParameterSet("amneziawg", "");
  EXPECT_EQ(keys(two), (std::vector<std::string>{"Jc", "Jmin", "Jmax", "S1", "S2", "S3", "S4", "H1",
                                                 "H2", "H3", "H4", "I1"}));
  // Values are joined without a separator so that one comparison covers several lines.
  EXPECT_EQ(lineOf(two, "S1") + lineOf(two, "S2") + lineOf(two, "S3") + lineOf(two, "S4"),
            "10997262");
  EXPECT_EQ(lineOf(two, "H4"), "2145560816-2146160187");
  const std::string three = awgParameterSet("amneziawgv3", "HPK=");
  EXPECT_EQ(keys(three), (std::vector<std::string>{"Jc",
                                                   "Jmin",
                                                   "Jmax",
                                                   "S1",
                                                   "S2",
                                                   "S3",
                                                   "S4",
                                                   "H1",
                                                   "H2",
                                                   "H3",
                                                   "H4",
                                                   "I1",
                                                   "RekeyAfterTime",
                                                   "RekeyTimeout",
                                                   "RejectAfterTime",
                                                   "KeepaliveTimeout",
                                                   "MaxHandshakeAttempts",
                                                   "RandomTrailers",
                                                   "DisableCookies",
                                                   "HeaderProtectionKey"}));
  EXPECT_EQ(lineOf(three, "S1") + lineOf(three, "H1") + lineOf(three, "RekeyTimeout"), "1213-7");
  // The second argument comes out unchanged as the last line of this set; the other set has no
  // such key.
  EXPECT_EQ(lineOf(three, "HeaderProtectionKey"), "HPK=");
  EXPECT_EQ(lineOf(two, "Jmin") + lineOf(three, "Jmax"), "1050");
}

TEST(ServerAddresses, AllocationSkipsReservedAndUsedAddresses) {
  auto server = [](const std::string& address) {
    ServerRecord r;
    r.input.serverAddress = address;
    return r;
  };
  auto clients = [](std::vector<std::string> addresses) {
    std::vector<ServerClientRecord> out;
    for (auto& a : addresses) out.push_back({"c", "", a, "k", "t", ""});
    return out;
  };
  // `want` holds either the address or the error code, so successes and refusals share one table.
  struct Case {
    const char* server;
    std::vector<std::string> used;
    const char* want;
  };
  // The lowest free host wins, but .1 is not handed out even when the server sits elsewhere. In a
  // /30 that leaves only .2, so a server on .2 exhausts the pool. An unreadable stored address is
  // ignored, one without a prefix length still counts as used, and /8 is accepted where /7 is
  // refused.
  const std::vector<Case> cases = {
      {"10.8.0.1/24", {}, "10.8.0.2/32"},
      {"10.8.0.5/24", {}, "10.8.0.2/32"},
      {"10.8.0.5/24", {"10.8.0.2/32", "10.8.0.3/32", "10.8.0.4/32"}, "10.8.0.6/32"},
      {"10.8.0.1/24", {"10.8.0.3/32", "garbage"}, "10.8.0.2/32"},  // a freed address comes first
      {"10.8.0.1/24", {"10.8.0.2"}, "10.8.0.3/32"},
      {"10.8.0.1/30", {}, "10.8.0.2/32"},
      {"10.8.0.1/30", {"10.8.0.2/32"}, "VPN_SERVER_POOL_EXHAUSTED"},
      {"10.8.0.2/30", {}, "VPN_SERVER_POOL_EXHAUSTED"},
      {"10.8.0.1/31", {}, "VPN_SERVER_POOL_EXHAUSTED"},
      {"10.8.0.1/32", {}, "VPN_SERVER_POOL_EXHAUSTED"},
      {"10.0.0.1/7", {}, "VPN_SERVER_POOL_EXHAUSTED"},
      {"10.0.0.1/8", {}, "10.0.0.2/32"},
  };
  for (const auto& c : cases) {
    auto got = allocateClientIPv4(clients(c.used), server(c.server));
    EXPECT_EQ(got ? *got : got.error().code(), c.want) << c.server;
  }
  std::vector<std::string> full;
  // Fills .2 to .254, every host of the /24 except the server's own .1.
  for (int i = 2; i <= 254; ++i) full.push_back("10.8.0." + std::to_string(i) + "/32");
  EXPECT_EQ(codeOf(allocateClientIPv4(clients(full), server("10.8.0.1/24"))),
            "VPN_SERVER_POOL_EXHAUSTED");
  // Frees only .254, which proves that the search reaches the last host before the broadcast
  // address.
  full.pop_back();
  EXPECT_EQ(allocateClientIPv4(clients(full), server("10.8.0.1/24")).value_or(""), "10.8.0.254/32");
}

TEST(ServerAddresses, AllowedIPsOfAProfile) {
  ServerRecord r;
  r.input.clientNetwork = "10.8.0.77/24";
  EXPECT_EQ(peerClientAllowedIPs(r), "10.8.0.0/24");
  r.input.accessDestinations = {"192.168.10.0/24", "10.20.0.0/16"};
  EXPECT_EQ(peerClientAllowedIPs(r), "192.168.10.0/24, 10.20.0.0/16");
  r.input.internetAccess = true;
  EXPECT_EQ(peerClientAllowedIPs(r), "0.0.0.0/0");
}

}  // namespace
}  // namespace velmor::vpn
