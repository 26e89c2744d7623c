// Exchanges, lookups and whole requests against scripted DNS servers on
// 127.0.0.1. No test sends anything anywhere else.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/policyresolver/resolver.hpp"
#include "internal/testing/testdns.hpp"

namespace velmor::policyresolver {
namespace {

using base::Context;
using testdns::Received;
using testdns::Reply;
using testdns::ScriptedDNS;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'700'000'000;

// Answers from a table keyed by name and type; other questions get no reply.
testdns::Handler zone(std::map<std::pair<std::string, std::uint16_t>, Reply> table) {
  // The closure owns the table, so the handler stays usable after the caller's map is gone.
  return [table = std::move(table)](const Received& r) -> std::optional<std::string> {
    auto it = table.find({r.info.name, r.info.type});
    // The client then waits until its context ends, so a test that wants a quick failure has to
    // script an error code instead.
    if (it == table.end()) return std::nullopt;
    return testdns::buildReply(r.bytes, it->second);
  };
}

// Queries go through real sockets; only the clock is replaced, by one that stands still at kNow.
Resolver realResolver() {
  return Resolver{exchangeDNS,
                  [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); }};
}

// Each call starts its own three seconds, which turn a question nobody answers into a failed
// assertion instead of a hang.
Context shortContext() { return Context::background().withTimeout(3s); }

std::vector<std::string> addressesOf(const std::vector<AddressTTL>& found) {
  std::vector<std::string> out;
  for (const auto& a : found) out.push_back(fmt::format("{}/{}", a.address, a.ttl));
  return out;
}

// ---------------------------------------------------------------- exchangeDNS

TEST(ExchangeDNS, ReturnsTheDatagramReply) {
  ScriptedDNS dns(
      zone({{{"www.example.com", kTypeA}, {.answers = {"www.example.com. 300 IN A 192.0.2.1"}}}}));
  auto q = queryMessage("www.example.com", kTypeA);
  ASSERT_TRUE(q.has_value());
  auto reply = exchangeDNS(shortContext(), dns.server(), "", q->bytes);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  auto parsed = parseResponse(*reply, q->id, "www.example.com", kTypeA);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(addressesOf(parsed->addresses), std::vector<std::string>{"192.0.2.1/300"});
  auto got = dns.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].tcp);
  EXPECT_EQ(got[0].bytes, q->bytes);
}

TEST(ExchangeDNS, TruncatedReplyIsAskedAgainOverTCPOnTheSamePort) {
  // The datagram carries no records, just the truncation flag, so the address checked below can
  // only have come over TCP.
  ScriptedDNS dns([](const Received& r) -> std::optional<std::string> {
    if (!r.tcp) return testdns::buildReply(r.bytes, {.tc = true});
    return testdns::buildReply(r.bytes, {.answers = {"big.example.com. 60 IN A 192.0.2.7"}});
  });
  auto q = queryMessage("big.example.com", kTypeA);
  ASSERT_TRUE(q.has_value());
  auto reply = exchangeDNS(shortContext(), dns.server(), "", q->bytes);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  auto parsed = parseResponse(*reply, q->id, "big.example.com", kTypeA);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(addressesOf(parsed->addresses), std::vector<std::string>{"192.0.2.7/60"});
  auto got = dns.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].tcp);
  EXPECT_TRUE(got[1].tcp);
  // The repeat uses the same bytes and thus the same ID; a fresh ID would make the parse against
  // q->id fail.
  EXPECT_EQ(got[1].bytes, q->bytes);
}

TEST(ExchangeDNS, RepliesTooShortForAHeaderAreInvalid) {
  // Both transports must refuse the short reply. For TCP the server first answers the datagram
  // with a truncated reply, since that is what makes the client switch.
  for (bool overTCP : {false, true}) {
    ScriptedDNS dns([overTCP](const Received& r) -> std::optional<std::string> {
      if (overTCP && !r.tcp) return testdns::buildReply(r.bytes, {.tc = true});
      // Five bytes, where a DNS header takes twelve. The length is passed because the last byte is
      // a NUL, at which a plain C string would end.
      return std::string("\x12\x34\x81\x80\x00", 5);
    });
    auto q = queryMessage("www.example.com", kTypeA);
    ASSERT_TRUE(q.has_value());
    auto reply = exchangeDNS(shortContext(), dns.server(), "", q->bytes);
    ASSERT_FALSE(reply.has_value()) << overTCP;
    EXPECT_EQ(reply.error().code(), "POLICY_RESOLVER_RESPONSE_INVALID") << reply.error().text();
    EXPECT_EQ(dns.received().size(), overTCP ? 2u : 1u);
  }
}

