/*
 * Builds managers on a make-believe machine and checks what construction decides from it: which
 * transports get a row, which unit serves each, which server adapters are available and whether
 * the server firewall is on. Each test fills a FakeMachine, turns it into a SystemProbe and passes
 * that to NewLinux through make(), so the host's own programs and user id don't sway the result.
 * One test runs the real probe on a scratch directory instead. The ManagerState fixture adds a
 * temporary state directory, on which Init's tree, its permission check and the derived paths are
 * tested.
 */
#include "internal/vpn/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "internal/statefile/statefile.hpp"
#include "internal/testing/fake_runner.hpp"

namespace velmor::vpn {
namespace {

namespace fs = std::filesystem;

// Lookups match whole strings: a file is found only by the exact path listed, a program only by
// its bare name. The two sets are separate, so a path in `files` doesn't put its program on PATH.
struct FakeMachine {
  std::set<std::string> files;
  std::set<std::string> programs;
  std::map<std::string, std::string> env;
  unsigned uid = 0;

  SystemProbe probe() const {
    // The functions capture `this` and copy nothing: the machine must outlive each probe made from
    // it, and a later change to its sets shows through.
    return SystemProbe{
        .regularFile = [this](const std::string& p) { return files.count(p) > 0; },
        .onPath = [this](const std::string& p) { return programs.count(p) > 0; },
        .env = [this](const char* n) { return env.count(n) ? env.at(n) : std::string(); },
        .effectiveUid = [this] { return uid; },
    };
  }
};

// The standard paths with `stateDir` ("" for none), on `probe`'s machine.
std::unique_ptr<Manager> make(std::string stateDir, const SystemProbe& probe,
                              std::shared_ptr<base::CommandRunner> runner = std::make_shared<testing::FakeRunner>()) {
  // The clock stands still and the random source repeats one byte, so nothing here varies between
  // runs. The default runner is a new FakeRunner for each call, shared by no two managers.
  return Manager::NewLinux({.runner = std::move(runner),
                            .now = [] { return base::SystemTime(std::chrono::seconds(1780000000)); },
                            .random = [](std::size_t n) -> Result<std::string> { return std::string(n, '\x5a'); },
                            .paths = base::Paths::system(std::move(stateDir)),
                            .probe = probe});
}

// Flattens each row to one string, so a mismatch prints the whole table. The unit template already
// ends in "@", hence the doubled sign: "wg-quick@" + "@" + "/etc/wireguard".
std::vector<std::string> units(const Manager& m) {
  std::vector<std::string> out;
  for (const auto& s : m.sources()) out.push_back(s.transport + "=" + s.unit + "@" + s.dir);
  return out;
}

TEST(NewLinux, SourceTableFollowsTheMachine) {
  // With no files or programs at all the three WireGuard-like rows are still there, and amneziawg
  // falls back to the awg-quick template.
  FakeMachine bare;
  auto m = make("", bare.probe());
  EXPECT_EQ(units(*m), (std::vector<std::string>{"wireguard=wg-quick@@/etc/wireguard",
                                                 "amneziawg=awg-quick@@/etc/amnezia/amneziawg",
                                                 "amneziawgv3=velmor-awg-v3@@/etc/amnezia/amneziawg-v3"}));
  EXPECT_EQ(m->stateRoot(), "");

  FakeMachine full;
  full.files = {"/usr/lib/systemd/system/velmor-awg-v2-userspace@.service",
                "/usr/lib/systemd/system/velmor-awg-v3@.service", kClientProvider, "/usr/sbin/pppd",
                "/usr/sbin/pptp", "/usr/sbin/xl2tpd", "/usr/sbin/ipsec"};
  full.programs = {"openvpn", "wg", "wg-quick", "awg", "awg-quick", "ss", "ipsec", "xl2tpd", "pptpd"};
  auto f = make("/var/lib/x", full.probe());
  EXPECT_EQ(units(*f), (std::vector<std::string>{
                           "wireguard=wg-quick@@/etc/wireguard",
                           "amneziawg=velmor-awg-v2-userspace@@/etc/amnezia/amneziawg",
                           "amneziawgv3=velmor-awg-v3@@/etc/amnezia/amneziawg-v3",
                           "openvpn=openvpn-client@@/etc/openvpn/client",
                           "pptp=velmor-pptp-client@@/var/lib/x/vpn/client-providers/pptp",
                           "l2tp=velmor-l2tp-client@@/var/lib/x/vpn/client-providers/l2tp"}));
  EXPECT_EQ(f->stateRoot(), "/var/lib/x/vpn");
  for (const char* t : {"wireguard", "amneziawg", "amneziawgv3", "openvpn", "l2tp", "pptp"}) {
    EXPECT_TRUE(f->serverAdapterAvailable(t)) << t;
  }
  EXPECT_FALSE(f->serverAdapterAvailable("system"));
  EXPECT_TRUE(f->serverPortInventory());
  // Stops the test on a null row, since the next line dereferences the same lookup. " AmneziaWG "
  // must match "amneziawg" after trimming and lower-casing.
  ASSERT_NE(f->source(" AmneziaWG "), nullptr);
  EXPECT_EQ(f->source(" AmneziaWG ")->tool, "awg");
  EXPECT_EQ(f->source("system"), nullptr);
  EXPECT_EQ(f->source("amneziawg")->unitFor("home"), "velmor-awg-v2-userspace@home.service");
  EXPECT_EQ(m->source("amneziawg")->unitFor("home"), "awg-quick@home.service");

  // The same files without a state directory give no PPTP or L2TP row.
  auto stateless = make("", full.probe());
  EXPECT_EQ(stateless->sources().size(), 4u);
  FakeMachine noV3 = full;
  // awg and the v2 userspace unit file stay in place, so neither is enough to make the amneziawg
  // server adapter available.
  noV3.files.erase("/usr/lib/systemd/system/velmor-awg-v3@.service");
  noV3.programs.erase("awg-quick");
  auto n = make("/s", noV3.probe());
  EXPECT_FALSE(n->serverAdapterAvailable("amneziawgv3"));
  EXPECT_FALSE(n->serverAdapterAvailable("amneziawg"));
}

TEST(NewLinux, ServerFirewallNeedsRootAndExactlyOne) {
  struct Case {
    unsigned uid;
    const char* value;
    bool enabled;
  };
  // The value is compared untrimmed and not read as a boolean: for root, "1" enables the firewall
  // while " 1" and "true" don't.
  for (const auto& c : {Case{0, "1", true}, Case{1000, "1", false}, Case{0, "true", false}, Case{0, " 1", false},
                        Case{0, "", false}}) {
    FakeMachine machine;
    machine.uid = c.uid;
    machine.env["VELMOR_NETWORK_APPLY"] = c.value;
    EXPECT_EQ(make("/s", machine.probe())->serverFirewallEnabled(), c.enabled)
        << c.uid << " " << c.value;
  }
}

TEST(NewLinux, RealProbeTellsADirectoryFromAUnitFile) {
  // A writable array, because mkdtemp replaces the six X characters in place.
  char tmpl[] = "/tmp/velmor-probe-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  fs::create_directory(dir + "/unit@.service");
  std::ofstream(dir + "/file@.service") << "";
  // A link counts as what it points to, so this one passes as a regular file.
  fs::create_symlink(dir + "/file@.service", dir + "/link@.service");
  auto probe = systemProbe([](std::string_view name) { return name == "PATH" ? std::string("/usr/bin:/bin") : std::string(); });
  EXPECT_FALSE(probe.regularFile(dir + "/unit@.service"));
  EXPECT_TRUE(probe.regularFile(dir + "/file@.service"));
  EXPECT_TRUE(probe.regularFile(dir + "/link@.service"));
  EXPECT_TRUE(probe.onPath("sh"));
  EXPECT_FALSE(probe.onPath("velmor-no-such-program"));
  fs::remove_all(dir);
}

class ManagerState : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-manager-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0700);
    // Enough for a PPTP row but not an L2TP one, which InitMakesThePrivateTree relies on.
    machine_.files = {kClientProvider, "/usr/sbin/pppd", "/usr/sbin/pptp"};
    m_ = make(dir_, machine_.probe());
  }
  void TearDown() override { fs::remove_all(dir_); }

  Record record(std::string transport, std::string name) {
    Record r;
    r.transport = std::move(transport);
    r.name = std::move(name);
    r.method = "text";
    r.config = "[Interface]\n";
    return r;
  }

  std::string dir_;
  // Declared before m_ and so destroyed after it, which keeps the object the probe points to alive
  // as long as the manager.
  FakeMachine machine_;
  std::unique_ptr<Manager> m_;
};

