// The uplink endpoints through the control API, on a modelled router.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/awggateway/api.hpp"
#include "internal/awggateway/service.hpp"
#include "internal/testing/service_fixture.hpp"
#include "internal/base/text.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/testing/router_model.hpp"
#include "internal/testing/vpn_testdata.hpp"
#include "internal/testing/snapshot.hpp"

namespace velmor::awggateway {
namespace {

namespace fs = std::filesystem;
using base::http::Request;
using base::http::Response;

// Builds a complete profile from the shared test keys. The tests vary only the endpoint and the
// allowed networks, because those two decide which routes an uplink needs and whether its endpoint
// is accepted.
std::string config(const std::string& endpoint = "198.51.100.10:51820", const std::string& allowed = "10.99.0.0/24") {
  return "[Interface]\nPrivateKey = " + vpn::testdata::kPrivate + "\nAddress = 10.8.0.2/32\nJc = 4\nJmin = 40\n"
         "Jmax = 70\nS1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n\n[Peer]\nPublicKey = " + vpn::testdata::kPublic +
         "\nPresharedKey = " + vpn::testdata::kPreshared + "\nAllowedIPs = " + allowed + "\nEndpoint = " + endpoint +
         "\n";
}

// Builds the JSON body for the text method. `extra` is raw JSON such as "colour":"red", without a
// leading comma, so a test can add fields the object above does not have.
std::string input(const std::string& name, const std::string& transport, const std::string& text,
                  const std::string& extra = "") {
  boost::json::object o{{"name", name}, {"transport", transport}, {"method", "text"}, {"config_text", text}};
  std::string body = boost::json::serialize(o);
  // The insert goes just before the closing brace: {...,"config_text":"..."} becomes
  // {...,"config_text":"...","colour":"red"}. Nothing escapes `extra`, so it has to be valid JSON
  // members by itself.
  if (!extra.empty()) body.insert(body.size() - 1, "," + extra);
  return body;
}

// Gives each test its own temporary root, router model, service and control API, all built in the
// constructor. Tests send requests straight to the API object and then look at the three places a
// change can show: the reply, the files below the root and the router's state. The members are
// declared in the order they depend on each other, so the API is destroyed before the service it
// was built on.
class UplinkApi : public ::testing::Test {
 protected:
  explicit UplinkApi(testing::Env env = {{"VELMOR_UPLINK_DEVICE", "wan0"},
                                                                 {"VELMOR_UPLINK_GATEWAY", " 192.0.2.1 "}})
      : env_(std::move(env)) {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/velmor-uplink-api-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    paths_ = base::Paths::under(root_.string());
    // The model maps unit name prefixes to the directories their configurations live in. Its fixed
    // clock makes times predictable: 1780000000 is 2026-05-28T20:26:40Z, which the status test
    // expects as "collected_at".
    model_ = std::make_shared<velmor::testing::RouterModel>(velmor::testing::RouterModelOptions{
        .templates = {{"awg-quick@", paths_.amneziawgDir}, {"velmor-awg-v3@", paths_.amneziawgV3Dir}},
        .now = 1780000000});
    // The explicit chmod makes the mode 0755 whatever umask the test process runs with.
    for (const auto* dir : {&paths_.wireguardDir, &paths_.amneziawgDir, &paths_.amneziawgV3Dir}) {
      fs::create_directories(*dir);
      ::chmod(dir->c_str(), 0755);
    }
    for (const char* line : {"ip link add wan0 type veth peer name wan0p", "ip link set wan0 up", "ip link set wan0p up",
                             "ip addr add 192.0.2.2/24 dev wan0", "ip route add default via 192.0.2.1 dev wan0"}) {
      // A constructor cannot use gtest's ASSERT macros, which return from the function, so a
      // failed step is reported here and construction goes on.
      EXPECT_TRUE(model_->run(line)) << line;
    }
    // The service starts only once the directories and the default route exist, and the API comes
    // last because it is built on the service.
    service_ = Service::New(testing::serviceOptions(root_.string(), model_, env_));
    EXPECT_TRUE(service_->Init(base::Context::background()));
    api_ = std::make_unique<ControlApi>(*service_);
  }
  ~UplinkApi() override { fs::remove_all(root_); }

