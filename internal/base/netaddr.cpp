/*
 * Parses, compares, masks and prints IP addresses and prefixes, and splits or joins host and port
 * text. Text with a colon is read as IPv6, other text as IPv4, and the result carries its family
 * from then on. Masking works byte by byte on the stored address, and containment is masking both
 * sides and comparing.
 */
#include "internal/base/netaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

namespace velmor::base {
namespace {

// Three digits at most keep the value under 1000, so it cannot overflow. A lone "0" passes but
// "08" does not. On failure out may already have been changed.
bool parseDecimal(std::string_view s, int max, int& out) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return out <= max;
}

bool parse4(std::string_view s, std::array<std::uint8_t, 4>& out) {
  for (int i = 0; i < 4; ++i) {
    // The last part takes all the remaining text, so in "1.2.3.4.5" it is "4.5", which
    // parseDecimal refuses at the dot.
    size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    int part;
    if (!parseDecimal(s.substr(0, dot), 255, part)) return false;
    out[i] = static_cast<std::uint8_t>(part);
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return s.empty();
}

}  // namespace

// The twelve bytes after the address stay zero. The defaulted comparison covers the whole array,
// so equal IPv4 addresses compare equal only because of this.
IPAddr IPAddr::v4(std::array<std::uint8_t, 4> b) {
  IPAddr a;
  std::copy(b.begin(), b.end(), a.b_.begin());
  a.is4_ = true;
  return a;
}

IPAddr IPAddr::v6(std::array<std::uint8_t, 16> b) {
  IPAddr a;
  a.b_ = b;
  a.is4_ = false;
  return a;
}

Result<IPAddr> IPAddr::parse(std::string_view text) {
  auto bad = [&] { return fail(fmt::format("invalid IP address \"{}\"", text)); };
  if (text.find(':') == std::string_view::npos) {
    std::array<std::uint8_t, 4> b;
    if (!parse4(text, b)) return bad();
    return v4(b);
  }
  // inet_pton takes no zones and checks an embedded IPv4 tail as strictly
  // as parse4 does.
  std::string copy(text);
  std::array<std::uint8_t, 16> b;
  // 45 characters is the longest textual IPv6 form, one with an IPv4 tail.
  if (text.size() > 45 || inet_pton(AF_INET6, copy.c_str(), b.data()) != 1) return bad();
  return v6(b);
}

bool IPAddr::is4In6() const {
  if (is4_) return false;
  for (int i = 0; i < 10; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xff && b_[11] == 0xff;
}

IPAddr IPAddr::unmap() const {
  if (!is4In6()) return *this;
  return v4({b_[12], b_[13], b_[14], b_[15]});
}

bool IPAddr::isUnspecified() const {
  for (int i = 0; i < (is4_ ? 4 : 16); ++i) {
    if (b_[i] != 0) return false;
  }
  return true;
}

// IPv4 multicast is 224 to 239, the first bytes whose high four bits are 1110. An IPv4-mapped
// address is judged as IPv6 and begins with 0, so unmap it first if its IPv4 meaning matters.
bool IPAddr::isMulticast() const { return is4_ ? (b_[0] & 0xf0) == 0xe0 : b_[0] == 0xff; }

std::basic_string_view<std::uint8_t> IPAddr::bytes() const& {
  return {b_.data(), static_cast<size_t>(is4_ ? 4 : 16)};
}

std::string IPAddr::toString() const {
  if (is4_) return fmt::format("{}.{}.{}.{}", b_[0], b_[1], b_[2], b_[3]);
  if (is4In6()) return fmt::format("::ffff:{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  std::array<unsigned, 8> words;
  for (int i = 0; i < 8; ++i) words[i] = unsigned(b_[2 * i]) << 8 | b_[2 * i + 1];
  // The longest run of two or more zero words (the first of equals) becomes "::".
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // Starting from length 1 leaves a single zero word written out, and the strict comparison
    // keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // After "::" no further colon is added, or three would appear in a row.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", words[i]);
  }
  return out;
}

Result<IPPrefix> IPPrefix::parse(std::string_view text) {
  auto bad = [&] { return fail(fmt::format("invalid IP prefix \"{}\"", text)); };
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return bad();
  auto addr = IPAddr::parse(text.substr(0, slash));
  if (!addr) return bad();
  int bits;
  if (!parseDecimal(text.substr(slash + 1), addr->bitLen(), bits)) return bad();
  return IPPrefix(*addr, bits);
}

IPPrefix IPPrefix::masked() const {
  auto bytes = addr_.bytes();
  std::array<std::uint8_t, 16> b{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The number of leading bits this byte keeps. For /13 the second byte keeps 5: 0xff00 >> 5 is
    // 0x7f8, whose low byte 0xf8 turns 255 into 248. Bytes past the prefix keep 0 and become zero.
    int keep = std::clamp(bits_ - static_cast<int>(i) * 8, 0, 8);
    b[i] = static_cast<std::uint8_t>(bytes[i] & (0xff00 >> keep));
  }
  IPAddr a = addr_.is4() ? IPAddr::v4({b[0], b[1], b[2], b[3]}) : IPAddr::v6(b);
  return IPPrefix(a, bits_);
}

bool IPPrefix::contains(const IPAddr& ip) const {
  if (ip.is4() != addr_.is4()) return false;
  // Gives ip this prefix's length, so both sides lose the same host bits before comparison.
  return IPPrefix(ip, bits_).masked().addr() == masked().addr();
}

std::string IPPrefix::toString() const { return fmt::format("{}/{}", addr_.toString(), bits_); }

Result<HostPort> splitHostPort(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("address {}: {}", text, why));
  };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  HostPort hp;
  std::string_view host;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 == text.size()) return bad("missing port in address");
    // The last colon must directly follow the bracket. In "[2001:db8::1]51820" the last colon lies
    // inside the brackets, so the port counts as missing.
    if (close + 1 != colon) return bad(text[close + 1] == ':' ? "too many colons in address"
                                                              : "missing port in address");
    host = text.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return bad("unexpected '[' in address");
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    if (host.find('[') != std::string_view::npos) return bad("unexpected '[' in address");
  }
  std::string_view port = text.substr(colon + 1);
  // Reading text[0] is valid because a colon was found, so text is not empty.
  if (port.find(']') != std::string_view::npos || (text[0] != '[' && host.find(']') != std::string_view::npos)) {
    return bad("unexpected ']' in address");
  }
  hp.host = host;
  hp.port = port;
  return hp;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace velmor::base
