/*
 * Checks the pure steps of policy resolution: validating a request, rewriting server addresses,
 * the JSON form, building a query and reading a reply. Nothing here runs a Resolver or opens a
 * socket: replies are built in memory from the bytes that queryMessage returned, then handed to
 * parseResponse with that query's ID. Most tests walk a table and print the case with a failure.
 * An ASSERT guards each step whose result is read next, so one unexpected outcome ends that test
 * and leaves the later rows unchecked.
 */
#include "internal/policyresolver/resolver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/testing/testdns.hpp"

namespace velmor::policyresolver {
namespace {

using testdns::Reply;

// Comparing the code alone leaves the reason after it free to change without breaking a test.
std::string codeOf(const base::Error& e) { return e.code(); }

// ---------------------------------------------------------------- requests

Request validRequest() {
  // The baseline for the refusal table: each row changes this one request, so whatever is left
  // alone must stay valid or a row would be refused for the wrong reason.
  Request r;
  r.version = 1;
  r.queries = {Query{"example.com", {"1.1.1.1:53", "1.0.0.1:53"}, ""}};
  return r;
}

TEST(NormalizeRequest, RefusesEveryBrokenRule) {
  struct Case {
    const char* what;
    std::function<void(Request&)> change;
  };
  const Case cases[] = {
      {"version 2", [](Request& r) { r.version = 2; }},
      {"version 0", [](Request& r) { r.version = 0; }},
      {"no queries", [](Request& r) { r.queries.clear(); }},
      {"8193 queries",
       [](Request& r) {
         // One more than kMaxQueries. The names all differ, so the rule against repeated names
         // cannot be what refuses the request.
         r.queries.clear();
         for (int i = 0; i < 8193; ++i)
           r.queries.push_back({fmt::format("n{}.example.com", i), {"1.1.1.1:53"}, ""});
       }},
      {"no servers", [](Request& r) { r.queries[0].servers.clear(); }},
      {"9 servers",
       [](Request& r) {
         // One more than kMaxServers, again with distinct addresses so that only the count is at
         // fault.
         r.queries[0].servers.clear();
         for (int i = 1; i <= 9; ++i)
           r.queries[0].servers.push_back(fmt::format("192.0.2.{}:53", i));
       }},
      {"interface of 16 bytes", [](Request& r) { r.queries[0].interface = std::string(16, 'e'); }},
      {"interface with /", [](Request& r) { r.queries[0].interface = "eth/0"; }},
      {"interface with space", [](Request& r) { r.queries[0].interface = "eth 0"; }},
      {"interface with NUL", [](Request& r) { r.queries[0].interface = std::string("eth\0", 4); }},
      {"same name twice",
       [](Request& r) {
         // The baseline already asks for example.com; trimming, lower-casing and dropping the
         // final dot turn this second name into the same one.
         r.queries.push_back({" Example.COM. ", {"1.1.1.1:53"}, ""});
       }},
      {"same name as Unicode and punycode",
       [](Request& r) {
         // Both spellings normalise to xn--bcher-kva.de, so duplicates must be looked for after
         // the conversion. The literal is split because a hex escape takes every hex digit that
         // follows: unsplit, the "c" of "cher" would become part of \xbc.
         r.queries = {{"xn--bcher-kva.de", {"1.1.1.1:53"}, ""},
                      {"b\xc3\xbc"
                       "cher.de",
                       {"1.1.1.1:53"},
                       ""}};
       }},
      {"port 5353", [](Request& r) { r.queries[0].servers = {"1.1.1.1:5353"}; }},
      {"server repeated after rewriting",
       [](Request& r) {
         r.queries[0].servers = {"1.1.1.1:53", "[::ffff:1.1.1.1]:53"};
       }},
      {"empty name", [](Request& r) { r.queries[0].hostname = " . "; }},
      {"wildcard", [](Request& r) { r.queries[0].hostname = "*.example.com"; }},
      {"single label", [](Request& r) { r.queries[0].hostname = "localhost"; }},
      {"public suffix", [](Request& r) { r.queries[0].hostname = "co.uk"; }},
  };
  for (const auto& c : cases) {
    // A fresh request for each row, so that one row's damage cannot make the next one fail.
    Request r = validRequest();
    c.change(r);
    auto got = normalizeRequest(r);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(codeOf(got.error()), "POLICY_RESOLVER_REQUEST_INVALID")
        << c.what << ": " << got.error().text();
  }
}

// The input order shows which name is sorted on: the raw name starting with "b" would come second,
// but its punycode form starts with "x" and comes last.
TEST(NormalizeRequest, NormalisesNamesAndServersAndSortsByName) {
  Request r;
  r.version = 1;
  r.queries = {
      {" WWW.Example.ORG. ", {" 9.9.9.9:5335", "[2001:DB8::53]:53"}, "wg0"},
      {"b\xc3\xbc"
       "cher.de",
       {"[::ffff:1.1.1.1]:53"},
       ""},
      {"a.example.com", {"1.1.1.1:53"}, std::string(15, 'i')},
  };
  auto got = normalizeRequest(r);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->queries.size(), 3u);
  EXPECT_EQ(got->queries[0].hostname, "a.example.com");
  EXPECT_EQ(got->queries[0].interface, std::string(15, 'i'));
  EXPECT_EQ(got->queries[1].hostname, "www.example.org");
  // Servers are trimmed and lower-cased but not sorted: they are tried in order, so the caller's
  // preference has to survive.
  EXPECT_EQ(got->queries[1].servers,
            (std::vector<std::string>{"9.9.9.9:5335", "[2001:db8::53]:53"}));
  EXPECT_EQ(got->queries[1].interface, "wg0");
  EXPECT_EQ(got->queries[2].hostname, "xn--bcher-kva.de");
  EXPECT_EQ(got->queries[2].servers, (std::vector<std::string>{"1.1.1.1:53"}));
}

// The counterpart of the 8193-query and 9-server refusals: both limits are inclusive, and they may
// be reached in the same request.
TEST(NormalizeRequest, AcceptsTheLargestRequest) {
  Request r;
  r.version = 1;
  for (int i = 0; i < 8192; ++i)
    r.queries.push_back({fmt::format("n{}.example.com", i), {"1.1.1.1:53"}, ""});
  r.queries[0].servers.clear();
  for (int i = 1; i <= 8; ++i) r.queries[0].servers.push_back(fmt::format("192.0.2.{}:53", i));
  auto got = normalizeRequest(r);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->queries.size(), 8192u);
  EXPECT_EQ(got->queries.front().hostname, "n0.example.com");
  // Names sort as text, not by number: n8191 comes before n9, and n99 before n999 because "." is
  // lower than "9".
  EXPECT_EQ(got->queries.back().hostname, "n999.example.com");
}

