/*
 * Exercises the system uplink operations, the endpoint parser and the host route code against a
 * service in a temporary directory and a simulated router. The first group creates, previews and
 * deletes uplinks through the service, then compares the state file with its earlier text, so a
 * refused call is shown to leave no trace. The parser tests and the makeUplinkRoute tests are
 * tables of inputs with the expected address, route or error code. The last group calls
 * reconcileUplinkRoute on a prepared router model and compares the model's whole text before and
 * after, which catches side effects as well as the wanted route.
 */
#include "internal/awggateway/system_uplinks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/awggateway/service.hpp"
#include "internal/testing/service_fixture.hpp"
#include "internal/testing/router_model.hpp"

namespace velmor::awggateway {
namespace {

namespace fs = std::filesystem;
using testing::Env;

// A service below `root` on a machine without the VPN tools, whose runner
// is `model` and whose environment is `env`.
std::unique_ptr<Service> makeService(const fs::path& root, std::shared_ptr<velmor::testing::RouterModel> model,
                                     Env env = {}) {
  return Service::New(testing::serviceOptions(root.string(), std::move(model), std::move(env)));
}

// Each test gets its own directory, router model and service, so the state starts without a file.
// The model is shared with the service, which lets TearDown inspect the calls the service made.
class SystemUplinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmor-sysuplink-XXXXXX";
    root_ = mkdtemp(tmpl);
    service_ = makeService(root_, model_);
    // Made up front because one test writes the state file directly, before any operation of the
    // service has stored something.
    fs::create_directories(service_->stateDir());
  }
  void TearDown() override {
    // System uplinks are bookkeeping only: nothing here touches the router.
    EXPECT_TRUE(model_->calls().empty());
    fs::remove_all(root_);
  }