// Silence from the server must end with the context's own error, once through a deadline and once
// through cancelling, and the two are told apart by their texts.
TEST(ExchangeDNS, ALostReplyEndsWithTheContext) {
  ScriptedDNS dns([](const Received&) { return std::optional<std::string>(); });
  auto q = queryMessage("lost.example.com", kTypeA);
  ASSERT_TRUE(q.has_value());

  auto start = std::chrono::steady_clock::now();
  auto reply = exchangeDNS(Context::background().withTimeout(150ms), dns.server(), "", q->bytes);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().text(), "context deadline exceeded");
  // The lower bound shows that the call really waited for its 150 ms, with 10 ms of slack; the
  // upper one that it did not wait much longer.
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 2s);

  // Without a deadline only cancelling ends the wait.
  auto ctx = Context::background().withCancel();
  // The lambda holds a copy of ctx, and cancelling the copy ends the wait on the original, so
  // copies share one state. The jthread joins when the test returns, also after a failed
  // assertion.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  reply = exchangeDNS(ctx, dns.server(), "", q->bytes);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().text(), "context canceled");
  EXPECT_EQ(dns.received().size(), 2u);  // one datagram each: no retransmission
}

TEST(ExchangeDNS, BindsToTheNamedInterface) {
  ScriptedDNS dns(
      zone({{{"www.example.com", kTypeA}, {.answers = {"www.example.com. 300 IN A 192.0.2.1"}}}}));
  auto q = queryMessage("www.example.com", kTypeA);
  ASSERT_TRUE(q.has_value());
  auto missing = exchangeDNS(shortContext(), dns.server(), "velmornosuch0", q->bytes);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("bind to device velmornosuch0"), std::string::npos)
      << missing.error().text();
  // Binding fails before anything is sent, so the question cannot leave through another interface.
  EXPECT_TRUE(dns.received().empty());

  auto viaLoopback = exchangeDNS(shortContext(), dns.server(), "lo", q->bytes);
  if (!viaLoopback && viaLoopback.error().sysErrno() == EPERM)
    GTEST_SKIP() << "binding needs CAP_NET_RAW";
  ASSERT_TRUE(viaLoopback.has_value()) << viaLoopback.error().text();
  EXPECT_EQ(dns.received().size(), 1u);
}

// ---------------------------------------------------------------- lookupType

TEST(LookupType, NameErrorFromTheFirstServerIsFinal) {
  ScriptedDNS first(zone({{{"gone.example.com", kTypeA}, {.rcode = LDNS_RCODE_NXDOMAIN}}}));
  // This server would give an address, so asking it after the name error would show in the result
  // as well as in its count.
  ScriptedDNS second(
      zone({{{"gone.example.com", kTypeA}, {.answers = {"gone.example.com. 9 IN A 192.0.2.1"}}}}));
  auto got = realResolver().lookupType(shortContext(), "gone.example.com",
                                       {first.server(), second.server()}, kTypeA, "", 0, 0);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // A name error comes back as success with no addresses, which lets resolveOne tell a name
  // without records from a failed lookup.
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(first.received().size(), 1u);
  EXPECT_TRUE(second.received().empty());
}

TEST(LookupType, AFailedOrForeignReplyMovesToTheNextServerWithTheSameQuery) {
  // Two of the faulty replies carry an address ending in .66, which would show up in the result if
  // the ID or the response flag went unchecked.
  const std::pair<const char*, Reply> faults[] = {
      {"server failure", {.rcode = LDNS_RCODE_SERVFAIL}},
      {"wrong ID", {.idDelta = 7, .answers = {"www.example.com. 300 IN A 192.0.2.66"}}},
      {"not a response", {.qr = false, .answers = {"www.example.com. 300 IN A 192.0.2.66"}}},
      {"another question", {.question = "www.example.org. IN A"}},
  };
  for (const auto& [what, fault] : faults) {
    ScriptedDNS first(zone({{{"www.example.com", kTypeA}, fault}}));
    ScriptedDNS second(
        zone({{{"www.example.com", kTypeA}, {.answers = {"www.example.com. 40 IN A 192.0.2.2"}}}}));
    auto got = realResolver().lookupType(shortContext(), "www.example.com",
                                         {first.server(), second.server()}, kTypeA, "", 0, 0);
    ASSERT_TRUE(got.has_value()) << what << ": " << got.error().text();
    EXPECT_EQ(addressesOf(*got), std::vector<std::string>{"192.0.2.2/40"}) << what;
    auto asked1 = first.received(), asked2 = second.received();
    ASSERT_EQ(asked1.size(), 1u) << what;
    ASSERT_EQ(asked2.size(), 1u) << what;
    // lookupType builds the query once, before its loop over the servers, so even the random ID is
    // the same for both.
    EXPECT_EQ(asked1[0].bytes, asked2[0].bytes) << what;
  }
}

