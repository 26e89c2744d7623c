// IP addresses and prefixes with strict parsing: IPv4 is exactly four
// decimal parts 0-255 without leading zeros; IPv6 is the usual colon form
// (an IPv4 tail allowed), without zones. An IPv4-mapped IPv6 address stays
// IPv6 until unmap() is asked for, so callers decide where it counts as
// IPv4.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace velmor::base {

class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr v4(std::array<std::uint8_t, 4> b);
  static IPAddr v6(std::array<std::uint8_t, 16> b);
  static Result<IPAddr> parse(std::string_view text);

  bool is4() const { return is4_; }
  bool is6() const { return !is4_; }
  // ::ffff:a.b.c.d
  bool is4In6() const;
  // The IPv4 address of an IPv4-mapped address; any other address as is.
  IPAddr unmap() const;
  int bitLen() const { return is4_ ? 32 : 128; }
  bool isUnspecified() const;
  bool isMulticast() const;

  // 4 or 16 bytes, network order; a view into this address, so not to be
  // taken from a temporary.
  std::basic_string_view<std::uint8_t> bytes() const&;
  std::basic_string_view<std::uint8_t> bytes() const&& = delete;
  // Dotted IPv4, or IPv6 in its canonical short form (RFC 5952).
  std::string toString() const;

  auto operator<=>(const IPAddr&) const = default;

 private:
  std::array<std::uint8_t, 16> b_{};  // IPv4 in the first four bytes
  bool is4_ = true;
};

class IPPrefix {
 public:
  IPPrefix() = default;
  IPPrefix(IPAddr addr, int bits) : addr_(addr), bits_(bits) {}
  // "address/bits", bits decimal without leading zeros and within the
  // address family's length.
  static Result<IPPrefix> parse(std::string_view text);

  IPAddr addr() const { return addr_; }
  int bits() const { return bits_; }
  // The same prefix with the host bits cleared (10.1.2.3/8 -> 10.0.0.0/8).
  IPPrefix masked() const;
  // Only addresses of the prefix's own family are contained.
  bool contains(const IPAddr& ip) const;
  std::string toString() const;

  auto operator<=>(const IPPrefix&) const = default;

 private:
  IPAddr addr_;
  int bits_ = 0;
};

struct HostPort {
  std::string host;  // without the brackets of an IPv6 host
  std::string port;  // not checked for being a number
};

// "host:port" with the last ':' separating the port; a host containing ':'
// must be written in square brackets.
Result<HostPort> splitHostPort(std::string_view text);
// The inverse of splitHostPort: brackets around a host containing ':'.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace velmor::base