  // The raw bytes of the state file, so that tests also notice a rewrite that would decode to the
  // same state. A missing file reads as an empty string.
  std::string stored() const {
    std::ifstream in(service_->statePath());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // Servers whose current and chosen egress are as given.
  void storeRoutes(const std::vector<std::pair<std::string, std::string>>& egresses) {
    DiskState state = *service_->loadState();
    for (const auto& [current, preferred] : egresses) {
      // The name is built from the map's size before the insertion, so on a state without routes
      // the pairs become srv0, srv1, srv2 in the order given.
      std::string name = "srv" + std::to_string(state.routes.size());
      state.routes[name] = ServerRoute{.serverName = name,
                                       .transport = "amneziawgv3",
                                       .clientNetwork = "10.70.0.1/24",
                                       .preferredEgressInterface = preferred,
                                       .egressInterface = current,
                                       .accessMode = "client"};
    }
    // Goes through the service's own writer, so later operations load these routes just as they
    // load stored uplinks.
    ASSERT_TRUE(service_->writeState(state));
  }

  fs::path root_;
  std::shared_ptr<velmor::testing::RouterModel> model_ = std::make_shared<velmor::testing::RouterModel>();
  std::unique_ptr<Service> service_;
};

// Surrounding white space is trimmed before the rule is applied, which is why " .. " is refused
// like ".." while "..." passes. The length limit is tested from both sides: the 15 character name
// is stored and the 16 character one is refused.
TEST_F(SystemUplinks, NameRule) {
  struct Case {
    std::string name;
    std::string stored;  // "" when refused with VPN_INVALID_NAME
  };
  const Case cases[] = {
      {" wan2 ", "wan2"},
      {"\twan3\n", "wan3"},
      {"fifteen-chars-x", "fifteen-chars-x"},
      {"A.b_c-9", "A.b_c-9"},
      {"...", "..."},
      {"", ""},
      {"   ", ""},
      {".", ""},
      {"..", ""},
      {" .. ", ""},
      {"sixteen-chars-xx", ""},
      {"in side", ""},
      {"wan/2", ""},
      {"w\xc3\xa4n", ""},
      {"wan:2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    // Taken anew for each row because accepted names pile up in the same service: the count must
    // grow by one from this row's start, not from an empty state.
    DiskState before = *service_->loadState();
    auto created = service_->SystemUplinkCreate(c.name, true);
    DiskState after = *service_->loadState();
    if (c.stored.empty()) {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().text(), "VPN_INVALID_NAME");
      // Comparing whole states shows that a refused name changes no other entry either.
      EXPECT_EQ(after, before);
      continue;
    }
    ASSERT_TRUE(created) << created.error().text();
    // The trimmed name has to appear in the reply, in the egress value and as both key and name in
    // the stored state.
    EXPECT_EQ(created->uplink, SystemUplink{.name = c.stored});
    EXPECT_EQ(created->egressInterface, "@system:" + c.stored);
    EXPECT_EQ(after.systemUplinks.at(c.stored), SystemUplink{.name = c.stored});
    EXPECT_EQ(after.systemUplinks.size(), before.systemUplinks.size() + 1);
  }
}

TEST_F(SystemUplinks, PreviewStoresNothingAndCreateRefusesADuplicate) {
  auto preview = service_->SystemUplinkCreate(" wan2 ", false);
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_EQ(base::json::encode(*preview), R"({"uplink":{"name":"wan2"},"egress_interface":"@system:wan2"})");
  // The directory exists since SetUp, so a missing file here means that the preview wrote nothing,
  // not even an empty state.
  EXPECT_FALSE(fs::exists(service_->statePath()));

  ASSERT_TRUE(service_->SystemUplinkCreate(" wan2 ", true));
  // The exact text pins the field order and the empty maps as well as the entry, and serves below
  // as proof that the refused duplicates did not touch the file.
  const std::string once = R"({"system_uplinks":{"wan2":{"name":"wan2"}},"schema":1,"routes":{},"uplink_routes":{}})";
  EXPECT_EQ(stored(), once);

  // A preview is checked against the state too, so it gives the same refusal that the real create
  // would.
  for (bool store : {false, true}) {
    auto again = service_->SystemUplinkCreate("wan2", store);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "AWG_SYSTEM_UPLINK_EXISTS");
  }
  EXPECT_EQ(stored(), once);
}

TEST_F(SystemUplinks, DeleteRefusesWhatIsMissingOrInUse) {
  // Three uplinks, one for each situation: wan2 is only the chosen egress of a server, wan3 only
  // the current one, and wan4 is used by none. Either use is enough to block the removal.
  for (const char* name : {"wan2", "wan3", "wan4"}) ASSERT_TRUE(service_->SystemUplinkCreate(name, true));
  // srv0 failed over away from wan2 but returns there; srv1 is on wan3 now.
  storeRoutes({{"awg1", "@system:wan2"}, {"@system:wan3", "awg1"}, {"@system", "@system"}});
  // Read after the routes are stored, since it is the baseline for every refused deletion.
  const std::string before = stored();

  struct Case {
    const char* name;
    const char* code;
  };
  const Case refused[] = {
      {"wan2", "AWG_SYSTEM_UPLINK_IN_USE"},
      {"wan3", "AWG_SYSTEM_UPLINK_IN_USE"},
      {"nope", "AWG_SYSTEM_UPLINK_NOT_FOUND"},
      {" wan4", "AWG_SYSTEM_UPLINK_NOT_FOUND"},  // names are taken exactly as sent
      {"", "AWG_SYSTEM_UPLINK_NOT_FOUND"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto st = service_->SystemUplinkDelete(c.name);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), c.code);
    EXPECT_EQ(stored(), before);
  }

  // srv2 uses plain "@system", which names no uplink and so does not hold wan4 back.
  ASSERT_TRUE(service_->SystemUplinkDelete("wan4"));
  DiskState after = *service_->loadState();
  EXPECT_EQ(sortedSystemUplinks(after), (std::vector<SystemUplink>{{"wan2"}, {"wan3"}}));
  // Deleting an uplink leaves the server routes as they are.
  EXPECT_EQ(after.routes.size(), 3u);
  auto gone = service_->SystemUplinkDelete("wan4");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "AWG_SYSTEM_UPLINK_NOT_FOUND");
}

