/*
 * Runs the manager's read-only calls against a modelled router: configuration files in the
 * transports' directories, records in the stores, and a model that answers for systemctl and the
 * awg tool. The cases fix which files become rows, how live facts and records change a row, and
 * which faults fail the whole list. The later ones check that previews and details of a stored
 * uplink hide its secrets. Files, records and model state are set up before each call, because the
 * manager reads them afresh when asked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/json.hpp"
#include "internal/testing/vpn_manager_fixture.hpp"

namespace velmor::vpn {
namespace {

using testing::awg2Config;
using testing::kNow;

// The fixture hides the type of the same name in the enclosing namespace, which is why the helpers
// write vpn::Inventory for the result.
class Inventory : public testing::ManagerOnModel {
 protected:
  // The pointer refers into inv and is valid only while that inventory lives unchanged. A missing
  // row gives null.
  const Tunnel* find(const vpn::Inventory& inv, const std::string& transport, const std::string& name) {
    for (const auto& t : inv.tunnels) {
      if (t.transport == transport && t.name == name) return &t;
    }
    return nullptr;
  }

  std::vector<std::string> keys(const vpn::Inventory& inv) {
    std::vector<std::string> out;
    for (const auto& t : inv.tunnels) out.push_back(t.transport + "/" + t.name);
    return out;
  }

  // Writes a server record with just a transport and a name, which is enough for tunnelFiles: it
  // needs only the store's keys. The ASSERT leaves this helper, not the calling test.
  void writeServer(const std::string& transport, const std::string& name) {
    std::string json = R"({"schema":1,"input":{"name":")" + name + R"(","transport":")" + transport + R"("}})";
    ASSERT_TRUE(statefile::Bytes(manager_->serverStore().recordsDir() + "/" + transport + "--" + name + ".json", json, 0600));
  }
};

TEST_F(Inventory, ListsWhatTheDirectoriesHoldButServersAndStrayFiles) {
  writeProvider("amneziawg", "home", awg2Config());
  writeProvider("wireguard", "home", testdata::wireguard());
  writeProvider("amneziawgv3", "office", testdata::awg3());
  writeServer("amneziawgv3", "office");  // a server's file in the same directory
  writeProvider("amneziawg", "old.conf", awg2Config());  // "old.conf.conf" ends in .conf: listed as old.conf
  // Two strays that must not be listed: a file whose last suffix is not .conf, and a directory
  // that has the right suffix.
  std::ofstream(providerDir("amneziawg") + "/home.conf.bak") << "x";
  std::filesystem::create_directory(providerDir("amneziawg") + "/dir.conf");
  // Sixteen characters, one too many for an interface name, so the file is passed over without an
  // error.
  writeProvider("amneziawg", "a234567890123456", awg2Config());

  auto inv = manager_->Tunnels(ctx_);
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(keys(*inv), (std::vector<std::string>{"amneziawg/home", "amneziawg/old.conf", "wireguard/home"}));
  // The stamp comes from the manager's own clock, which the fixture supplies, so an exact value
  // can be expected.
  EXPECT_EQ(inv->collectedAt, "2026-05-28T20:26:40Z");
  const Tunnel* home = find(*inv, "amneziawg", "home");
  ASSERT_NE(home, nullptr);
  EXPECT_FALSE(home->managed);
  EXPECT_TRUE(home->canEnable);
  EXPECT_FALSE(home->active);
  EXPECT_FALSE(home->autostart);
  EXPECT_EQ(home->endpoint, "198.51.100.7:51820");
  EXPECT_EQ(home->addresses, (std::vector<std::string>{"10.8.0.2/32"}));
  EXPECT_EQ(home->allowedIPs, (std::vector<std::string>{"0.0.0.0/0"}));
  // The full text also pins what is left out: an idle, unmanaged row has no handshake, error or
  // blocker fields, while its zero counters are written.
  EXPECT_EQ(base::json::encode(*home),
            R"({"name":"home","transport":"amneziawg","active":false,"autostart":false,"addresses":["10.8.0.2/32"],)"
            R"("endpoint":"198.51.100.7:51820","allowed_ips":["0.0.0.0/0"],"rx_bytes":0,"tx_bytes":0,)"
            R"("managed":false,"can_enable":true,"route_all_traffic":false})");
}

TEST_F(Inventory, RunningTunnelsShowLiveEndpointHandshakeAndSummedCounters) {
  seedWan();
  // The second peer borrows the preshared key as its public key. It only has to differ from the
  // first peer's, so that the model can tell the two apart.
  std::string twoPeers = awg2Config() + "\n[Peer]\nPublicKey = " + testdata::kPreshared + "\nAllowedIPs = 10.9.0.0/24\n";
  writeProvider("amneziawg", "run", twoPeers);
  writeProvider("amneziawg", "quiet", awg2Config("198.51.100.8:51820"));
  // One unit is enabled and started, the other only started, which separates autostart from active
  // in the checks below.
  ASSERT_TRUE(model_->run("systemctl enable --now awg-quick@run.service"));
  ASSERT_TRUE(model_->run("systemctl start awg-quick@quiet.service"));
  model_->setHandshakeAge("run", 90, testdata::kPublic);
  model_->setHandshakeAge("run", 4000, testdata::kPreshared);
  model_->setTransfer("run", 1000, 2000);
  model_->setHandshakeAge("quiet", std::nullopt);

  auto inv = manager_->Tunnels(ctx_);
  ASSERT_TRUE(inv) << inv.error().text();
  const Tunnel* run = find(*inv, "amneziawg", "run");
  ASSERT_NE(run, nullptr);
  EXPECT_TRUE(run->active);
  EXPECT_TRUE(run->autostart);
  EXPECT_EQ(run->handshakeAgeSeconds, 90);  // the most recent of both peers
  EXPECT_EQ(run->latestHandshakeAt, base::formatTimestamp(base::SystemTime(std::chrono::seconds(kNow - 90))));
  // The model's transfer figures apply to each peer, and the row adds them up: two peers at 1000
  // received and 2000 sent give 2000 and 4000.
  EXPECT_EQ(run->rxBytes, 2000u);
  EXPECT_EQ(run->txBytes, 4000u);
  const Tunnel* quiet = find(*inv, "amneziawg", "quiet");
  ASSERT_NE(quiet, nullptr);
  EXPECT_TRUE(quiet->active);
  EXPECT_FALSE(quiet->autostart);
  // A peer that never completed a handshake leaves both fields unset, and they vanish from the
  // JSON. An age of 0 would read as a handshake just now.
  EXPECT_EQ(quiet->latestHandshakeAt, "");
  EXPECT_EQ(quiet->handshakeAgeSeconds, std::nullopt);
  EXPECT_EQ(base::json::encode(*quiet).find("handshake"), std::string::npos);
}

TEST_F(Inventory, ToolFailuresLeaveTheRowWithoutLiveFacts) {
  writeProvider("amneziawg", "run", awg2Config());
  ASSERT_TRUE(model_->run("systemctl start awg-quick@run.service"));
  model_->setTransfer("run", 5, 6);
  // The tool fails while systemd still answers. The list must succeed, with active from the unit,
  // the endpoint from the file, and counters at 0 in spite of the 5 and 6 set above.
  model_->failAlways("awg", {"show"});
  auto inv = manager_->Tunnels(ctx_);
  ASSERT_TRUE(inv) << inv.error().text();
  ASSERT_EQ(inv->tunnels.size(), 1u);
  EXPECT_TRUE(inv->tunnels[0].active);
  EXPECT_EQ(inv->tunnels[0].endpoint, "198.51.100.7:51820");
  EXPECT_EQ(inv->tunnels[0].rxBytes, 0u);
  EXPECT_EQ(inv->tunnels[0].handshakeAgeSeconds, std::nullopt);
}

TEST_F(Inventory, ManagedRowsComeFromTheRecordEvenWithoutTheirFile) {
  writeProvider("amneziawg", "home", awg2Config());
  Record home = writeRecord("amneziawg", "home", awg2Config());
  home.routeAllTraffic = true;
  home.lastError = "VPN_TUNNEL_NOT_READY";
  home.lastErrorAt = "2026-06-02T00:00:00Z";
  // Writes the changed record over the one made by writeRecord, so that the manager reads the
  // routing flag and last error from disk.
  ASSERT_TRUE(statefile::Write(manager_->uplinkStore().recordPath("amneziawg", "home"), home));
  // This uplink gets a record but no file in the transport's directory, so the addresses and
  // endpoint checked below can come only from the stored configuration.
  writeRecord("amneziawgv3", "gone", testdata::awg3());

  auto inv = manager_->Tunnels(ctx_);
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(keys(*inv), (std::vector<std::string>{"amneziawg/home", "amneziawgv3/gone"}));
  const Tunnel* row = find(*inv, "amneziawg", "home");
  EXPECT_TRUE(row->managed);
  EXPECT_TRUE(row->routeAllTraffic);
  EXPECT_EQ(row->lastError, "VPN_TUNNEL_NOT_READY");
  EXPECT_EQ(row->lastErrorAt, "2026-06-02T00:00:00Z");
  const Tunnel* gone = find(*inv, "amneziawgv3", "gone");
  EXPECT_TRUE(gone->managed);
  EXPECT_FALSE(gone->active);
  EXPECT_EQ(gone->addresses, (std::vector<std::string>{"10.9.0.2/32"}));
  EXPECT_EQ(gone->endpoint, "[2001:db8::1]:51820");
  EXPECT_TRUE(gone->canEnable);
}

TEST_F(Inventory, OneUnreadableFileFailsTheWholeListWithItsName) {
  writeProvider("amneziawg", "good", awg2Config());
  // Mode 0664 lets the group write the file, and that alone is enough for it to be refused; the
  // content is the same as in the good one.
  writeProvider("amneziawg", "loose", awg2Config(), 0664);
  auto inv = manager_->Tunnels(ctx_);
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().text(), "loose: UNTRUSTED_VPN_CONFIG");

  ::chmod((providerDir("amneziawg") + "/loose.conf").c_str(), 0600);
  // The mode had to be mended first: files are read before records, so the loose file would have
  // ended the listing again before this record was reached.
  ASSERT_TRUE(statefile::Bytes(manager_->uplinkStore().recordPath("amneziawg", "good"), R"({"schema":2,"name":"good"})", 0600));
  inv = manager_->Tunnels(ctx_);
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().code(), "VPN_STATE_INVALID");
}

TEST_F(Inventory, PreviewOfAnEdit) {
  writeRecord("amneziawg", "home", awg2Config());
  Input current;
  current.currentName = current.name = "home";
  current.currentTransport = current.transport = "amneziawg";
  // "current" asks for the stored configuration and sends none. The preview then reports the
  // method as "text".
  current.method = "current";
  auto p = manager_->PreviewInput(current);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->method, "text");
  EXPECT_EQ(p->endpoint, "198.51.100.7:51820");
  EXPECT_TRUE(p->canEnable);
  EXPECT_EQ(p->maskedConfig.find(testdata::kPrivate), std::string::npos);

  // A pasted preview's masked text gets the stored secrets back.
  Input masked = current;
  masked.method = "text";
  masked.configText = p->maskedConfig;
  auto restored = manager_->PreviewInput(masked);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->maskedConfig, p->maskedConfig);

  struct Case {
    std::string what;
    Input input;
    std::string code;
  };
  // Each variant changes the valid edit in one respect, so the code it gets can be put down to
  // that change.
  Input renamed = current;
  renamed.name = "other";
  Input moved = current;
  moved.transport = "amneziawgv3";
  Input unknown = current;
  // The name no longer matches the current one here either, but the lookup comes first, so the
  // answer is that no such uplink exists.
  unknown.currentName = "nothere";
  Input orphan = current;
  // With both current fields empty the form counts as new. No record is loaded, and ParseInput
  // itself refuses "current".
  orphan.currentName = orphan.currentTransport = "";
  for (const auto& c : std::vector<Case>{{"renamed", renamed, "VPN_IDENTITY_IMMUTABLE"},
                                         {"other transport", moved, "VPN_IDENTITY_IMMUTABLE"},
                                         {"unknown uplink", unknown, "VPN_TUNNEL_NOT_FOUND"},
                                         {"current without a stored uplink", orphan, "VPN_METHOD_NOT_ALLOWED"}}) {
    auto got = manager_->PreviewInput(c.input);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().code(), c.code) << c.what;
  }
}

TEST_F(Inventory, DetailsMaskSecretsAndKeepTheStoredMethod) {
  Record linked = writeRecord("amneziawg", "linked", awg2Config());
  linked.method = "vpn_url";
  ASSERT_TRUE(statefile::Write(manager_->uplinkStore().recordPath("amneziawg", "linked"), linked));
  writeRecord("wireguard", "plain", testdata::wireguard());
  writeProvider("amneziawg", "linked", awg2Config());
  ASSERT_TRUE(model_->run("systemctl enable --now awg-quick@linked.service"));

  auto d = manager_->GetDetails(ctx_, "amneziawg", "linked");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->preview.method, "vpn_url");
  EXPECT_TRUE(d->active);
  EXPECT_TRUE(d->autostart);
  EXPECT_EQ(d->preview.maskedConfig.find(testdata::kPreshared), std::string::npos);
  EXPECT_NE(d->preview.maskedConfig.find("PresharedKey = ********"), std::string::npos);

  // The spaces around the transport must not keep the record from being found. This uplink has no
  // provider file, so its details come from the record and it shows as inactive.
  auto plain = manager_->GetDetails(ctx_, " wireguard ", "plain");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->preview.method, "text");
  EXPECT_FALSE(plain->active);

  auto config = manager_->Configuration("amneziawg", "linked");
  ASSERT_TRUE(config);
  // The stored text comes back exactly, secrets included, where the details above showed only
  // masks.
  EXPECT_EQ(*config, linked.config);
  EXPECT_EQ(manager_->Configuration("amneziawg", "nothere").error().code(), "VPN_TUNNEL_NOT_FOUND");
  // A name that would step out of the directory is refused as a name, and not reported as a tunnel
  // that was not found.
  EXPECT_EQ(manager_->GetDetails(ctx_, "amneziawg", "..").error().code(), "VPN_INVALID_NAME");
}

}  // namespace
}  // namespace velmor::vpn