TEST_F(ManagerState, InitMakesThePrivateTree) {
  ASSERT_TRUE(m_->Init());
  for (const char* sub : {"vpn", "vpn/tunnels", "vpn/routes", "vpn/servers", "vpn/server-secrets",
                          "vpn/client-providers", "vpn/client-providers/pptp"}) {
    struct stat st;
    // lstat doesn't follow links, so a symlink in place of a directory would fail the mode check
    // below.
    ASSERT_EQ(::lstat((dir_ + "/" + sub).c_str(), &st), 0) << sub;
    // The mask keeps the setuid, setgid and sticky bits too, so the mode must be 0700 exactly.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/vpn/client-providers/l2tp"));
  // A second run must accept the tree the first one made.
  ASSERT_TRUE(m_->Init());

  ::chmod((dir_ + "/vpn/routes").c_str(), 0755);
  // A directory opened up to 0755 makes Init fail; it isn't quietly tightened back to 0700.
  auto st = m_->Init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "VPN_STATE_UNTRUSTED");
  EXPECT_TRUE(make("", machine_.probe())->Init());
}

TEST_F(ManagerState, PathsAndEndpointPreference) {
  Record r = record("amneziawg", "home");
  EXPECT_EQ(m_->uplinkStore().recordPath("amneziawg", "home"), dir_ + "/vpn/tunnels/amneziawg--home.json");
  EXPECT_EQ(m_->routePath(r), dir_ + "/vpn/routes/amneziawg--home.json");
  EXPECT_EQ(m_->peerServers().dir("amneziawgv3"), "/etc/amnezia/amneziawg-v3");
  EXPECT_EQ(m_->peerServers().dir("amneziawg"), "/etc/amnezia/amneziawg");
  EXPECT_EQ(m_->peerServers().dir("wireguard"), "/etc/wireguard");
  EXPECT_EQ(m_->openVPNServerDir(), "/etc/openvpn/server");
  m_->SetEndpointRoutePreference(" 203.0.113.1\t", " wan0 ");
  EXPECT_EQ(m_->endpointRouteGateway(), "203.0.113.1");
  EXPECT_EQ(m_->endpointRouteDevice(), "wan0");
}

}  // namespace
}  // namespace velmor::vpn
