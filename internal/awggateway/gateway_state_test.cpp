/*
 * Drives loading and writing of the gateway state through a real Service whose files lie below a
 * temporary directory. Each test puts raw text on disk or writes a DiskState, then compares the
 * result with exact bytes, file modes and error codes rather than with parsed values alone.
 * Refusals are checked twice, on the load and on an operation that would change the state, and the
 * file must come out of both untouched. The fixture has to create the state directory before a
 * test stores anything.
 */
#include "internal/awggateway/gateway_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/awggateway/service.hpp"
#include "internal/testing/router_model.hpp"

namespace velmor::awggateway {
namespace {

namespace fs = std::filesystem;

// A service whose whole tree lies below a temporary root, on a machine
// without the VPN tools.
class GatewayState : public ::testing::Test {
 protected:
  // The service is built first because it decides where the state directory lies; only then can
  // that directory be created.
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so the template must be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/velmor-gwstate-XXXXXX";
    root_ = mkdtemp(tmpl);
    auto env = [](std::string_view) { return std::string(); };
    // The clock and the random source return fixed values and the environment reads as empty, so
    // nothing of the host's settings reaches the service through them.
    service_ = Service::New(ServiceOptions{
        .runner = std::make_shared<testing::RouterModel>(),
        .now = [] { return base::SystemTime(std::chrono::seconds(1780000000)); },
        .random = [](std::size_t n) -> Result<std::string> { return std::string(n, '\x5a'); },
        .env = env,
        .paths = base::Paths::under(root_.string()),
        .probe = vpn::SystemProbe{.regularFile = [](const std::string&) { return false; },
                                  .onPath = [](const std::string&) { return false; },
                                  .env = [](const char*) { return std::string(); },
                                  .effectiveUid = [] { return 0u; }},
        .dnsExchange = {},
    });
    fs::create_directories(service_->stateDir());
    // Mode 0700 is set explicitly, because the umask could leave other bits and a group-writable
    // directory makes writes fail.
    fs::permissions(service_->stateDir(), fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(root_); }

  const std::string& path() const { return service_->statePath(); }

  // Removing the old file first matters: a leftover with mode 0400 could not be opened for writing
  // by an ordinary user. The stream is a temporary, so the text is flushed and closed before
  // chmod, which sets the exact mode whatever the umask is.
  void store(const std::string& text, mode_t mode = 0600) const {
    fs::remove(path());
    std::ofstream(path()) << text;
    ASSERT_EQ(::chmod(path().c_str(), mode), 0);
  }

  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::string stored() const {
    std::ifstream in(path());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path root_;
  std::unique_ptr<Service> service_;
};

// The example office server on an AWG3 tunnel, with everything a route can
// hold; the blocked networks live in memory only.
DiskState fullState() {
  // "office" is inserted before "home", yet the map sorts by key and "home" is written first.
  // "home" has no local networks or push routes, so it also covers the omission of empty lists,
  // and its preferred and current egress differ, so a load that overwrote the preferred one would
  // show.
  DiskState s;
  s.systemUplinks["wan2"] = SystemUplink{.name = "wan2"};
  s.routes["office"] = ServerRoute{
      .systemBlockedNetworks = {"192.168.0.0/16"},
      .serverName = "office",
      .transport = "amneziawgv3",
      .clientNetwork = "10.70.0.1/24",
      .preferredEgressInterface = "awg1",
      .egressInterface = "awg1",
      .accessMode = "corporate",
      .localNetworks = {"192.168.10.0/24", "192.168.20.0/24"},
      .pushRoutes = {"0.0.0.0/0"},
  };
  s.routes["home"] = ServerRoute{.serverName = "home",
                                 .transport = "amneziawg",
                                 .clientNetwork = "10.71.0.1/24",
                                 .preferredEgressInterface = "@system:wan2",
                                 .egressInterface = "@system",
                                 .accessMode = "client"};
  s.uplinkRoutes[uplinkRouteKey("amneziawgv3", "awg1")] = UplinkRoute{
      .name = "awg1", .transport = "amneziawgv3", .endpoint = "198.51.100.7", .gateway = "192.0.2.254",
      .device = "wan0"};
  return s;
}

// The text is compared byte for byte: members follow the order of jsonFields, map entries the
// order of their keys.
TEST_F(GatewayState, RoundTripKeepsKeyOrderAndDropsMemoryOnlyFields) {
  DiskState state = fullState();
  ASSERT_TRUE(service_->writeState(state));
  EXPECT_EQ(stored(),
            R"({"system_uplinks":{"wan2":{"name":"wan2"}},"schema":1,"routes":{)"
            R"("home":{"server_name":"home","transport":"amneziawg","client_network":"10.71.0.1/24",)"
            R"("preferred_egress_interface":"@system:wan2","egress_interface":"@system","access_mode":"client"},)"
            R"("office":{"server_name":"office","transport":"amneziawgv3","client_network":"10.70.0.1/24",)"
            R"("preferred_egress_interface":"awg1","egress_interface":"awg1","access_mode":"corporate",)"
            R"("local_networks":["192.168.10.0/24","192.168.20.0/24"],"push_routes":["0.0.0.0/0"]}},)"
            R"("uplink_routes":{"amneziawgv3/awg1":{"name":"awg1","transport":"amneziawgv3",)"
            R"("endpoint":"198.51.100.7","gateway":"192.0.2.254","device":"wan0"}}})");
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits as well, so none of those may be
  // set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto loaded = service_->loadState();
  ASSERT_TRUE(loaded) << loaded.error().text();
  // The blocked networks are not in jsonFields, so they load as empty, but the defaulted
  // comparison still looks at them; the expected state has to drop them first.
  state.routes["office"].systemBlockedNetworks.clear();
  EXPECT_EQ(*loaded, state);
}

TEST_F(GatewayState, MissingFileIsAFreshStateAndWritesNothing) {
  auto loaded = service_->loadState();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, DiskState{});
  // The 1 comes from the member's default, as decodeState, which starts from 0, is not reached for
  // a missing file.
  EXPECT_EQ(loaded->schema, 1);
  EXPECT_FALSE(fs::exists(path()));

