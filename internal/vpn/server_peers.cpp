// What WireGuard and AmneziaWG servers are made of: key pairs and
// pre-shared keys, client addresses and allowed networks, and the
// obfuscation parameters every AWG configuration of this system carries.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "internal/base/base64.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/base/text.hpp"
#include "internal/vpn/server.hpp"

namespace velmor::vpn {

using base::fail;
using base::Result;

namespace {

constexpr std::size_t kKeyBytes = 32;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// The X25519 public key of 32 raw private bytes; nullopt when OpenSSL
// refuses them.
std::optional<std::string> x25519Public(std::string_view raw) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  if (!key) return std::nullopt;
  unsigned char pub[kKeyBytes];
  std::size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 || len != kKeyBytes)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(pub), len);
}

std::optional<std::string> decodeKey(std::string_view text) {
  auto raw = base::base64::decode(text);
  if (!raw || raw->size() != kKeyBytes) return std::nullopt;
  return raw;
}

// --- the I1 packets: DNS responses, so that the first packet of a
// handshake looks like a resolver answering from port 53 ---------------

void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xffff);
}

void putName(std::string& out, std::string_view dotted) {
  for (const auto& label : base::split(dotted, '.')) {
    out.push_back(static_cast<char>(label.size()));
    out += label;
  }
  out.push_back('\0');
}

// Type, class IN, TTL and the rdata with its length; the owner name is
// written by the caller.
void putRecord(std::string& out, unsigned type, std::uint32_t ttl, std::string_view rdata) {
  put16(out, type);
  put16(out, 1);
  put32(out, ttl);
  put16(out, static_cast<unsigned>(rdata.size()));
  out += rdata;
}

constexpr unsigned kTypeA = 1;
constexpr unsigned kTypeCNAME = 5;
constexpr unsigned kPointer = 0xc000;
constexpr unsigned kQuestionName = 12;  // right after the header

std::string nameBytes(std::string_view dotted) {
  std::string out;
  putName(out, dotted);
  return out;
}

// A whole answer for news.yahoo.co.jp: two CNAMEs, then the address. Each
// owner name points at the name the previous record introduced.
std::string awg2Packet() {
  std::string p;
  put16(p, 0x1b4e);  // identifier
  put16(p, 0x8180);  // response, recursion desired and available, no error
  put16(p, 1);
  put16(p, 3);
  put16(p, 0);
  put16(p, 0);
  putName(p, "news.yahoo.co.jp");
  put16(p, kTypeA);
  put16(p, 1);
  put16(p, kPointer | kQuestionName);
  std::size_t first = p.size() + 10;
  putRecord(p, kTypeCNAME, 57, nameBytes("news-yahoo-co-jp.g.yimg.jp"));
  put16(p, kPointer | static_cast<unsigned>(first));
  std::size_t second = p.size() + 10;
  putRecord(p, kTypeCNAME, 57, nameBytes("edge-tokyo-production-ipv4.g.yimg.jp.edgekey.net"));
  put16(p, kPointer | static_cast<unsigned>(second));
  putRecord(p, kTypeA, 28, std::string("\xb6\x16\x19\xfc", 4));
  return p;
}

// An authoritative answer for github.com without its identifier: the
// client draws those two bytes afresh for every handshake (<r 2>).
std::string awg3PacketTail() {
  std::string p;
  put16(p, 0x8580);  // response, authoritative, recursion desired and available
  put16(p, 1);
  put16(p, 1);
  put16(p, 0);
  put16(p, 0);
  putName(p, "github.com");
  put16(p, kTypeA);
  put16(p, 1);
  put16(p, kPointer | kQuestionName);
  putRecord(p, kTypeA, 4186, std::string("\x8c\x52\x79\x04", 4));
  return p;
}

std::string byteTag(std::string_view bytes) { return "<b 0x" + base::hexEncode(bytes) + ">"; }

using Params = std::vector<std::pair<std::string_view, std::string>>;

std::string render(const Params& params) {
  std::string out;
  for (const auto& [key, value] : params) out += std::string(key) + " = " + value + "\n";
  return out;
}

std::string awg2Set() {
  static const std::string text = render({{"Jc", "4"},
                                          {"Jmin", "10"},
                                          {"Jmax", "50"},
                                          {"S1", "109"},
                                          {"S2", "97"},
                                          {"S3", "26"},
                                          {"S4", "2"},
                                          {"H1", "1908550416-2079155083"},
                                          {"H2", "2111929978-2130233950"},
                                          {"H3", "2142690087-2145147950"},
                                          {"H4", "2145560816-2146160187"},
                                          {"I1", byteTag(awg2Packet())}});
  return text;
}