TEST(CanonicalServer, AcceptsAddressesOnTheDNSPorts) {
  // Each pair is the input and its canonical form. Brackets go when the address is IPv4, whether
  // it was mapped or merely bracketed, so one server has one spelling and repeats can be found by
  // comparing strings.
  const std::pair<const char*, const char*> cases[] = {
      {"1.1.1.1:53", "1.1.1.1:53"},
      {"  127.0.0.1:5335\t", "127.0.0.1:5335"},
      {"[2001:db8::53]:53", "[2001:db8::53]:53"},
      {"[2001:0DB8:0::53]:5335", "[2001:db8::53]:5335"},
      {"[::ffff:192.0.2.1]:53", "192.0.2.1:53"},
      {"[192.0.2.1]:53", "192.0.2.1:53"},
  };
  for (const auto& [in, want] : cases) {
    auto got = canonicalServer(in);
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().text();
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(CanonicalServer, RefusesOtherPortsAndAddresses) {
  // Covers unspecified and multicast addresses, also in mapped form, which a check made before
  // unmapping would miss. Numbers with a leading zero (port 053, octet 01) are refused too, as are
  // IPv6 without brackets, host names and a missing port.
  const char* cases[] = {"0.0.0.0:53",
                         "[::]:53",
                         "224.0.0.1:53",
                         "[ff02::1]:53",
                         "1.1.1.1:5353",
                         "1.1.1.1:053",
                         "1.1.1.1",
                         "1.1.1.1:",
                         "2001:db8::53:53",
                         "dns.example:53",
                         "[::ffff:0.0.0.0]:53",
                         "[::ffff:224.0.0.1]:53",
                         "1.1.1.01:53",
                         ""};
  for (const char* in : cases) {
    auto got = canonicalServer(in);
    ASSERT_FALSE(got.has_value()) << in << " gave " << *got;
    EXPECT_EQ(codeOf(got.error()), "POLICY_RESOLVER_SERVER_INVALID") << in;
  }
}

TEST(RequestJSON, UsesTheWireFieldNames) {
  Request r;
  ASSERT_TRUE(base::json::decode(
      R"({"version":1,"queries":[{"hostname":"example.com","servers":["1.1.1.1:53"],"interface":"wg0"},)"
      R"({"hostname":"example.org","servers":["1.0.0.1:53"]}]})",
      r));
  ASSERT_EQ(r.queries.size(), 2u);
  EXPECT_EQ(r.queries[0].interface, "wg0");
  // The second query came without an interface, so the field stayed empty and its key is left out
  // again when encoding.
  EXPECT_EQ(base::json::encode(r.queries[1]),
            R"({"hostname":"example.org","servers":["1.0.0.1:53"]})");
  DomainResolution d{"example.com", {{"192.0.2.1", 1700000000, "policy_resolver"}}};
  EXPECT_EQ(
      base::json::encode(d),
      R"({"hostname":"example.com","addresses":[{"address":"192.0.2.1","expires_at":1700000000,)"
      R"("provenance":"policy_resolver"}]})");
}

// ---------------------------------------------------------------- messages

TEST(QueryMessage, IsAStandardRecursiveQuestion) {
  auto q = queryMessage("www.example.com", kTypeAAAA);
  ASSERT_TRUE(q.has_value()) << q.error().text();
  auto info = testdns::parseQuery(q->bytes);
  EXPECT_EQ(info.id, q->id);
  EXPECT_EQ(info.name, "www.example.com");
  EXPECT_EQ(info.type, kTypeAAAA);
  EXPECT_EQ(info.cls, LDNS_RR_CLASS_IN);
  EXPECT_EQ(info.qdcount, 1);
  EXPECT_EQ(info.otherCount, 0);
  // Only RD among the flags (byte 2: QR, opcode, AA, TC, RD; byte 3: RA, Z, AD, CD, rcode).
  ASSERT_GE(q->bytes.size(), 12u);
  EXPECT_EQ(static_cast<unsigned char>(q->bytes[2]), 0x01);
  EXPECT_EQ(static_cast<unsigned char>(q->bytes[3]), 0x00);
  // The ID travels high byte first: bytes 0x12 0x34 stand for 0x1234.
  EXPECT_EQ(
      (static_cast<unsigned char>(q->bytes[0]) << 8) | static_cast<unsigned char>(q->bytes[1]),
      q->id);
}

TEST(QueryMessage, RefusesNamesDNSCannotCarry) {
  // Each label is at DNS's limit of 63 bytes, so only the total length, above the 255 octets a
  // name may take, can cause the first refusal.
  std::string label(63, 'a');
  std::string name = label + "." + label + "." + label + "." + label + ".com";  // 260 bytes
  EXPECT_FALSE(queryMessage(name, kTypeA).has_value());
  EXPECT_FALSE(queryMessage(std::string(64, 'a') + ".com", kTypeA).has_value());
  // The same label accepted in a short name shows that 63 is allowed and 64, just above, is the
  // first length refused.
  EXPECT_TRUE(queryMessage(label + ".com", kTypeA).has_value());
}

// A row's defaults describe a valid reply with no addresses and no alias, so rows state only what
// differs. With `invalid` set, just the error code is compared.
struct ParseCase {
  const char* what;
  std::uint16_t type;
  Reply reply;
  std::vector<AddressTTL> want{};  // ignored when an error is expected
  std::string alias = "";
  std::uint32_t aliasTTL = 0;
  bool invalid = false;
};

TEST(ParseResponse, KeepsOnlyTheQueriedNamesRecordsOfTheAskedType) {
  const ParseCase cases[] = {
      {"addresses in answer order",
       kTypeA,
       {.answers = {"www.example.com. 300 IN A 192.0.2.2", "WWW.Example.COM. 60 IN A 192.0.2.1"}},
       {{"192.0.2.2", 300}, {"192.0.2.1", 60}}},
      {"TTL 0 contributes nothing",
       kTypeA,
       {.answers = {"www.example.com. 0 IN A 192.0.2.9", "www.example.com. 5 IN A 192.0.2.1"}},
       {{"192.0.2.1", 5}}},
      {"other owners and types ignored",
       kTypeA,
       {.answers = {"other.example.com. 300 IN A 192.0.2.7",
                    "www.example.com. 300 IN AAAA 2001:db8::1", "www.example.com. 300 IN TXT \"x\"",
                    "www.example.com. 300 IN A 192.0.2.3"}},
       {{"192.0.2.3", 300}}},
      {"AAAA keeps mapped addresses",
       kTypeAAAA,
       {.answers = {"www.example.com. 70 IN AAAA ::ffff:192.0.2.1",
                    "www.example.com. 70 IN A 192.0.2.1",
                    "www.example.com. 80 IN AAAA 2001:DB8::1"}},
       {{"::ffff:192.0.2.1", 70}, {"2001:db8::1", 80}}},
      {"the last alias wins; the target's own records are not taken",
       kTypeA,
       {.answers = {"www.example.com. 100 IN CNAME first.example.net.",
                    "www.example.com. 50 IN CNAME Second.Example.NET.",
                    "second.example.net. 300 IN A 192.0.2.5"}},
       {},
       "second.example.net",
       50},
      {"name error is an empty answer", kTypeA, {.rcode = LDNS_RCODE_NXDOMAIN}, {}},
      {"server failure", kTypeA, {.rcode = LDNS_RCODE_SERVFAIL}, {}, "", 0, true},
      {"refused", kTypeA, {.rcode = LDNS_RCODE_REFUSED}, {}, "", 0, true},
      {"wrong ID",
       kTypeA,
       {.idDelta = 1, .answers = {"www.example.com. 300 IN A 192.0.2.1"}},
       {},
       "",
       0,
       true},
      {"not a response",
       kTypeA,
       {.qr = false, .answers = {"www.example.com. 300 IN A 192.0.2.1"}},
       {},
       "",
       0,
       true},
      {"another name's question",
       kTypeA,
       {.question = "evil.example.com. IN A", .answers = {"www.example.com. 300 IN A 192.0.2.1"}},
       {},
       "",
       0,
       true},
      {"another type's question",
       kTypeA,
       {.question = "www.example.com. IN AAAA"},
       {},
       "",
       0,
       true},
      {"no question",
       kTypeA,
       {.noQuestion = true, .answers = {"www.example.com. 300 IN A 192.0.2.1"}},
       {},
       "",
       0,
       true},
  };
  for (const auto& c : cases) {
    // Built anew for each row, since the question has to carry the row's type and the ID is
    // random.
    auto q = queryMessage("www.example.com", c.type);
    ASSERT_TRUE(q.has_value());
    auto got =
        parseResponse(testdns::buildReply(q->bytes, c.reply), q->id, "www.example.com", c.type);
    if (c.invalid) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(codeOf(got.error()), "POLICY_RESOLVER_RESPONSE_INVALID") << c.what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().text();
    EXPECT_EQ(got->addresses, c.want) << c.what;
    // Compared for rows without an alias too, where a stray alias or TTL would otherwise go
    // unnoticed.
    EXPECT_EQ(got->alias, c.alias) << c.what;
    EXPECT_EQ(got->aliasTTL, c.aliasTTL) << c.what;
  }
}

TEST(ParseResponse, MalformedBytesAreRefusedNeverFatal) {
  auto q = queryMessage("www.example.com", kTypeA);
  ASSERT_TRUE(q.has_value());
  const std::string good =
      testdns::buildReply(q->bytes, {.answers = {"www.example.com. 300 IN A 192.0.2.1"}});
  std::string header = good.substr(0, 12);
  // Nothing, a single byte, one byte short of the 12-byte header, a reply missing its last byte,
  // and one cut 8 bytes after the header.
  std::vector<std::string> inputs = {"", "\x12", good.substr(0, 11),
                                     good.substr(0, good.size() - 1), good.substr(0, 20)};
  std::string huge = header;
  // Bytes 4 to 11 hold the four section counts, so each now claims 65535 records. Bytes 0 to 3
  // keep the right ID and flags, which lets the message get past those checks to the counts.
  for (int i = 4; i < 12; ++i) huge[static_cast<std::size_t>(i)] = '\xff';
  inputs.push_back(huge);
  inputs.push_back(huge + good.substr(12));
  // A compression pointer to itself in the question name.
  std::string loop = header + "\xc0\x0c" + std::string("\x00\x01\x00\x01", 4);
  // 0xc00c points to offset 12, the very place where it stands, so a reader that follows it
  // without a limit never ends. The length of 4 is passed because the type and class bytes contain
  // NULs, which would end a plain literal at once.
  inputs.push_back(loop);
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(20240601);
  for (int i = 0; i < 3000; ++i) {
    std::string bytes(rng() % 200, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    // Half of them start with our reply's header, so that they reach the
    // record parsing rather than stop at the ID.
    if (i % 2 == 0 && bytes.size() >= 12) bytes.replace(0, 12, header);
    inputs.push_back(std::move(bytes));
  }
  for (const auto& in : inputs) {
    auto got = parseResponse(in, q->id, "www.example.com", kTypeA);
    // Random bytes would have to spell the asked question to be accepted, so every input is
    // expected to fail. The input is printed in hex because it is mostly unprintable.
    ASSERT_FALSE(got.has_value()) << base::hexEncode(in);
    EXPECT_EQ(codeOf(got.error()), "POLICY_RESOLVER_RESPONSE_INVALID") << base::hexEncode(in);
  }
}

}  // namespace
}  // namespace velmor::policyresolver