  // A fresh state written as it is keeps "routes" and "uplink_routes" even
  // though they are empty; only the system uplinks are left out.
  ASSERT_TRUE(service_->writeState(*loaded));
  EXPECT_EQ(stored(), R"({"schema":1,"routes":{},"uplink_routes":{}})");
}

TEST_F(GatewayState, SparseFilesLoadWithEmptyMapsAndTheChosenEgressFilledIn) {
  struct Case {
    const char* file;
    DiskState want;
  };
  // The expected result of both old-style files below: a preferred egress that is absent and one
  // that is "" both become "awg1", the current egress.
  DiskState oldRoute;
  oldRoute.routes["office"] = ServerRoute{.serverName = "office",
                                          .transport = "amneziawg",
                                          .clientNetwork = "10.70.0.1/24",
                                          .preferredEgressInterface = "awg1",
                                          .egressInterface = "awg1",
                                          .accessMode = "client"};
  // The second file shows that a null map counts as absent and that an unknown key is ignored;
  // only "routes" has to be present.
  const Case cases[] = {
      {R"({"schema":1,"routes":{}})", DiskState{}},
      {R"({"system_uplinks":null,"schema":1,"routes":{},"uplink_routes":null,"unknown":[1]})", DiskState{}},
      {R"({"schema":1,"routes":{"office":{"server_name":"office","transport":"amneziawg",)"
       R"("client_network":"10.70.0.1/24","egress_interface":"awg1","access_mode":"client"}}})",
       oldRoute},
      {R"({"schema":1,"routes":{"office":{"server_name":"office","transport":"amneziawg",)"
       R"("client_network":"10.70.0.1/24","preferred_egress_interface":"","egress_interface":"awg1",)"
       R"("access_mode":"client"}}})",
       oldRoute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    store(c.file);
    auto loaded = service_->loadState();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, c.want);
    // Filling in happens in memory; the file changes only with a write.
    EXPECT_EQ(stored(), c.file);
  }
}

TEST_F(GatewayState, InvalidOrUntrustedFilesAreRefusedAndLeftAlone) {
  const std::string valid = R"({"schema":1,"routes":{}})";
  struct Case {
    const char* name;
    std::string file;
    mode_t mode = 0600;
  };
  // Each case has one reason to be refused. A missing schema stays at the 0 set before decoding
  // and fails like an explicit 0. The two mode cases hold valid text, so only the mode can be at
  // fault, and the last is valid JSON with an unknown key whose 1048576 characters alone fill 1
  // MiB.
  const Case cases[] = {
      {"schema 2", R"({"schema":2,"routes":{}})"},
      {"schema 0", R"({"schema":0,"routes":{}})"},
      {"schema missing", R"({"routes":{}})"},
      {"schema as text", R"({"schema":"1","routes":{}})"},
      {"routes missing", R"({"schema":1})"},
      {"routes null", R"({"schema":1,"routes":null})"},
      {"routes a list", R"({"schema":1,"routes":[]})"},
      {"route of the wrong type", R"({"schema":1,"routes":{"office":{"server_name":7}}})"},
      {"not JSON", "schema=1"},
      {"empty", ""},
      {"trailing data", valid + "x"},
      {"a list", "[]"},
      {"mode 0644", valid, 0644},
      {"mode 0400", valid, 0400},
      {"over 1 MiB", R"({"schema":1,"routes":{},"pad":")" + std::string(1048576, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.file, c.mode);
    auto loaded = service_->loadState();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code(), "AWG_GATEWAY_STATE_INVALID");
    // An operation that would change the state stops before writing.
    auto created = service_->SystemUplinkCreate("wan2", true);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code(), "AWG_GATEWAY_STATE_INVALID");
    // Content and mode are both compared, since a rewrite of the same text could still change the
    // mode.
    EXPECT_EQ(stored(), c.file);
    struct stat st;
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

TEST_F(GatewayState, LinkedFilesAreRefused) {
  const std::string valid = R"({"schema":1,"routes":{}})";
  fs::path elsewhere = root_ / "elsewhere.json";
  std::ofstream(elsewhere) << valid;
  // The target gets valid content and mode 0600, so being a link is the only ground left for
  // refusal.
  fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  for (bool symbolic : {true, false}) {
    SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
    // Removing a link deletes just that name, so the target survives for the next round; in the
    // first round there is nothing to remove.
    fs::remove(path());
    if (symbolic) {
      fs::create_symlink(elsewhere, path());
    } else {
      fs::create_hard_link(elsewhere, path());
    }
    auto loaded = service_->loadState();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code(), "AWG_GATEWAY_STATE_INVALID");
    auto created = service_->SystemUplinkCreate("wan2", true);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code(), "AWG_GATEWAY_STATE_INVALID");
    // A write that replaced the symbolic link with a regular file would show here, and one that
    // went through either link would show in the target's text below.
    EXPECT_EQ(fs::is_symlink(path()), symbolic);
    std::ifstream in(elsewhere);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), valid);
  }
}