// A state file with schema 2 cannot be loaded, and each operation that needs it must answer with
// the loader's code instead of treating the state as empty or the uplink as missing.
TEST_F(SystemUplinks, OperationsPassStateErrorsOn) {
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the service reads it.
  std::ofstream(service_->statePath()) << R"({"schema":2,"routes":{}})";
  // Sets the mode explicitly, so that it does not depend on the umask of the test run.
  ASSERT_EQ(::chmod(service_->statePath().c_str(), 0600), 0);
  auto preview = service_->SystemUplinkCreate("wan2", false);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().code(), "AWG_GATEWAY_STATE_INVALID");
  auto deleted = service_->SystemUplinkDelete("wan2");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().code(), "AWG_GATEWAY_STATE_INVALID");
  // A named uplink has to be looked up, so the load error comes first and not
  // AWG_GATEWAY_EGRESS_INVALID.
  auto egress = service_->validateSystemEgress("@system:wan2");
  ASSERT_FALSE(egress);
  EXPECT_EQ(egress.error().code(), "AWG_GATEWAY_STATE_INVALID");
  // Egresses that name no system uplink do not need the state.
  EXPECT_TRUE(service_->validateSystemEgress("@system"));
  EXPECT_TRUE(service_->validateSystemEgress("awg1"));
  // The failed operations must not have replaced the unreadable state with a fresh one.
  EXPECT_EQ(stored(), R"({"schema":2,"routes":{}})");
}

// What follows "@system:" is matched exactly against the stored names: no trimming, no case
// folding and no cut at a second colon. A plain interface name such as "awg1" passes although no
// such interface was set up.
TEST_F(SystemUplinks, ValidateSystemEgress) {
  ASSERT_TRUE(service_->SystemUplinkCreate("wan2", true));
  struct Case {
    const char* egress;
    bool ok;
  };
  const Case cases[] = {
      {"@system:wan2", true}, {"@system", true},          {"awg1", true},
      {"@system:", false},    {"@system:wan3", false},    {"@system: wan2", false},
      {"@system:WAN2", false}, {"@system:wan2:x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.egress);
    auto st = service_->validateSystemEgress(c.egress);
    EXPECT_EQ(st.has_value(), c.ok);
    // The second condition keeps error() from being called on a result that holds a value, which
    // would be undefined when the expectation above has already failed.
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().text(), "AWG_GATEWAY_EGRESS_INVALID");
    }
  }
}

TEST(SortedSystemUplinks, ByNameInByteOrder) {
  DiskState state;
  for (const char* name : {"wan2", "Wan9", "a", "wan10", "_x", "-y"}) state.systemUplinks[name] = {name};
  // A hand-edited file may store a name other than its key: what is shown
  // is the name, so that is what orders the list.
  state.systemUplinks["zz"] = {"0first"};
  std::vector<std::string> names;
  for (const auto& u : sortedSystemUplinks(state)) names.push_back(u.name);
  // The order follows the byte values: "-" is 0x2d, "0" is 0x30, "W" is 0x57, "_" is 0x5f and "a"
  // is 0x61. "wan10" comes before "wan2" because "1" is less than "2"; digits are not read as
  // numbers.
  EXPECT_EQ(names, (std::vector<std::string>{"-y", "0first", "Wan9", "_x", "a", "wan10", "wan2"}));
  EXPECT_TRUE(sortedSystemUplinks(DiskState{}).empty());
}

