// Access lists in the service: resolution merged into the stored record,
// the blocked prefixes per server, and the two endpoints and the refresh
// pass on a modelled router with an enabled server, whose DNS answers come
// from a script in the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "internal/awggateway/access_list.hpp"
#include "internal/awggateway/api.hpp"
#include "internal/awggateway/service.hpp"
#include "internal/testing/gateway_world.hpp"
#include "internal/testing/service_fixture.hpp"
#include "internal/base/text.hpp"
#include "internal/testing/testdns.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/testing/router_model.hpp"
#include "internal/testing/vpn_testdata.hpp"

namespace velmor::awggateway {
namespace {

namespace fs = std::filesystem;
using policyresolver::DomainResolution;
using policyresolver::ResolvedAddress;

// Epoch seconds at which the fixture's clock starts. Several expected JSON texts below hold sums
// worked out from it, such as 1780000600 for a 600 second TTL, so changing it means changing those
// literals too.
constexpr std::int64_t kNow = 1780000000;

// The second value of each pair is an absolute expiry in epoch seconds, not a TTL. The fixed
// hostname does not matter here, because mergeAccessResolution never reads it.
DomainResolution answer(std::vector<std::pair<std::string, std::int64_t>> addresses) {
  DomainResolution out{.hostname = "example.com", .addresses = {}};
  for (auto& [a, e] : addresses) out.addresses.push_back({a, e, std::string(policyresolver::kProvenance)});
  return out;
}

TEST(MergeAccessResolution, AnswersAddAndExpireFailuresKeep) {
  AccessResolution previous{.addresses = {{"192.0.2.1", kNow + 100}, {"192.0.2.2", kNow}, {"192.0.2.3", kNow + 9000}},
                            .updatedAt = kNow - 50,
                            .nextRefresh = kNow,
                            .stale = false};
  struct Case {
    std::string why;
    DomainResolution entry;
    AccessResolution want;
  };
  const std::vector<Case> cases{
      {"nothing found keeps every address, expired ones too, and retries in 30 s",
       answer({}),
       {previous.addresses, kNow - 50, kNow + 30, true}},
      {"an answer drops what expired and replaces an expiry, even a later one",
       answer({{"192.0.2.3", kNow + 60}, {"198.51.100.9", kNow + 120}}),
       {{{"192.0.2.1", kNow + 100}, {"192.0.2.3", kNow + 60}, {"198.51.100.9", kNow + 120}}, kNow, kNow + 60, false}},
      {"a short TTL is asked again after 30 s, mapped addresses are IPv4",
       answer({{"::ffff:203.0.113.5", kNow + 5}}),
       {{{"192.0.2.1", kNow + 100}, {"192.0.2.3", kNow + 9000}, {"203.0.113.5", kNow + 5}}, kNow, kNow + 30, false}},
      {"a long TTL is asked again after 300 s; IPv6 in its text form",
       answer({{"2001:DB8:0::7", kNow + 3600}}),
       {{{"192.0.2.1", kNow + 100}, {"192.0.2.3", kNow + 9000}, {"2001:db8::7", kNow + 3600}}, kNow, kNow + 300, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeAccessResolution(previous, c.entry, kNow), c.want) << c.why;
}

// Whoever serves a blocked name decides how many addresses it answers: a
// name keeps at most so many, those of its latest answer first (in the
// answer's order), then the older ones that expire last.
TEST(MergeAccessResolution, KeepsWhatTheNameAnswersNowAndAtMostSoMany) {
  std::vector<std::pair<std::string, std::int64_t>> flood;
  for (int i = 0; i < 3000; ++i) flood.emplace_back(fmt::format("10.{}.{}.{}", i / 65536, i / 256 % 256, i % 256), kNow + 86400);
  AccessResolution got = mergeAccessResolution({}, answer(flood), kNow);
  ASSERT_EQ(got.addresses.size(), kAccessMaxAddressesPerName);
  for (std::size_t i = 0; i < kAccessMaxAddressesPerName; ++i) EXPECT_TRUE(got.addresses.contains(flood[i].first)) << i;

  // Older addresses fill what the answer leaves, the latest expiries first.
  AccessResolution previous;
  for (int i = 0; i < 100; ++i) previous.addresses[fmt::format("192.0.2.{}", i)] = kNow + 1000 + i;
  got = mergeAccessResolution(previous, answer({{"198.51.100.1", kNow + 60}, {"198.51.100.2", kNow + 60}}), kNow);
  ASSERT_EQ(got.addresses.size(), kAccessMaxAddressesPerName);
  EXPECT_TRUE(got.addresses.contains("198.51.100.1"));
  EXPECT_TRUE(got.addresses.contains("198.51.100.2"));
  EXPECT_TRUE(got.addresses.contains("192.0.2.99"));
  EXPECT_TRUE(got.addresses.contains("192.0.2.38"));
  EXPECT_FALSE(got.addresses.contains("192.0.2.37")) << "the 62 latest of the older ones stay";
  EXPECT_EQ(got.nextRefresh, kNow + 60);
}

TEST(AccessPrefixes, ListsAndResolvedAddressesPerRoutedServer) {
  AccessLists lists;
  lists.global = {"a.example\n", "10.1.2.3/8\n"};
  lists.servers["office"] = {"b.example\na.example\n", "192.0.2.0/24\n"};
  // This server has a list but no entry in the routes, so its network must not show up in the
  // result.
  lists.servers["gone"] = {"", "198.51.100.0/24\n"};
  // A stored address may still be in IPv4-mapped form. It is unmapped before its length is taken,
  // so it becomes a /32 and not a /128.
  lists.resolved["a.example"] = {.addresses = {{"203.0.113.1", kNow - 1}, {"::ffff:203.0.113.2", kNow}}};
  lists.resolved["b.example"] = {.addresses = {{"2001:db8::9", kNow}}};
  // Prefixes are gathered by walking the names of the lists and looking each one up, so a
  // resolution that no list asks for is never reached.
  lists.resolved["unlisted.example"] = {.addresses = {{"203.0.113.99", kNow}}};
  // The server "home" has a route but no list of its own and gets just the global entries.
  std::map<std::string, ServerRoute> routes{{"office", {}}, {"home", {}}};
  auto got = accessPrefixes(lists, routes);
  ASSERT_TRUE(got) << got.error().text();
  auto text = [](const std::vector<base::IPPrefix>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.toString());
    return base::join(out, " ");
  };
  ASSERT_EQ(got->size(), 2u) << "only servers with a route entry";
  // Expired addresses are blocked still; a name in both lists comes twice.
  EXPECT_EQ(text(got->at("home")), "10.0.0.0/8 203.0.113.1/32 203.0.113.2/32");
  // The networks come first and the addresses of the names after them. The two addresses of
  // a.example appear twice because both lists name it, and b.example comes last although its list
  // has it on the first line.
  EXPECT_EQ(text(got->at("office")),
            "10.0.0.0/8 192.0.2.0/24 203.0.113.1/32 203.0.113.2/32 203.0.113.1/32 203.0.113.2/32 2001:db8::9/128");

  // Only the list of "office" names b.example, yet the whole call fails: one unreadable address
  // leaves no result for "home" either.
  lists.resolved["b.example"].addresses["not-an-address"] = kNow;
  auto bad = accessPrefixes(lists, routes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "ACL_STATE_INVALID");
  // The bad address is still stored, but a server's lists are compiled before its addresses are
  // read, so the list error is the one returned. It carries the server's name and the line within
  // the list.
  lists.servers["office"].cidrs = "300.0.0.0/8\n";
  auto broken = accessPrefixes(lists, routes);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "office:ACL_CIDR_LINE:1");
}

// A DNS world in the test: records per name and type, answered through
// the resolver's exchange without any socket.
struct ScriptedNames {
  // Held by the exchange while it uses the fields below. The tests set those fields without it, so
  // they must do so between requests and passes, not while one is running.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> records;  // "name TYPE" -> zone lines
  bool silent = false;                                       // every exchange fails
  std::vector<std::string> asked;                            // "server name TYPE"
  std::function<void()> during;                              // runs inside the first exchange