TEST_F(GatewayState, WriteErrorsComeBackAndKeepTheOldContent) {
  const std::string before = R"({"schema":1,"routes":{}})";
  store(before);
  // This turns the directory's 0700 into 0720, while the state file itself stays acceptable.
  fs::permissions(service_->stateDir(), fs::perms::group_write, fs::perm_options::add);
  auto written = service_->writeState(fullState());
  ASSERT_FALSE(written);
  // The text arrives without a prefix because writeStateFile wraps only the error for a state that
  // is too large.
  EXPECT_EQ(written.error().text(), "untrusted state directory");
  EXPECT_EQ(stored(), before);
}

// A state the reader would refuse is never written: the old file stays and
// the daemon can read it again.
TEST_F(GatewayState, AStateTooLargeToReadBackIsNotWritten) {
  const std::string before = R"({"schema":1,"routes":{}})";
  store(before);
  DiskState huge;
  for (int s = 0; s < 300; ++s) {
    ServerRoute& r = huge.routes["s" + std::to_string(s)];
    r.serverName = "s" + std::to_string(s);
    for (int i = 0; i < 256; ++i) r.pushRoutes.push_back("10." + std::to_string(s) + "." + std::to_string(i) + ".0/24");
  }
  auto written = service_->writeState(huge);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code(), "AWG_GATEWAY_STATE_TOO_LARGE");
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(service_->loadState());
}

}  // namespace
}  // namespace velmor::awggateway