TEST(LookupType, EveryServerFailingGivesTheLastError) {
  ScriptedDNS first(zone({{{"www.example.com", kTypeA}, {.rcode = LDNS_RCODE_SERVFAIL}}}));
  ScriptedDNS second(zone({{{"www.example.com", kTypeA}, {.rcode = LDNS_RCODE_REFUSED}}}));
  auto got = realResolver().lookupType(shortContext(), "www.example.com",
                                       {first.server(), second.server()}, kTypeA, "", 0, 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "POLICY_RESOLVER_RESPONSE_INVALID");
  // Code 5 is REFUSED, from the second server; SERVFAIL from the first would read 2.
  EXPECT_NE(got.error().text().find("response code 5"), std::string::npos) << got.error().text();

  // With no servers the loop would leave nothing to report, so an empty list has an error of its
  // own.
  auto none = realResolver().lookupType(shortContext(), "www.example.com", {}, kTypeA, "", 0, 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), "POLICY_RESOLVER_NO_SERVER");
}

// h0.chain.test -> h1 -> ... -> h<hops>, which has an A record; one alias
// on the way has the shortest TTL.
testdns::Handler aliasChain(int hops) {
  std::map<std::pair<std::string, std::uint16_t>, Reply> table;
  for (int i = 0; i < hops; ++i) {
    // The short TTL sits on the fourth link, so a chain needs at least four hops to contain it. It
    // must be remembered through the later links, whose 900 would otherwise replace it.
    std::uint32_t ttl = i == 3 ? 45 : 900;
    table[{fmt::format("h{}.chain.test", i), kTypeA}] = {
        .answers = {fmt::format("h{}.chain.test. {} IN CNAME H{}.Chain.Test.", i, ttl, i + 1)}};
  }
  table[{fmt::format("h{}.chain.test", hops), kTypeA}] = {
      .answers = {fmt::format("h{}.chain.test. 3600 IN A 192.0.2.80", hops),
                  fmt::format("h{}.chain.test. 20 IN A 192.0.2.81", hops)}};
  return zone(std::move(table));
}

TEST(LookupType, FollowsEightAliasesAndCapsTheTTLByTheShortestLink) {
  ScriptedDNS dns(aliasChain(8));
  auto got =
      realResolver().lookupType(shortContext(), "h0.chain.test", {dns.server()}, kTypeA, "", 0, 0);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The ceiling is 900 after the first three links and min(900, 45) = 45 from the fourth on; the
  // final records get min(3600, 45) = 45 and min(20, 45) = 20.
  EXPECT_EQ(addressesOf(*got), (std::vector<std::string>{"192.0.2.80/45", "192.0.2.81/20"}));
  EXPECT_EQ(dns.received().size(), 9u);
}

TEST(LookupType, RefusesANinthAlias) {
  ScriptedDNS dns(aliasChain(9));
  auto got =
      realResolver().lookupType(shortContext(), "h0.chain.test", {dns.server()}, kTypeA, "", 0, 0);
  // h8 is asked at depth 8 and answers with an alias; the call for h9 then has depth 9 and fails
  // before it builds a query.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "POLICY_RESOLVER_CNAME_LIMIT");
  EXPECT_EQ(dns.received().size(), 9u);  // the tenth name is never asked
}

TEST(LookupType, RefusesAliasesToItselfOrWithoutTTL) {
  // SELF differs from the query in case alone, so it is caught after lower-casing. The target of
  // the zero-TTL alias has an address, so following that alias would succeed and be noticed.
  ScriptedDNS dns(zone({
      {{"self.example.com", kTypeA},
       {.answers = {"self.example.com. 60 IN CNAME SELF.example.com."}}},
      {{"zero.example.com", kTypeA},
       {.answers = {"zero.example.com. 0 IN CNAME other.example.com."}}},
      {{"other.example.com", kTypeA}, {.answers = {"other.example.com. 60 IN A 192.0.2.1"}}},
  }));
  for (const char* name : {"self.example.com", "zero.example.com"}) {
    auto got = realResolver().lookupType(shortContext(), name, {dns.server()}, kTypeA, "", 0, 0);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().code(), "POLICY_RESOLVER_CNAME_INVALID") << name;
  }
  EXPECT_TRUE(dns.receivedFor("other.example.com", kTypeA).empty());
}