TEST(EndpointIPv4, AcceptsOnlyIPv4HostsWithAPort) {
  struct Case {
    const char* endpoint;
    const char* want;  // the address, or the error code
  };
  const Case cases[] = {
      {"198.51.100.7:51820", "198.51.100.7"},
      {"  198.51.100.7:51820\n", "198.51.100.7"},
      {"[::ffff:198.51.100.7]:51820", "198.51.100.7"},
      {"[::ffff:c633:6407]:51820", "198.51.100.7"},
      {"[198.51.100.7]:51820", "198.51.100.7"},
      {"198.51.100.7:", "198.51.100.7"},
      {"198.51.100.7", "VPN_ENDPOINT_INVALID"},
      {"", "VPN_ENDPOINT_INVALID"},
      {"2001:db8::7:51820", "VPN_ENDPOINT_INVALID"},
      {"[2001:db8::7]", "VPN_ENDPOINT_INVALID"},
      {"[2001:db8::7]:51820", "AWG_GATEWAY_UPLINK_ENDPOINT_IPV4_REQUIRED"},
      {"[::1]:51820", "AWG_GATEWAY_UPLINK_ENDPOINT_IPV4_REQUIRED"},
      {"vpn.example.com:51820", "AWG_GATEWAY_UPLINK_ENDPOINT_IPV4_REQUIRED"},
      {"localhost:51820", "AWG_GATEWAY_UPLINK_ENDPOINT_IPV4_REQUIRED"},
      {":51820", "AWG_GATEWAY_UPLINK_ENDPOINT_IPV4_REQUIRED"},
      {"198.51.100.007:51820", "AWG_GATEWAY_UPLINK_ENDPOINT_IPV4_REQUIRED"},
      {"198.51.100.256:51820", "AWG_GATEWAY_UPLINK_ENDPOINT_IPV4_REQUIRED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto got = endpointIPv4(c.endpoint);
    // Address and error code share one column; they cannot be mistaken for each other, as no code
    // looks like a dotted address.
    EXPECT_EQ(got ? *got : got.error().code(), c.want);
  }
}

// Device and gateway come from the environment and are trimmed. The mapped form "::ffff:..." is
// accepted for the endpoint but not for the gateway, which has to be written as plain dotted IPv4.
TEST(MakeUplinkRoute, NeedsADeviceAndAnIPv4NextHop) {
  char tmpl[] = "/tmp/velmor-uplinkroute-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  struct Case {
    Env env;
    const char* endpoint;
    const char* want;  // "" for the route below, else the error code
  };
  const Env good{{"VELMOR_UPLINK_DEVICE", "wan0"}, {"VELMOR_UPLINK_GATEWAY", "192.0.2.254"}};
  const Case cases[] = {
      {good, "198.51.100.7:51820", ""},
      {{{"VELMOR_UPLINK_DEVICE", " wan0\t"}, {"VELMOR_UPLINK_GATEWAY", "  192.0.2.254 "}}, "[::ffff:198.51.100.7]:1",
       ""},
      {good, "198.51.100.7", "VPN_ENDPOINT_INVALID"},
      {good, "[2001:db8::7]:51820", "AWG_GATEWAY_UPLINK_ENDPOINT_IPV4_REQUIRED"},
      {{{"VELMOR_UPLINK_GATEWAY", "192.0.2.254"}}, "198.51.100.7:51820", "AWG_GATEWAY_UPLINK_ROUTE_UNAVAILABLE"},
      {{{"VELMOR_UPLINK_DEVICE", "  "}, {"VELMOR_UPLINK_GATEWAY", "192.0.2.254"}}, "198.51.100.7:51820",
       "AWG_GATEWAY_UPLINK_ROUTE_UNAVAILABLE"},
      {{{"VELMOR_UPLINK_DEVICE", "wan0"}}, "198.51.100.7:51820", "AWG_GATEWAY_UPLINK_ROUTE_UNAVAILABLE"},
      {{{"VELMOR_UPLINK_DEVICE", "wan0"}, {"VELMOR_UPLINK_GATEWAY", "2001:db8::1"}}, "198.51.100.7:51820",
       "AWG_GATEWAY_UPLINK_ROUTE_UNAVAILABLE"},
      {{{"VELMOR_UPLINK_DEVICE", "wan0"}, {"VELMOR_UPLINK_GATEWAY", "::ffff:192.0.2.254"}}, "198.51.100.7:51820",
       "AWG_GATEWAY_UPLINK_ROUTE_UNAVAILABLE"},
      {{{"VELMOR_UPLINK_DEVICE", "wan0"}, {"VELMOR_UPLINK_GATEWAY", "router.lan"}}, "198.51.100.7:51820",
       "AWG_GATEWAY_UPLINK_ROUTE_UNAVAILABLE"},
      // Without a way to reach the endpoint nothing else matters.
      {{}, "not an endpoint", "AWG_GATEWAY_UPLINK_ROUTE_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // The environment is handed over when the service is built, so each row needs a service of its
    // own.
    auto service = makeService(root, std::make_shared<velmor::testing::RouterModel>(), c.env);
    auto got = service->makeUplinkRoute("awg1", "amneziawgv3", c.endpoint);
    if (*c.want != '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // The endpoint is recorded without its port and in dotted form, so both accepted rows give the
    // same text even though one was written as a mapped IPv6 address.
    EXPECT_EQ(base::json::encode(*got), R"({"name":"awg1","transport":"amneziawgv3","endpoint":"198.51.100.7",)"
                                        R"("gateway":"192.0.2.254","device":"wan0"})");
  }
  fs::remove_all(root);
}

// A router whose uplink wan0 reaches the next hop 192.0.2.254.
class UplinkRouteOnRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* line : {"ip link add wan0 type veth peer name wan0p", "ip address add 192.0.2.1/24 dev wan0",
                             "ip link set wan0 up", "ip link set wan0p up"}) {
      ASSERT_TRUE(model_.run(line));
    }
    // The baseline for all tests below, taken once the link and its address are in place.
    before_ = model_.stateText();
  }

  // The defaults describe the one route that works on this router, so a test spells out only what
  // it changes.
  base::Status reconcile(bool enable, const char* endpoint = "198.51.100.7", const char* gateway = "192.0.2.254",
                         const char* device = "wan0") {
    return reconcileUplinkRoute(base::Context::background(), model_, enable, "awg1", "amneziawgv3", endpoint,
                                gateway, device);
  }

  velmor::testing::RouterModel model_;
  std::string before_;
};