  // The returned function keeps a bare pointer to this object, which therefore has to outlive the
  // service that was given the function.
  policyresolver::ExchangeFunc exchange() {
    return [this](const base::Context&, const std::string& server, const std::string&,
                  const std::string& query) -> Result<std::string> {
      std::function<void()> hook;
      policyresolver::testdns::Reply reply;
      auto info = policyresolver::testdns::parseQuery(query);
      // Any type other than A is treated as AAAA, which is enough as long as these two are the
      // only ones asked for.
      const std::string type = info.type == policyresolver::kTypeA ? "A" : "AAAA";
      {
        std::lock_guard lock(mu);
        asked.push_back(server + " " + info.name + " " + type);
        // Swapping takes the hook out under the lock, so it runs for one exchange only. An
        // exchange that fails because of silent takes it out as well and returns before running
        // it, so the two should not be set together.
        std::swap(hook, during);
        if (silent) return base::fail("i/o timeout");
        auto it = records.find(info.name + " " + type);
        if (it != records.end()) reply.answers = it->second;
        // NXDOMAIN is for names without a record of either type. A name with only an A record,
        // such as short.example, gets an empty but successful reply to its AAAA question.
        if (it == records.end() && !records.contains(info.name + " A") && !records.contains(info.name + " AAAA")) {
          reply.rcode = 3;  // NXDOMAIN
        }
      }
      // Runs after the lock is released: a hook that makes the service resolve names comes back
      // into this function and would otherwise block on mu.
      if (hook) hook();
      return policyresolver::testdns::buildReply(query, reply);
    };
  }
};

// Brings up a service on the modelled router through the API itself, so that the lists have an
// enabled server to act on. Tests move time through clock_, script DNS through dns_, and then
// compare the API's replies, the stored file and the router's nftables state.
class AccessApi : public ::testing::Test {
 protected:
  AccessApi() {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/velmor-access-api-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    paths_ = base::Paths::under(root_.string());
    model_ = testing::awgRouter(paths_, kNow);
    ServiceOptions options = testing::awgRouterOptions(root_.string(), paths_, model_);
    // The lambda copies the shared pointer, not the number, so a later store to *clock_ is seen by
    // the running service.
    options.now = [clock = clock_] { return base::SystemTime(std::chrono::seconds(clock->load())); };
    options.dnsExchange = dns_->exchange();
    service_ = Service::New(options);
    EXPECT_TRUE(service_->Init(base::Context::background()));
    api_ = std::make_unique<ControlApi>(*service_);
    boost::json::object body{{"name", "up1"},
                             {"transport", "amneziawgv3"},
                             {"method", "text"},
                             {"config_text", testing::gatewayUplinkConfig()}};
    // The uplink is created and enabled before the server, which names up1 as its egress
    // interface.
    ok("/v1/uplinks/create", boost::json::serialize(body));
    ok("/v1/uplinks/toggle", R"({"name":"up1","transport":"amneziawgv3","enabled":true})");
    ok("/v1/servers/create",
       R"({"name":"srv1","transport":"amneziawgv3","listen_port":51830,"server_address":"10.70.0.1/24",)"
       R"("client_network":"10.70.0.0/24","published_endpoint":"203.0.113.2:51830","egress_interface":"up1"})");
    ok("/v1/servers/toggle", R"({"name":"srv1","enabled":true})");
    // The two TTLs fall outside the refresh bounds on either side: 600 s is cut to a refresh after
    // 300 s, and 5 s is raised to 30 s.
    dns_->records = {{"blocked.example A", {"blocked.example. 600 IN A 198.51.100.20"}},
                     {"blocked.example AAAA", {"blocked.example. 600 IN AAAA 2001:db8::20"}},
                     {"short.example A", {"short.example. 5 IN A 198.51.100.30"}}};
  }
  ~AccessApi() override { fs::remove_all(root_); }