  // Calls the handler directly without a socket, so the content length that an HTTP parser would
  // have set is filled in by hand.
  Response post(const std::string& path, const std::string& body) {
    Request r;
    r.method = "POST";
    r.target = path;
    r.contentLength = body.size();
    r.body = body;
    return api_->ServeHTTP(r);
  }

  // Status and body, the trailing newline dropped.
  std::pair<int, std::string> call(const std::string& path, const std::string& body) {
    Response r = post(path, body);
    std::string text = r.body;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return {r.status, text};
  }

  // This is the whole body of an error reply. Tests compare it exactly, so a reply that carried
  // more than the code would fail them.
  std::string error(const std::string& code) { return R"({"error":{"code":")" + code + R"("}})"; }

  // Every file below the root with its bytes, and the router.
  std::string snapshot() const {
    // Comparing this text before and after a request covers both stored files and router changes,
    // so a leftover on either side shows up.
    return velmor::testing::treeText(root_.string()) + "---\n" + model_->stateText();
  }

  // Returns the raw bytes, so key order and spacing count in comparisons. A missing file reads as
  // an empty string.
  std::string stateFile() const {
    std::ifstream in(paths_.stateDir + "/gateway.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::Env env_;
  fs::path root_;
  base::Paths paths_;
  std::shared_ptr<velmor::testing::RouterModel> model_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<ControlApi> api_;
};

// Walks one uplink through its whole life and ends by comparing with the first snapshot, so each
// step relies on the state the previous one left. The request spells the transport " AmneziaWG "
// as well, and the replies must show it trimmed and in lower case.
TEST_F(UplinkApi, PreviewCreateEnableDisableDelete) {
  std::string initial = snapshot();
  // Blanks around the name: the uplink, its route record and the record's
  // key all name "awg1".
  const std::string body = input(" awg1 ", " AmneziaWG ", config(), R"("route_all_traffic":true)");
  auto [status, preview] = call("/v1/uplinks/preview", body);
  EXPECT_EQ(status, 200) << preview;
  EXPECT_NE(preview.find(R"(},"endpoint":"198.51.100.10:51820","route":{"name":"awg1","transport":"amneziawg",)"
                         R"("endpoint":"198.51.100.10","gateway":"192.0.2.1","device":"wan0"}})"),
            std::string::npos)
      << preview;
  EXPECT_NE(preview.find(R"("endpoint":"198.51.100.10:51820")"), std::string::npos);
  EXPECT_EQ(snapshot(), initial) << "a preview changes nothing";

  auto [created, reply] = call("/v1/uplinks/create", body);
  ASSERT_EQ(created, 200) << reply;
  EXPECT_EQ(reply, R"({"state":"created","name":"awg1","transport":"amneziawg","active":false,"autostart":false})");
  // The record's key is the transport and the name joined by a slash. Creating stores the route
  // record although the uplink is still neither active nor started at boot.
  EXPECT_EQ(stateFile(), R"({"schema":1,"routes":{},"uplink_routes":{"amneziawg/awg1":{"name":"awg1",)"
                         R"("transport":"amneziawg","endpoint":"198.51.100.10","gateway":"192.0.2.1","device":"wan0"}}})");
  // The request asked for route_all_traffic, so a false value here shows that the flag was
  // overridden and not merely left at a default.
  auto record = service_->vpn().uplinkStore().load("amneziawg", "awg1");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->routeAllTraffic) << "the gateway's uplinks never carry the default route";

  // The object is left open on purpose: each call below appends its own members, or just the
  // closing brace.
  const std::string ref = R"({"name":"awg1","transport":"amneziawg")";
  EXPECT_EQ(call("/v1/uplinks/toggle", ref + R"(,"enabled":true})"),
            std::make_pair(200, std::string(R"({"state":"enabled","name":"awg1","transport":"amneziawg","active":true,"autostart":true})")));
  std::string router = model_->stateText();
  EXPECT_NE(router.find("198.51.100.10 via 192.0.2.1 dev wan0 proto 242"), std::string::npos) << router;
  EXPECT_NE(router.find("10.99.0.0/24 dev awg1 proto 242"), std::string::npos) << router;

  auto [dstatus, details] = call("/v1/uplinks/details", ref + "}");
  ASSERT_EQ(dstatus, 200) << details;
  auto parsed = boost::json::parse(details).as_object();
  // Details return the configuration twice: the masked copy must hold neither the private nor the
  // preshared key, while "config" carries the real private key.
  EXPECT_EQ(parsed.at("masked_config").as_string().find(vpn::testdata::kPrivate), std::string::npos);
  EXPECT_EQ(parsed.at("masked_config").as_string().find(vpn::testdata::kPreshared), std::string::npos);
  EXPECT_NE(parsed.at("config").as_string().find(vpn::testdata::kPrivate), std::string::npos);
  EXPECT_TRUE(parsed.at("active").as_bool());

  // An active uplink refuses deletion even when confirmed, so it has to be disabled first. The
  // same delete request then succeeds.
  EXPECT_EQ(call("/v1/uplinks/delete", ref + R"(,"confirm":true})"), std::make_pair(400, error("VPN_TUNNEL_ACTIVE")));
  EXPECT_EQ(call("/v1/uplinks/toggle", ref + R"(,"enabled":false})").first, 200);
  auto [deleted, gone] = call("/v1/uplinks/delete", ref + R"(,"confirm":true})");
  EXPECT_EQ(deleted, 200) << gone;
  EXPECT_EQ(stateFile(), R"({"schema":1,"routes":{},"uplink_routes":{}})");
  // The state file did not exist at the start, and deletion leaves one with empty tables behind.
  // It is removed here so that the rest can be compared with the first snapshot.
  fs::remove(paths_.stateDir + "/gateway.json");
  EXPECT_EQ(snapshot(), initial);
}

// Each refused request must give its exact status and code and leave files and router as they
// were.
TEST_F(UplinkApi, RefusalsChangeNothing) {
  struct Case {
    std::string path, body;
    int status;
    std::string code;
  };
  // Unlike the open object in the test above, this holds only the members, so each case adds both
  // braces.
  const std::string ref = R"("name":"awg1","transport":"amneziawg")";
  // Some cases sit on a boundary. The name "a234567890123456" has 16 characters, one more than a
  // Linux interface name may have. Details refuse " amneziawg" with its leading blank, although
  // create trims the transport. A "confirm" of "yes" is a string and not true, so it counts as
  // missing. A delete body that is not JSON at all is also answered as lacking confirmation, not
  // as a bad request.
  const std::vector<Case> cases = {
      {"/v1/uplinks/create", input("awg1", "wireguard", config()), 400, "AWG_GATEWAY_UPLINK_PROTOCOL_INVALID"},
      {"/v1/uplinks/preview", input("awg1", "openvpn", config()), 400, "AWG_GATEWAY_UPLINK_PROTOCOL_INVALID"},
      {"/v1/uplinks/create", input("awg1", "amneziawg", config("vpn.example.test:51820")), 400,
       "AWG_GATEWAY_UPLINK_ENDPOINT_IPV4_REQUIRED"},
      {"/v1/uplinks/create", input("awg1", "amneziawg", config("[2001:db8::1]:51820")), 400,
       "AWG_GATEWAY_UPLINK_ENDPOINT_IPV4_REQUIRED"},
      {"/v1/uplinks/create", input("..", "amneziawg", config()), 400, "VPN_INVALID_NAME"},
      {"/v1/uplinks/create", input("a234567890123456", "amneziawg", config()), 400, "VPN_INVALID_NAME"},
      {"/v1/uplinks/create", input("awg1", "amneziawg", config(), R"("colour":"red")"), 400, "BAD_REQUEST"},
      {"/v1/uplinks/create", "{\"name\":", 400, "BAD_REQUEST"},
      {"/v1/uplinks/create", input("awg1", "amneziawg", "[Interface]\nPrivateKey = nope\n"), 400, "VPN_CONFIG_INVALID"},
      {"/v1/uplinks/details", R"({"name":"awg1","transport":" amneziawg"})", 400, "AWG_GATEWAY_UPLINK_PROTOCOL_INVALID"},
      {"/v1/uplinks/adopt", "{" + ref + "}", 400, "VPN_ADOPT_CONFIRMATION_REQUIRED"},
      {"/v1/uplinks/adopt", "{" + ref + R"(,"confirm":"yes"})", 400, "VPN_ADOPT_CONFIRMATION_REQUIRED"},
      {"/v1/uplinks/delete", "nonsense", 400, "VPN_DELETE_CONFIRMATION_REQUIRED"},
      {"/v1/uplinks/update", input("awg1", "amneziawg", config()), 400, "AWG_GATEWAY_UPLINK_PROTOCOL_INVALID"},
      {"/v1/uplinks/toggle", "{" + ref + R"(,"enabled":true})", 503, "VPN_TUNNEL_NOT_FOUND"},
      {"/v1/uplinks/delete", R"({"name":"nothere","transport":"system","confirm":true})", 404,
       "AWG_SYSTEM_UPLINK_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    // Taken anew for each case, so a change is blamed on the request that made it and not on a
    // later one.
    std::string before = snapshot();
    EXPECT_EQ(call(c.path, c.body), std::make_pair(c.status, error(c.code)));
    EXPECT_EQ(snapshot(), before);
  }
  // A configuration the transport's own tool refuses.
  std::string before = snapshot();
  // The same body creates an uplink in other tests, so this refusal can only come from the one
  // failing strip call.
  model_->failOnce("awg-quick", {"strip"});
  EXPECT_EQ(call("/v1/uplinks/create", input("awg1", "amneziawg", config())),
            std::make_pair(400, error("VPN_CONFIG_PREFLIGHT_FAILED")));
  EXPECT_EQ(snapshot(), before);
}

// Creating must leave no trace when its route record cannot be saved: the uplink must not remain
// without the gateway's state knowing it.
TEST_F(UplinkApi, CreateIsUndoneWhenTheStateCannotBeWritten) {
  DiskState future;
  // The service writes schema 1, so a file marked 2 is one it refuses to use. It is planted before
  // the snapshot and must come through the failed request unchanged.
  future.schema = 2;
  ASSERT_TRUE(statefile::Write(paths_.stateDir + "/gateway.json", future));
  std::string before = snapshot();
  EXPECT_EQ(call("/v1/uplinks/create", input("awg1", "amneziawg", config())),
            std::make_pair(500, error("AWG_GATEWAY_STATE_INVALID")));
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(service_->vpn().uplinkStore().load("amneziawg", "awg1").error().code(), "VPN_TUNNEL_NOT_FOUND");
}

// Adoption takes over a tunnel that was set up outside the API. The first half covers success, the
// second a tunnel whose route cannot be recorded.
TEST_F(UplinkApi, AdoptKeepsTheUnitAndIsReleasedWhenItCannotBeRecorded) {
  // Writes the configuration and starts the unit directly on the model, so the service has no
  // record of it. The assertion inside ends only this lambda and not the test that calls it.
  auto unmanaged = [&](const std::string& name, const std::string& text) {
    std::string path = paths_.amneziawgDir + "/" + name + ".conf";
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
    ASSERT_TRUE(model_->run("systemctl enable --now awg-quick@" + name + ".service"));
  };
  unmanaged("home", config());
  auto [status, reply] = call("/v1/uplinks/adopt", R"({"name":"home","transport":"amneziawg","confirm":true})");
  ASSERT_EQ(status, 200) << reply;
  EXPECT_EQ(reply, R"({"state":"adopted","name":"home","transport":"amneziawg","active":true,"autostart":true})");
  EXPECT_NE(stateFile().find(R"("amneziawg/home":{"name":"home")"), std::string::npos);
  // Enabled at boot: its routes are applied at once.
  EXPECT_NE(model_->stateText().find("198.51.100.10 via 192.0.2.1 dev wan0 proto 242"), std::string::npos);

  unmanaged("far", config("far.example.test:51820"));
  // Taken after "far" is already running, so equality below also means that its unit is still
  // enabled and started.
  std::string before = snapshot();
  // The host name in the endpoint gives the same code as in create, but with status 500 instead of
  // 400.
  EXPECT_EQ(call("/v1/uplinks/adopt", R"({"name":"far","transport":"amneziawg","confirm":true})"),
            std::make_pair(500, error("AWG_GATEWAY_UPLINK_ENDPOINT_IPV4_REQUIRED")));
  EXPECT_EQ(snapshot(), before) << "released again, its unit untouched";
}

// System uplinks share the endpoints but need no configuration text. The router model has no
// interface called wan2, and the requests still succeed, so the name need not exist when it is
// registered.
TEST_F(UplinkApi, SystemUplinksThroughTheUplinkEndpoints) {
  std::string before = snapshot();
  EXPECT_EQ(call("/v1/uplinks/preview", R"({"name":" wan2 ","transport":"SYSTEM","method":"text"})"),
            std::make_pair(200, std::string(R"({"uplink":{"name":"wan2"},"egress_interface":"@system:wan2"})")));
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(call("/v1/uplinks/create", R"({"name":" wan2 ","transport":"system","method":"text"})").first, 200);
  // The first create sent " wan2 " and this one sends "wan2". The conflict shows that names are
  // trimmed before they are stored and compared.
  EXPECT_EQ(call("/v1/uplinks/create", R"({"name":"wan2","transport":"system","method":"text"})"),
            std::make_pair(409, error("AWG_SYSTEM_UPLINK_EXISTS")));
  EXPECT_EQ(call("/v1/uplinks/create", R"({"name":"..","transport":"system","method":"text"})"),
            std::make_pair(400, error("VPN_INVALID_NAME")));
  EXPECT_EQ(call("/v1/uplinks/delete", R"({"name":"wan2","transport":"system","confirm":true})"),
            std::make_pair(200, std::string(R"({"ok":true})")));
  EXPECT_EQ(stateFile(), R"({"schema":1,"routes":{},"uplink_routes":{}})");
}

// A managed uplink has an interface only while it runs, so awg1 is created and enabled before the
// inventory is read.
TEST_F(UplinkApi, InterfaceInventoryMarksRunningManagedUplinks) {
  ASSERT_EQ(call("/v1/uplinks/create", input("awg1", "amneziawg", config())).first, 200);
  ASSERT_EQ(call("/v1/uplinks/toggle", R"({"name":"awg1","transport":"amneziawg","enabled":true})").first, 200);
  // This pair is never brought up and gets no address, which gives the rows with an empty address
  // list and "up" false.
  ASSERT_TRUE(model_->run("ip link add bare type veth peer name barep"));
  auto tunnels = service_->vpn().Tunnels(base::Context::background());
  ASSERT_TRUE(tunnels);
  // The list of tunnels is what separates awg1 from the other interfaces: it is the one row with
  // "tunnel" true.
  auto found = interfaceInventory(base::Context::background(), *model_, tunnels->tunnels);
  ASSERT_TRUE(found) << found.error().text();
  std::vector<std::string> rows;
  for (const auto& i : sortedInterfaces(*found)) rows.push_back(base::json::encode(i));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"({"name":"awg1","addresses":["10.8.0.2/32"],"up":true,"tunnel":true})",
                      R"({"name":"bare","addresses":[],"up":false,"tunnel":false})",
                      R"({"name":"barep","addresses":[],"up":false,"tunnel":false})",
                      R"({"name":"lo","addresses":["127.0.0.1/8","::1/128"],"up":true,"tunnel":false})",
                      R"({"name":"wan0","addresses":["192.0.2.2/24"],"up":true,"tunnel":false})",
                      R"({"name":"wan0p","addresses":[],"up":true,"tunnel":false})"}));
  // When the address listing fails, the result is an error and not an empty inventory, which would
  // look like a router without interfaces.
  model_->failOnce("ip", {"-j", "address", "show"});
  EXPECT_FALSE(interfaceInventory(base::Context::background(), *model_, {}));
}

// Sets up one uplink for each health value, two system uplinks and known counters, then reads all
// of it from a single status reply.
TEST_F(UplinkApi, StatusShowsUplinkHealthFromTheHandshakeAge) {
  for (int i : {1, 2, 3}) {
    std::string n = std::to_string(i);
    ASSERT_EQ(call("/v1/uplinks/create", input("awg" + n, "amneziawg",
                                               config("198.51.100." + n + "0:51820", "10.9" + n + ".0.0/24")))
                  .first,
              200);
  }
  // The third uplink stays off, which is what makes its health "disabled".
  for (const char* name : {"awg1", "awg2"}) {
    ASSERT_EQ(call("/v1/uplinks/toggle", std::string(R"({"transport":"amneziawg","enabled":true,"name":")") + name +
                                             "\"}")
                  .first,
              200);
  }
  // Created with wan9 first, while the reply lists wan2 first, so the order is by name and not by
  // creation.
  ASSERT_EQ(call("/v1/uplinks/create", R"({"name":"wan9","transport":"system","method":"text"})").first, 200);
  ASSERT_EQ(call("/v1/uplinks/create", R"({"name":"wan2","transport":"system","method":"text"})").first, 200);
  // The two ages lie on either side of the limit: a handshake 180 seconds old still counts as
  // ready, and 181 is degraded.
  model_->setHandshakeAge("awg1", 180);
  model_->setHandshakeAge("awg2", 181);
  // The two counters differ so that swapped receive and transmit values would show below.
  model_->setTransfer("awg1", 10, 20);
  Request get;
  get.method = "GET";
  get.target = "/v1/status";
  Response r = api_->ServeHTTP(get);
  ASSERT_EQ(r.status, 200) << r.body;
  auto status = boost::json::parse(r.body).as_object();
  EXPECT_EQ(boost::json::serialize(status.at("uplink_health")), R"({"awg1":"ready","awg2":"degraded","awg3":"disabled"})");
  EXPECT_EQ(boost::json::serialize(status.at("system_uplinks")), R"([{"name":"wan2"},{"name":"wan9"}])");
  EXPECT_EQ(boost::json::serialize(status.at("servers")), "[]");
  EXPECT_EQ(boost::json::serialize(status.at("routes")), "{}");
  EXPECT_EQ(status.at("collected_at").as_string(), "2026-05-28T20:26:40Z");
  auto awg1 = status.at("uplinks").as_array().at(0).as_object();
  EXPECT_EQ(awg1.at("handshake_age_seconds").as_int64(), 180);
  EXPECT_EQ(awg1.at("rx_bytes").as_int64(), 10) << r.body;
  EXPECT_EQ(awg1.at("tx_bytes").as_int64(), 20) << r.body;
  // The disabled awg3 has no interface, and registering wan2 and wan9 created none.
  EXPECT_EQ(status.at("interfaces").as_array().size(), 5u);  // lo, wan0, wan0p, awg1, awg2

  // Server rows come later; a stored server is not silently left out.
  ASSERT_TRUE(statefile::Bytes(service_->vpn().serverStore().recordsDir() + "/amneziawg--office.json",
                               R"({"schema":1,"name":"office","transport":"amneziawg"})", 0600));
  r = api_->ServeHTTP(get);
  EXPECT_EQ(r.status, 503);
}

// Starts the service with an IPv6 gateway. Initialisation still succeeds, as the base constructor
// checks, so the problem appears only when an uplink is requested.
class UplinkApiWithoutRoute : public UplinkApi {
 protected:
  UplinkApiWithoutRoute() : UplinkApi({{"VELMOR_UPLINK_DEVICE", "wan0"}, {"VELMOR_UPLINK_GATEWAY", "2001:db8::1"}}) {}
};

TEST_F(UplinkApiWithoutRoute, EveryUplinkChangeNeedsTheUplinkRoute) {
  std::string before = snapshot();
  // The body is one that succeeds under the default environment, so the gateway setting alone
  // causes the refusal. Preview gives the same error as create.
  for (const char* path : {"/v1/uplinks/preview", "/v1/uplinks/create"}) {
    EXPECT_EQ(call(path, input("awg1", "amneziawg", config())),
              std::make_pair(400, error("AWG_GATEWAY_UPLINK_ROUTE_UNAVAILABLE")))
        << path;
  }
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace velmor::awggateway