// The line as the model prints it, with the /32 left off. The newline belongs to it, so that
// erasing this text removes the complete line.
constexpr const char* kHostRoute = "route -4 table main 198.51.100.7 via 192.0.2.254 dev wan0 proto 243\n";

TEST_F(UplinkRouteOnRouter, EnableInstallsTheHostRouteAndDisableRemovesIt) {
  ASSERT_TRUE(reconcile(true));
  std::string enabled = model_.stateText();
  ASSERT_NE(enabled.find(kHostRoute), std::string::npos) << enabled;
  std::string withoutRoute = enabled;
  withoutRoute.erase(withoutRoute.find(kHostRoute), std::string(kHostRoute).size());
  // With the route's line cut out the router must look as it did before, which shows that enabling
  // changed nothing else.
  EXPECT_EQ(withoutRoute, before_);

  // Enabling again replaces the route with itself.
  ASSERT_TRUE(reconcile(true));
  EXPECT_EQ(model_.stateText(), enabled);

  ASSERT_TRUE(reconcile(false));
  EXPECT_EQ(model_.stateText(), before_);
  // Removing what is not there, or through a device that is gone, succeeds.
  ASSERT_TRUE(reconcile(false));
  ASSERT_TRUE(reconcile(false, "198.51.100.7", "192.0.2.254", "nope"));
  EXPECT_EQ(model_.stateText(), before_);
}

