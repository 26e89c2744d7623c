/*
 * Runs tables of accepted and refused text through the address, prefix and host-port parsers.
 * Accepted entries are also printed or joined again, which ties each parser to its counterpart;
 * refused entries check only that parsing fails, not the message.
 */
#include "internal/base/netaddr.hpp"

#include <gtest/gtest.h>

namespace velmor::base {
namespace {

TEST(IPAddr, ParsesAndPrintsCanonically) {
  struct Case {
    const char* in;
    const char* out;
    bool is4;
  };
  // The 2001:DB8 row has two zero runs of equal length, and the first is shortened. The row with a
  // single zero word keeps it as 0. Both spellings of the mapped address print with a dotted tail
  // yet remain IPv6.
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", true},
      {"198.51.100.7", "198.51.100.7", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1", false},
      {"2001:0db8::0001", "2001:db8::1", false},
      {"::", "::", false},
      {"::1", "::1", false},
      {"1::", "1::", false},
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1", false},
      {"::ffff:198.51.100.7", "::ffff:198.51.100.7", false},
      {"::ffff:c633:6407", "::ffff:198.51.100.7", false},
  };
  for (const auto& c : cases) {
    auto a = IPAddr::parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->toString(), c.out);
    EXPECT_EQ(a->is4(), c.is4) << c.in;
  }
}

TEST(IPAddr, RefusesLooseForms) {
  for (const char* s : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.04", "256.1.1.1", "1.2.3.-4",
                        "1..3.4", " 1.2.3.4", "1.2.3.4 ", "0x1.2.3.4", "1.2.3.4/32", "fe80::1%eth0",
                        "1:2:3:4:5:6:7:8:9", "::ffff:1.2.3.04", "[::1]", "12345::", "example.com"}) {
    EXPECT_FALSE(IPAddr::parse(s)) << s;
  }
}

TEST(IPAddr, MappedAddressesUnmapOnlyWhenAsked) {
  auto mapped = *IPAddr::parse("::ffff:10.0.0.1");
  EXPECT_TRUE(mapped.is4In6());
  EXPECT_TRUE(mapped.is6());
  EXPECT_EQ(mapped.unmap(), *IPAddr::parse("10.0.0.1"));
  auto plain = *IPAddr::parse("2001:db8::1");
  EXPECT_FALSE(plain.is4In6());
  EXPECT_EQ(plain.unmap(), plain);
  // The mapped address is IPv6, so an IPv4 prefix cannot contain it until it is unmapped.
  EXPECT_FALSE(IPPrefix::parse("10.0.0.0/8")->contains(mapped));
  EXPECT_TRUE(IPPrefix::parse("10.0.0.0/8")->contains(mapped.unmap()));
}

TEST(IPPrefix, ParseMaskAndContain) {
  struct Case {
    const char* in;
    const char* masked;
  };
  // Lengths that end inside a byte exercise the partial mask. For /33 only the top bit of the
  // fifth byte is kept; that byte is 0x12, whose top bit is 0, so the whole 1234 group clears.
  const Case cases[] = {
      {"10.70.0.1/24", "10.70.0.0/24"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.10.77/32", "192.168.10.77/32"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"10.255.255.255/13", "10.248.0.0/13"},
      {"2001:db8::ff/120", "2001:db8::/120"},
      {"2001:db8:1234::1/33", "2001:db8::/33"},
  };
  for (const auto& c : cases) {
    auto p = IPPrefix::parse(c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->masked().toString(), c.masked);
    // Parsing keeps the host bits, so the unmasked prefix prints exactly as it was written.
    EXPECT_EQ(p->toString(), c.in);
  }
  // The prefix itself has host bits set (the final 9), so contains has to mask its own address as
  // well as the one asked about.
  auto net = *IPPrefix::parse("10.70.0.9/24");
  EXPECT_TRUE(net.contains(*IPAddr::parse("10.70.0.200")));
  EXPECT_FALSE(net.contains(*IPAddr::parse("10.70.1.1")));
  EXPECT_FALSE(net.contains(*IPAddr::parse("::ffff:10.70.0.1")));
  // Even a zero-length prefix matches just its own family; the mapped address qualifies here
  // because it counts as IPv6.
  EXPECT_TRUE(IPPrefix::parse("::/0")->contains(*IPAddr::parse("::ffff:10.70.0.1")));
}

TEST(IPPrefix, RefusesBadLengths) {
  for (const char* s : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/08", "10.0.0.0/",
                        "::/129", "10.0.0/8", "10.0.0.0/8/8", "10.0.0.0/ 8"}) {
    EXPECT_FALSE(IPPrefix::parse(s)) << s;
  }
}

TEST(HostPort, SplitAndJoin) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // An empty host and an empty port are both accepted; callers that need either must check for it.
  const Case ok[] = {
      {"198.51.100.7:51820", "198.51.100.7", "51820"},
      {"[2001:db8::1]:51820", "2001:db8::1", "51820"},
      {"[::ffff:198.51.100.7]:1", "::ffff:198.51.100.7", "1"},
      {"vpn.example.net:443", "vpn.example.net", "443"},
      {":53", "", "53"},
      {"host:", "host", ""},
  };
  for (const auto& c : ok) {
    auto hp = splitHostPort(c.in);
    ASSERT_TRUE(hp) << c.in;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    // Joining restores the brackets because these IPv6 hosts contain a colon.
    EXPECT_EQ(joinHostPort(hp->host, hp->port), c.in);
  }
  // In "[a]:1]:2" the first closing bracket is not followed by the last colon, so it is refused.
  // In "[[a]]:1" that bracket is followed by another bracket instead of a colon.
  for (const char* s : {"198.51.100.7", "2001:db8::1:51820", "[2001:db8::1]", "[2001:db8::1]51820",
                        "[2001:db8::1:51820", "a]:1", "[a]:1]:2", "[[a]]:1"}) {
    EXPECT_FALSE(splitHostPort(s)) << s;
  }
}

}  // namespace
}  // namespace velmor::base