// ---------------------------------------------------------------- resolveOne

TEST(ResolveOne, MergesBothTypesKeepingTheFirstOfEachAddress) {
  ScriptedDNS dns(zone({
      {{"www.example.com", kTypeA},
       {.answers = {"www.example.com. 300 IN A 192.0.2.9", "www.example.com. 0 IN A 192.0.2.5",
                    "www.example.com. 60 IN A 192.0.2.10", "www.example.com. 30 IN A 192.0.2.9"}}},
      {{"www.example.com", kTypeAAAA}, {.answers = {"www.example.com. 120 IN AAAA 2001:db8::1"}}},
      {{"v6only.example.com", kTypeA}, {.rcode = LDNS_RCODE_SERVFAIL}},
      {{"v6only.example.com", kTypeAAAA},
       {.answers = {"v6only.example.com. 10 IN AAAA 2001:db8::2"}}},
      {{"broken.example.com", kTypeA}, {.rcode = LDNS_RCODE_SERVFAIL}},
      {{"broken.example.com", kTypeAAAA}, {.rcode = LDNS_RCODE_SERVFAIL}},
  }));
  auto r = realResolver();
  auto got = r.resolveOne(shortContext(), kNow, "www.example.com", {dns.server()}, "");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->hostname, "www.example.com");
  // The TTL of 0 removes .5, the second record for .9 loses to the first with its 300 seconds, and
  // .10 sorts before .9 because addresses are compared as text.
  const std::vector<ResolvedAddress> want = {{"192.0.2.10", kNow + 60, "policy_resolver"},
                                             {"192.0.2.9", kNow + 300, "policy_resolver"},
                                             {"2001:db8::1", kNow + 120, "policy_resolver"}};
  EXPECT_EQ(got->addresses, want);

  // The failed A lookup is dropped because the AAAA lookup succeeded; two failures, as for the
  // third name, are needed for an error.
  got = r.resolveOne(shortContext(), kNow, "v6only.example.com", {dns.server()}, "");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->addresses,
            (std::vector<ResolvedAddress>{{"2001:db8::2", kNow + 10, "policy_resolver"}}));

  got = r.resolveOne(shortContext(), kNow, "broken.example.com", {dns.server()}, "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "POLICY_RESOLVER_QUERY_FAILED");
}

// ---------------------------------------------------------------- Resolve

// A resolver whose exchanges go to `dns` whatever server the request names
// (requests may only name ports 53 and 5335), counting what runs at once.
struct Forwarding {
  explicit Forwarding(const ScriptedDNS& dns) : target(dns.server()) {}

  // The returned resolver's Exchange points back at this object, so the Forwarding must stay in
  // place for as long as the resolver is used.
  Resolver resolver() {
    Resolver r = realResolver();
    r.Exchange = [this](const Context& ctx, const std::string& server, const std::string& iface,
                        const std::string& query) {
      {
        // Workers call this concurrently. The lock ends with the block, before the exchange; held
        // to the end, it would run the exchanges one at a time and peak would stay at 1.
        std::lock_guard lock(mu);
        askedServers.push_back(server);
      }
      int now = ++running;
      // Raises peak to `now` unless another thread has already stored as much. A failed swap
      // reloads `seen`: with now 5 and seen 3, a thread that stores 6 first makes seen 6 and the
      // loop ends.
      for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      auto reply = exchangeDNS(ctx, target, iface, query);
      --running;
      return reply;
    };
    return r;
  }

  std::string target;
  std::atomic<int> running{0}, peak{0};
  std::mutex mu;
  std::vector<std::string> askedServers;
};