TEST_F(UplinkRouteOnRouter, DisableLeavesOtherRoutesToTheEndpoint) {
  // Only our protocol's route goes; one the VPN manager installed stays.
  ASSERT_TRUE(model_.run("ip -4 route add 198.51.100.7/32 via 192.0.2.254 dev wan0 proto 242"));
  // This route has the same destination, next hop and device as the gateway's own; only the
  // protocol number, 242 instead of 243, tells them apart.
  std::string managers = model_.stateText();
  ASSERT_TRUE(reconcile(false));
  EXPECT_EQ(model_.stateText(), managers);
}

// Rows marked runsNothing have bad arguments and fail in both directions before a command is run.
// In the others only enabling fails, and removal still reports success.
TEST_F(UplinkRouteOnRouter, Failures) {
  struct Case {
    const char* name;
    std::function<void(velmor::testing::RouterModel&)> arm;
    const char* endpoint;
    const char* gateway;
    const char* device;
    const char* code;
    bool runsNothing;
  };
  const Case cases[] = {
      {"endpoint not an address", nullptr, "vpn.example.com", "192.0.2.254", "wan0", "AWG_GATEWAY_STATE_INVALID",
       true},
      {"endpoint empty", nullptr, "", "192.0.2.254", "wan0", "AWG_GATEWAY_STATE_INVALID", true},
      {"gateway empty", nullptr, "198.51.100.7", "", "wan0", "AWG_GATEWAY_STATE_INVALID", true},
      {"device blank", nullptr, "198.51.100.7", "192.0.2.254", " \t", "AWG_GATEWAY_STATE_INVALID", true},
      {"device missing", nullptr, "198.51.100.7", "192.0.2.254", "nope", "AWG_GATEWAY_UPLINK_ROUTE_UNAVAILABLE",
       false},
      {"link lookup fails", [](velmor::testing::RouterModel& m) { m.failOnce("ip", {"link", "show"}); }, "198.51.100.7",
       "192.0.2.254", "wan0", "AWG_GATEWAY_UPLINK_ROUTE_UNAVAILABLE", false},
      {"replace fails", [](velmor::testing::RouterModel& m) { m.failOnce("ip", {"-4", "route", "replace"}); },
       "198.51.100.7", "192.0.2.254", "wan0", "AWG_GATEWAY_UPLINK_ROUTE_FAILED", false},
      {"next hop not on the link", nullptr, "198.51.100.7", "203.0.113.1", "wan0",
       "AWG_GATEWAY_UPLINK_ROUTE_FAILED", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what an earlier row armed, so that a leftover failure cannot decide this row's result.
    model_.clearFailures();
    if (c.arm) c.arm(model_);
    // The model's call list keeps growing over the rows, so only the difference tells whether this
    // row ran something.
    std::size_t callsBefore = model_.calls().size();
    // Enabling comes first so that it meets the failure armed for a single call.
    for (bool enable : {true, false}) {
      auto st = reconcile(enable, c.endpoint, c.gateway, c.device);
      if (!enable && !c.runsNothing) {
        EXPECT_TRUE(st) << "removal ignores what ip says";
        continue;
      }
      ASSERT_FALSE(st) << (enable ? "enable" : "disable");
      EXPECT_EQ(st.error().code(), c.code);
    }
    // Works both ways: the count must stay the same for refused arguments and must have grown for
    // the rest.
    EXPECT_EQ(model_.calls().size() == callsBefore, c.runsNothing);
    EXPECT_EQ(model_.stateText(), before_);
  }
}

TEST_F(UplinkRouteOnRouter, DisableSucceedsWhenIpFails) {
  ASSERT_TRUE(reconcile(true));
  std::string enabled = model_.stateText();
  model_.failAlways("ip", {"-4", "route", "del"});
  EXPECT_TRUE(reconcile(false));
  // The route is still there although removal reported success, so a good status from disabling is
  // no proof that the route is gone.
  EXPECT_EQ(model_.stateText(), enabled);
}

}  // namespace
}  // namespace velmor::awggateway