  std::pair<int, std::string> call(const std::string& path, const std::string& body, const char* method = "POST") {
    return testing::apiCall(*api_, path, body, method);
  }
  // A status other than 200 is recorded as a failure and gives an empty object, so a caller that
  // then uses at() on the reply throws.
  boost::json::object ok(const std::string& path, const std::string& body, const char* method = "POST") {
    auto [status, reply] = call(path, body, method);
    EXPECT_EQ(status, 200) << path << " " << body << " -> " << reply;
    if (status != 200) return {};
    return boost::json::parse(reply).as_object();
  }
  // An empty server name means the global list.
  static std::string save(const std::string& server, const std::string& domains, const std::string& cidrs) {
    boost::json::object list{{"domains", domains}, {"cidrs", cidrs}};
    return boost::json::serialize(boost::json::object{{"server", server}, {"list", list}});
  }
  // Returns the raw bytes, so comparing two results also shows changes in layout. A missing file
  // reads as an empty string.
  std::string file() const {
    std::ifstream in(paths_.stateDir + "/access-lists.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The router's gateway table, set elements included. No address the
  // tests block appears anywhere else in it.
  std::string aclLines() const {
    std::string out;
    for (const auto& line : base::split(model_->stateText(), '\n')) {
      if (line.starts_with("nft inet velmor_awg_gateway ")) out += line + "\n";
    }
    return out;
  }
  // Counts from the creation of the model, setup included, so a test has to compare it with a
  // count taken earlier.
  int nftLoads() const {
    int n = 0;
    for (const auto& c : model_->calls()) n += c.starts_with("nft --file") ? 1 : 0;
    return n;
  }

  fs::path root_;
  base::Paths paths_;
  std::shared_ptr<std::atomic<std::int64_t>> clock_ = std::make_shared<std::atomic<std::int64_t>>(kNow);
  std::shared_ptr<ScriptedNames> dns_ = std::make_shared<ScriptedNames>();
  std::shared_ptr<velmor::testing::RouterModel> model_;
  // Declared after dns_ and therefore destroyed before it, as the exchange function given to the
  // service points into *dns_ without owning it. The API object is built on the service and
  // follows it for the same reason.
  std::unique_ptr<Service> service_;
  std::unique_ptr<ControlApi> api_;
};

TEST_F(AccessApi, NoFileReadsAsNoLists) {
  // Without resolutions the reply has no "resolved" member at all; ASaveDuringTheResolutionWins
  // relies on that.
  EXPECT_EQ(call("/v1/access-lists", "", "GET"),
            std::make_pair(200, std::string(R"({"global":{"domains":"","cidrs":""},"servers":{}})")));
}

TEST_F(AccessApi, SaveResolvesStoresAndBlocks) {
  auto reply = ok("/v1/access-lists/save",
                  save("", "# work hours\nBlocked.Example. // at the desk\n\nshort.example\n", "192.0.2.10/24\n"));
  EXPECT_EQ(reply.at("global").as_object().at("domains").as_string(),
            "# work hours\nBlocked.Example. // at the desk\n\nshort.example\n")
      << "stored as typed";
  const auto& resolved = reply.at("resolved").as_object();
  const auto& blocked = resolved.at("blocked.example").as_object();
  EXPECT_EQ(boost::json::serialize(blocked),
            R"({"addresses":{"198.51.100.20":1780000600,"2001:db8::20":1780000600},"updated_at":1780000000,)"
            R"("next_refresh":1780000300,"stale":false})");
  EXPECT_EQ(resolved.at("short.example").as_object().at("next_refresh").as_int64(), kNow + 30);
  // Both resolvers are there to be asked; the first answered.
  for (const auto& a : dns_->asked) EXPECT_TRUE(a.starts_with("1.1.1.1:53 ")) << a;

  std::string acl = aclLines();
  EXPECT_NE(acl.find("192.0.2.0/24"), std::string::npos) << acl;
  EXPECT_NE(acl.find("198.51.100.20"), std::string::npos) << acl;
  EXPECT_NE(acl.find("198.51.100.30"), std::string::npos) << acl;
  EXPECT_NE(acl.find("2001:db8::20"), std::string::npos) << acl;
  EXPECT_NE(acl.find("velmor:srv1:acl-out"), std::string::npos) << acl;
  EXPECT_NE(acl.find("velmor:srv1:acl-return"), std::string::npos) << acl;

  // The stored record is what GET answers, resolutions included.
  auto [status, stored] = call("/v1/access-lists", "", "GET");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(boost::json::parse(stored).as_object(), reply);
  struct stat st{};
  ASSERT_EQ(::stat((paths_.stateDir + "/access-lists.json").c_str(), &st), 0);
  // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly 0600.
  // StoredListsAreChecked shows that a file with mode 0644 is turned down on reading.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A server's own list adds to the global one for that server.
  auto own = ok("/v1/access-lists/save", save("srv1", "", "203.0.113.0/25\n"));
  EXPECT_EQ(own.at("servers").as_object().at("srv1").as_object().at("cidrs").as_string(), "203.0.113.0/25\n");
  EXPECT_NE(aclLines().find("203.0.113.0/25"), std::string::npos) << aclLines();
  EXPECT_NE(aclLines().find("192.0.2.0/24"), std::string::npos) << aclLines();
}

TEST_F(AccessApi, RefusalsChangeNothing) {
  // A valid save first, so that the file and the router both hold something a refused request
  // could damage.
  ok("/v1/access-lists/save", save("", "blocked.example\n", "192.0.2.0/24\n"));
  const std::string before = file();
  const std::string router = model_->stateText();
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  std::string many;
  for (int i = 0; i < 4097; ++i) many += "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\n";
  // Each label keeps to the 63 bytes DNS allows, so only the total is wrong: 63 + 63 + 63 + 62 and
  // three dots make 254, one more than a name may have.
  std::string longName = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                         std::string(62, 'd');  // 254 bytes
  const std::vector<Case> cases{
      {save("", "a.example\n\n#x\nb.example\nc.example\nd.example\n10.0.0.1\n", "bad\n"), 400,
       R"({"error":{"code":"ACL_DOMAIN_LINE","line":7}})"},
      {save("", "ok.example\n", "\n// note\n::ffff:10.0.0.1\n"), 400, R"({"error":{"code":"ACL_CIDR_LINE","line":3}})"},
      {save("", "", "fe80::1%eth0\n"), 400, R"({"error":{"code":"ACL_CIDR_LINE","line":1}})"},
      {save("", longName + "\n", ""), 400, R"({"error":{"code":"ACL_DOMAIN_LINE","line":1}})"},
      {save("", "", std::string(131073, '#')), 400, R"({"error":{"code":"ACL_TOO_LARGE"}})"},
      {save("", "", many), 400, R"({"error":{"code":"ACL_TOO_LARGE"}})"},
      {save("nosuch", "", ""), 400, R"({"error":{"code":"ACL_SERVER_INVALID"}})"},
      {save("../x", "", ""), 400, R"({"error":{"code":"ACL_SERVER_INVALID"}})"},
      {R"({"server":"","list":{"domains":"","cidrs":""},"extra":1})", 400, R"({"error":{"code":"BAD_REQUEST"}})"},
      {R"({"server":"","list":{"domains":1}})", 400, R"({"error":{"code":"BAD_REQUEST"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("/v1/access-lists/save", c.body), std::make_pair(c.status, c.reply)) << c.body.substr(0, 120);
    EXPECT_EQ(file(), before);
    EXPECT_EQ(model_->stateText(), router);
  }
}

TEST_F(AccessApi, TooManyNamesOverAllLists) {
  std::string global, own;
  // The prefixes g and s keep the names apart. Names are counted once over all lists, so 1500 and
  // 600 distinct ones make 2100, while names shared by both lists would not add up.
  for (int i = 0; i < 1500; ++i) global += "g" + std::to_string(i) + ".example\n";
  for (int i = 0; i < 600; ++i) own += "s" + std::to_string(i) + ".example\n";
  dns_->silent = true;  // nothing need be answered to count
  ok("/v1/access-lists/save", save("", global, ""));
  const std::string before = file();
  EXPECT_EQ(call("/v1/access-lists/save", save("srv1", own, "")),
            std::make_pair(400, std::string(R"({"error":{"code":"ACL_TOO_LARGE"}})")));
  EXPECT_EQ(file(), before);
}

// The names of one list keep at most as many addresses together as a list
// may have entries, each the same share; the whole record always fits
// what its reader takes. A DNS server that answers thousands of addresses
// for every name, and new ones on every ask, cannot make it unreadable.
TEST_F(AccessApi, NamesAnsweringThousandsOfAddressesCannotMakeTheStateUnreadable) {
  std::string names;
  // Each name and round gets its own second number, n * 16 + round, which reaches 211 at most
  // here, so no two blocks overlap. The TTL of a day keeps earlier rounds from expiring, which
  // leaves it to the bounds to push them out.
  auto flood = [&](int round) {
    for (int n = 0; n < 14; ++n) {
      std::string name = fmt::format("flood{}.example", n);
      std::vector<std::string> lines;
      for (int i = 0; i < 3000; ++i) {
        lines.push_back(fmt::format("{}. 86400 IN A 10.{}.{}.{}", name, (n * 16 + round) % 256, i / 256, i % 256));
      }
      dns_->records[name + " A"] = lines;
    }
  };
  for (int n = 0; n < 14; ++n) names += fmt::format("flood{}.example\n", n);
  for (int n = 0; n < 100; ++n) names += fmt::format("many{}.example\n", n);
  for (int n = 0; n < 100; ++n) {
    std::vector<std::string> lines;
    // 64 addresses are just what one name may keep, so with the flooding names all 114 reach that
    // cap and the list bound has to cut them further.
    for (int i = 0; i < 64; ++i) lines.push_back(fmt::format("many{}.example. 600 IN A 172.16.{}.{}", n, n, i));
    dns_->records[fmt::format("many{}.example A", n)] = lines;
  }
  flood(0);
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_LE(file().size(), statefile::kMaxFileSize);
    auto [status, reply] = call("/v1/access-lists", "", "GET");
    // Inside a lambda a failed ASSERT leaves only the lambda; the test itself goes on with the
    // next round.
    ASSERT_EQ(status, 200) << reply.substr(0, 200);
    std::size_t total = 0;
    const auto lists = boost::json::parse(reply);
    for (const auto& [name, resolution] : lists.at("resolved").as_object()) {
      std::size_t n = resolution.at("addresses").as_object().size();
      EXPECT_LE(n, kAccessMaxAddressesPerName) << name;
      total += n;
    }
    EXPECT_LE(total, kAccessMaxAddressesPerList);
    // All 114 names hold equally many addresses, so the share is the largest whole number that
    // fits 114 times into the bound. What is left over is then less than 114.
    EXPECT_GE(total, kAccessMaxAddressesPerList - 114) << "each name of the full list keeps its share";
  };
  ok("/v1/access-lists/save", save("", names, ""));
  check("after the save");
  EXPECT_NE(aclLines().find("172.16.99."), std::string::npos) << "every name keeps a share";
  // New addresses on every ask: the passes replace, never add up.
  for (int round = 1; round <= 3; ++round) {
    flood(round);
    *clock_ = kNow + 300 * round;
    service_->accessListsPass(base::Context::background());
    check("after a pass");
  }
  // And the daemon reads its state back as it starts.
  auto restarted = Service::New(testing::awgRouterOptions(root_.string(), paths_, model_));
  EXPECT_TRUE(restarted->Init(base::Context::background()));
}

// Lists whose names and resolutions together would not fit the record
// are refused as too large, and the stored lists stay as they were.
TEST_F(AccessApi, ListsThatCannotBeStoredWithTheirNamesAreRefused) {
  // Seven lists (six of servers deleted since, whose lists stay) of the
  // same 514 names of 253 bytes: a file just under the limit.
  std::string domains;
  // Each name is 63 + 63 + 63 + 61 bytes and three dots, 253 in all. With the line end, 514 of
  // them make 130556 bytes, less than the 131073 refused for one list, so it is the record as a
  // whole that grows too large.
  for (int i = 0; i < 514; ++i) {
    domains += fmt::format("a{:062d}.{}.{}.{}\n", i, std::string(63, 'b'), std::string(63, 'c'), std::string(61, 'd'));
  }
  AccessLists planted;
  planted.global.domains = domains;
  for (const char* server : {"srv1", "old1", "old2", "old3", "old4", "old5"}) planted.servers[server].domains = domains;
  // Written directly because the API refuses lists for servers it does not know, such as old1.
  ASSERT_TRUE(statefile::Write(paths_.stateDir + "/access-lists.json", planted));
  const std::string before = file();
  ASSERT_LT(before.size(), statefile::kMaxFileSize);
  ASSERT_EQ(call("/v1/access-lists", "", "GET").first, 200);
  dns_->silent = true;  // an entry per name, even without an answer
  // Trimming can only take addresses away, and these entries have none. The names and their
  // timestamps alone push the record over the limit, so there is nothing left to cut.
  EXPECT_EQ(call("/v1/access-lists/save", save("", domains, "")),
            std::make_pair(400, std::string(R"({"error":{"code":"ACL_TOO_LARGE"}})")));
  EXPECT_EQ(file(), before);
  // The refresh pass meets the same wall, and leaves the file as it is.
  service_->accessListsPass(base::Context::background());
  EXPECT_EQ(file(), before);
}

TEST_F(AccessApi, UnchangedRulesLeaveTheFirewallAlone) {
  ok("/v1/access-lists/save", save("", "blocked.example\n", "192.0.2.0/24\n"));
  const int loads = nftLoads();
  // The text differs but compiles to the same entries, so the file is rewritten while nft is not
  // called.
  ok("/v1/access-lists/save", save("", "blocked.example # still\n", "192.0.2.0/24 // same\n"));
  EXPECT_EQ(nftLoads(), loads) << "only comments changed";
  EXPECT_NE(file().find("still"), std::string::npos);
  ok("/v1/access-lists/save", save("", "blocked.example\n", "192.0.2.0/23\n"));
  EXPECT_EQ(nftLoads(), loads + 1);
}

TEST_F(AccessApi, AFailedApplyPutsThePreviousListsBack) {
  ok("/v1/access-lists/save", save("", "", "192.0.2.0/24\n"));
  const std::string before = file();
  const std::string acl = aclLines();
  // With every load failing, both the new rules and the return to the old ones fail, which has an
  // error code of its own. The file must still go back to the earlier lists.
  model_->failAlways("nft", {"--file"});
  EXPECT_EQ(call("/v1/access-lists/save", save("", "", "198.51.100.0/24\n")),
            std::make_pair(503, std::string(R"({"error":{"code":"ACL_ROLLBACK_FAILED"}})")))
      << "the old rules cannot be loaded again either";
  EXPECT_EQ(file(), before);
  model_->clearFailures();
  // Now only the first load fails. Putting the old rules back works, so the caller gets the
  // firewall's error and the router ends up as it was.
  model_->failOnce("nft", {"--file"});
  EXPECT_EQ(call("/v1/access-lists/save", save("", "", "198.51.100.0/24\n")),
            std::make_pair(503, std::string(R"({"error":{"code":"AWG_GATEWAY_FIREWALL_FAILED"}})")));
  EXPECT_EQ(file(), before);
  EXPECT_EQ(aclLines(), acl);
}

TEST_F(AccessApi, StoredListsAreChecked) {
  struct Case {
    std::string content;
    std::string code;
  };
  // Errors in stored lists give 503 without a line number, unlike the 400 for a bad request. A bad
  // line in the global list keeps its own code, while one in a server's list is reported as
  // ACL_STATE_INVALID.
  const std::vector<Case> cases{
      {"{not json", "ACL_STATE_INVALID"},
      {R"({"global":{"domains":"","cidrs":""},"servers":{"..":{"domains":"","cidrs":""}}})", "ACL_SERVER_INVALID"},
      {R"({"global":{"domains":"*.example","cidrs":""},"servers":{}})", "ACL_DOMAIN_LINE"},
      {R"({"global":{"domains":"","cidrs":""},"servers":{"srv1":{"domains":"","cidrs":"x"}}})",
       "ACL_STATE_INVALID"},
  };
  for (const auto& c : cases) {
    // Written with mode 0600, so that the content and not the mode is what gets refused.
    ASSERT_TRUE(statefile::Bytes(paths_.stateDir + "/access-lists.json", c.content, 0600));
    EXPECT_EQ(call("/v1/access-lists", "", "GET"),
              std::make_pair(503, std::string(R"({"error":{"code":")" + c.code + R"("}})")))
        << c.content;
  }
  ASSERT_TRUE(statefile::Bytes(paths_.stateDir + "/access-lists.json", "{}", 0644));
  EXPECT_EQ(call("/v1/access-lists", "", "GET").second, R"({"error":{"code":"ACL_STATE_INVALID"}})")
      << "a file others may read is not trusted";
}

TEST_F(AccessApi, RefreshPassFollowsTheNamesAndKeepsWhatFailed) {
  ok("/v1/access-lists/save", save("", "blocked.example\nshort.example\n", ""));
  auto stored = [&] {
    auto lists = boost::json::parse(call("/v1/access-lists", "", "GET").second).as_object();
    return lists.at("resolved").as_object();
  };
  const auto ctx = base::Context::background();

  // Nothing is due yet: no question, no write.
  dns_->asked.clear();
  const std::string before = file();
  service_->accessListsPass(ctx);
  EXPECT_TRUE(dns_->asked.empty());
  EXPECT_EQ(file(), before);

  // short.example is due after 30 s, and its new address joins the old.
  *clock_ = kNow + 30;
  dns_->records["short.example A"] = {"short.example. 5 IN A 198.51.100.31"};
  service_->accessListsPass(ctx);
  // Only short.example is asked for, as blocked.example is not due before 300 s. The new address
  // expires 5 s after this pass, at kNow + 35, and the first one ran out at kNow + 5 and is
  // dropped by the merge.
  EXPECT_EQ(dns_->asked, (std::vector<std::string>{"1.1.1.1:53 short.example A", "1.1.1.1:53 short.example AAAA"}));
  EXPECT_EQ(boost::json::serialize(stored().at("short.example").as_object().at("addresses")),
            R"({"198.51.100.31":1780000035})")
      << "the old address had expired";
  EXPECT_NE(aclLines().find("198.51.100.31"), std::string::npos);

  // The resolvers stop answering: names turn stale and stay blocked.
  *clock_ = kNow + 300;
  dns_->silent = true;
  service_->accessListsPass(ctx);
  auto after = stored();
  EXPECT_TRUE(after.at("blocked.example").as_object().at("stale").as_bool());
  // A failed try is repeated after 30 s, hence 300 + 30, while updated_at stays at the last real
  // answer.
  EXPECT_EQ(after.at("blocked.example").as_object().at("next_refresh").as_int64(), kNow + 330);
  EXPECT_EQ(after.at("blocked.example").as_object().at("updated_at").as_int64(), kNow);
  EXPECT_NE(aclLines().find("198.51.100.20"), std::string::npos) << "still blocked";
  EXPECT_NE(aclLines().find("198.51.100.31"), std::string::npos) << "expired, still blocked";

  // A name taken out of every list loses its entry and its addresses.
  dns_->silent = false;
  // The save drops resolutions whose name is no longer in any list, and the firewall's addresses
  // follow from what remains.
  ok("/v1/access-lists/save", save("", "blocked.example\n", ""));
  EXPECT_FALSE(stored().contains("short.example"));
  EXPECT_EQ(aclLines().find("198.51.100.31"), std::string::npos);
}

TEST_F(AccessApi, ASaveDuringTheResolutionWins) {
  ok("/v1/access-lists/save", save("", "blocked.example\n", ""));
  *clock_ = kNow + 600;
  dns_->during = [this] {
    // The loop resolves without the mutex: a request runs meanwhile.
    auto [status, reply] = call("/v1/access-lists/save", save("", "", "192.0.2.0/24\n"));
    EXPECT_EQ(status, 200) << reply;
  };
  service_->accessListsPass(base::Context::background());
  auto lists = boost::json::parse(call("/v1/access-lists", "", "GET").second).as_object();
  EXPECT_EQ(lists.at("global").as_object().at("cidrs").as_string(), "192.0.2.0/24\n");
  EXPECT_FALSE(lists.contains("resolved")) << "the pass's result for the old lists was dropped";
  EXPECT_EQ(aclLines().find("198.51.100.20"), std::string::npos) << aclLines();
  EXPECT_NE(aclLines().find("192.0.2.0/24"), std::string::npos) << aclLines();
}

TEST_F(AccessApi, ABatchTheResolverRefusesMakesItsNamesStale) {
  ok("/v1/access-lists/save", save("", "blocked.example\n", ""));
  *clock_ = kNow + 600;
  // A single-label name is a valid entry but no resolver question.
  auto reply = ok("/v1/access-lists/save", save("", "blocked.example\nlocalhost\n", ""));
  const auto& resolved = reply.at("resolved").as_object();
  EXPECT_TRUE(resolved.at("blocked.example").as_object().at("stale").as_bool());
  EXPECT_TRUE(resolved.at("localhost").as_object().at("stale").as_bool());
  // The name had no earlier entry to fall back on, so it is stored with no addresses and blocks
  // nothing.
  EXPECT_TRUE(resolved.at("localhost").as_object().at("addresses").as_object().empty());
  EXPECT_NE(aclLines().find("198.51.100.20"), std::string::npos) << "the old address is kept";
}

}  // namespace
}  // namespace velmor::awggateway