TEST(Resolve, ReportsAnEntryPerNameSortedByName) {
  std::map<std::pair<std::string, std::uint16_t>, Reply> table;
  Request request{1, {}};
  // Counting down puts the request in reverse order, so the sorted entries cannot be the result of
  // keeping the order given.
  for (int i = 19; i >= 0; --i) {
    std::string name = fmt::format("n{:02}.example.com", i);
    if (i % 5 == 0) {
      // Unresolvable names are reported without addresses.
      table[{name, kTypeA}] = {.rcode = LDNS_RCODE_SERVFAIL};
      table[{name, kTypeAAAA}] = {.rcode = LDNS_RCODE_SERVFAIL};
    } else {
      table[{name, kTypeA}] = {
          .answers = {fmt::format("{}. {} IN A 192.0.2.{}", name, 100 + i, i)}};
      table[{name, kTypeAAAA}] = {.rcode = LDNS_RCODE_NXDOMAIN};
    }
    // The space, capitals and final dot must go before the name matches the table, and the
    // IPv4-mapped server must reach Exchange in plain IPv4 form.
    request.queries.push_back(
        {fmt::format(" N{:02}.Example.com.", i), {"[::ffff:127.0.0.1]:53"}, ""});
  }
  ScriptedDNS dns(zone(std::move(table)));
  Forwarding fwd(dns);
  auto got = fwd.resolver().Resolve(shortContext(), request);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->version, 1);
  EXPECT_EQ(got->resolvedAt, kNow);
  ASSERT_EQ(got->entries.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    const auto& entry = got->entries[static_cast<std::size_t>(i)];
    EXPECT_EQ(entry.hostname, fmt::format("n{:02}.example.com", i));
    if (i % 5 == 0) {
      EXPECT_TRUE(entry.addresses.empty()) << entry.hostname;
    } else {
      EXPECT_EQ(entry.addresses,
                (std::vector<ResolvedAddress>{
                    {fmt::format("192.0.2.{}", i), kNow + 100 + i, "policy_resolver"}}));
    }
  }
  EXPECT_EQ(dns.received().size(), 40u);
  EXPECT_LE(fwd.peak.load(), 8);
  // Read without the lock: Resolve has joined its workers before it returned.
  for (const auto& s : fwd.askedServers) EXPECT_EQ(s, "127.0.0.1:53");
}

TEST(Resolve, RefusesBadRequestsAndMissingSeamsBeforeAnyTraffic) {
  std::atomic<int> calls{0};
  Resolver r = realResolver();
  // Replaces the network by a counter, so a request that slipped through would be counted and not
  // sent.
  r.Exchange = [&](const Context&, const std::string&, const std::string&, const std::string&) {
    ++calls;
    return base::Result<std::string>(base::fail("unexpected"));
  };
  Request bad{1, {{"example.com", {"1.1.1.1:53"}, ""}, {"EXAMPLE.com", {"1.1.1.1:53"}, ""}}};
  auto got = r.Resolve(shortContext(), bad);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "POLICY_RESOLVER_REQUEST_INVALID");

  Request good{1, {{"example.com", {"1.1.1.1:53"}, ""}}};
  Resolver noClock{r.Exchange, nullptr};
  got = noClock.Resolve(shortContext(), good);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "POLICY_RESOLVER_NOT_CONFIGURED");
  Resolver noExchange{nullptr, r.Now};
  got = noExchange.Resolve(shortContext(), good);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "POLICY_RESOLVER_NOT_CONFIGURED");
  EXPECT_EQ(calls.load(), 0);

  // The request is valid, but the workers see the ended context before taking a query. No entry
  // arrives, and the shortfall is reported as the context's error.
  auto ended = Context::background().withCancel();
  ended.cancel();
  got = r.Resolve(ended, good);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "context canceled");
  EXPECT_EQ(calls.load(), 0);
}

TEST(Resolve, TheDeadlinePassingWhileNamesAreOutstandingFailsTheRequest) {
  std::map<std::pair<std::string, std::uint16_t>, Reply> table;
  Request request{1, {}};
  for (int i = 0; i < 12; ++i) {
    // The eight slow names are enough to occupy all eight workers once the fast ones are done,
    // each waiting for a reply until the deadline.
    std::string name = fmt::format("{}{}.example.com", i < 4 ? "fast" : "slow", i);
    request.queries.push_back({name, {"127.0.0.1:53"}, ""});
    if (i >= 4) continue;  // the slow names are never answered
    table[{name, kTypeA}] = {.answers = {fmt::format("{}. 60 IN A 192.0.2.{}", name, i)}};
    table[{name, kTypeAAAA}] = {.rcode = LDNS_RCODE_NXDOMAIN};
  }
  ScriptedDNS dns(zone(std::move(table)));
  Forwarding fwd(dns);
  auto start = std::chrono::steady_clock::now();
  auto got = fwd.resolver().Resolve(Context::background().withTimeout(300ms), request);
  auto took = std::chrono::steady_clock::now() - start;
  // The fast names may have been resolved by now, but an incomplete result is not returned.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "context deadline exceeded");
  EXPECT_LT(took, 2s);
  EXPECT_EQ(dns.receivedFor("fast0.example.com", kTypeA).size(), 1u);
}

}  // namespace
}  // namespace velmor::policyresolver