std::string awg3Set(std::string_view headerProtectionKey) {
  return render({{"Jc", "4"},
                 {"Jmin", "10"},
                 {"Jmax", "50"},
                 {"S1", "12"},
                 {"S2", "12"},
                 {"S3", "12"},
                 {"S4", "12"},
                 {"H1", "1"},
                 {"H2", "2"},
                 {"H3", "3"},
                 {"H4", "4"},
                 {"I1", "<r 2>" + byteTag(awg3PacketTail())},
                 {"RekeyAfterTime", "100-120"},
                 {"RekeyTimeout", "3-7"},
                 {"RejectAfterTime", "150-180"},
                 {"KeepaliveTimeout", "5-15"},
                 {"MaxHandshakeAttempts", "15-20"},
                 {"RandomTrailers", "on"},
                 {"DisableCookies", "on"},
                 {"HeaderProtectionKey", std::string(headerProtectionKey)}});
}

std::uint32_t toU32(const base::IPAddr& ip) {
  auto b = ip.bytes();
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

base::IPAddr fromU32(std::uint32_t v) {
  return base::IPAddr::v4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

// The address of a client's "a.b.c.d/32" (or a bare address).
std::optional<base::IPAddr> clientAddress(std::string_view text) {
  if (auto prefix = base::IPPrefix::parse(text)) return prefix->addr();
  if (auto ip = base::IPAddr::parse(text)) return *ip;
  return std::nullopt;
}

}  // namespace

Result<KeyPair> generateWGKeypair(const RandomSource& random) {
  auto raw = random(kKeyBytes);
  if (!raw || raw->size() != kKeyBytes) return fail("VPN_SERVER_KEY_FAILED");
  std::string priv = std::move(*raw);
  // X25519 clamping, stored as such so that every tool derives the same
  // public key from the file.
  priv[0] = static_cast<char>(static_cast<unsigned char>(priv[0]) & 248);
  priv[31] = static_cast<char>((static_cast<unsigned char>(priv[31]) & 127) | 64);
  auto pub = x25519Public(priv);
  if (!pub) return fail("VPN_SERVER_KEY_FAILED");
  return KeyPair{base::base64::encode(priv), base::base64::encode(*pub)};
}

Result<std::string> generatePSK(const RandomSource& random) {
  auto raw = random(kKeyBytes);
  if (!raw || raw->size() != kKeyBytes) return fail("VPN_SERVER_KEY_FAILED");
  return base::base64::encode(*raw);
}

Result<std::string> wgPublicKey(std::string_view privateKey) {
  auto raw = decodeKey(base::trimSpace(privateKey));
  if (!raw) return fail("VPN_SERVER_KEY_INVALID");
  auto pub = x25519Public(*raw);
  if (!pub) return fail("VPN_SERVER_KEY_INVALID");
  return base::base64::encode(*pub);
}

std::string awgParameterSet(std::string_view transport, std::string_view headerProtectionKey) {
  if (transport == "amneziawg") return awg2Set();
  if (transport == "amneziawgv3") return awg3Set(headerProtectionKey);
  return {};
}

std::string peerClientAllowedIPs(const ServerRecord& server) {
  const auto& in = server.input;
  if (in.internetAccess) return "0.0.0.0/0";
  if (!in.accessDestinations.empty()) return base::join(in.accessDestinations, ", ");
  return networkString(in.clientNetwork);
}

Result<std::string> allocateClientIPv4(const std::vector<ServerClientRecord>& clients,
                                       const ServerRecord& server) {
  auto own = base::IPPrefix::parse(server.input.serverAddress);
  if (!own || !own->addr().is4() || own->bits() < 8 || own->bits() > 30)
    return fail("VPN_SERVER_POOL_EXHAUSTED");
  std::set<base::IPAddr> used{own->addr()};
  for (const auto& c : clients) {
    if (auto ip = clientAddress(c.address)) used.insert(*ip);
  }
  const base::IPPrefix network = own->masked();
  const std::uint32_t base = toU32(network.addr());
  const std::uint32_t size = std::uint32_t{1} << (32 - network.bits());
  // Neither the network address, nor its first host (the usual server
  // address), nor the broadcast address goes to a client.
  for (std::uint32_t k = 2; k <= size - 2; ++k) {
    base::IPAddr candidate = fromU32(base + k);
    if (network.contains(candidate) && !used.count(candidate)) return candidate.toString() + "/32";
  }
  return fail("VPN_SERVER_POOL_EXHAUSTED");
}

}  // namespace velmor::vpn
