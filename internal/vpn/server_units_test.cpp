// The servers' units, provider files and runtime: what the router must
// show before a server counts as running.
#include <gtest/gtest.h>

#include <utility>

#include "internal/base/text.hpp"
#include "internal/testing/vpn_server_fixture.hpp"

namespace velmor::vpn {
namespace {

using testing::ServerOnModel;
using testing::storeOnly;

// Each row gives only a name and a transport, which is all that unit and providerPath need from a
// record. PPTP and L2TP servers have no provider file, so their path is empty; a caller must not
// try to open it.
TEST_F(ServerOnModel, UnitsAndPathsFollowTheTransport) {
  struct Case {
    const char* transport;
    std::string unit, provider;
  };
  const std::vector<Case> cases = {
      {"amneziawg", "awg-quick@s1.service", paths_.amneziawgDir + "/s1.conf"},
      {"amneziawgv3", "velmor-awg-v3@s1.service", paths_.amneziawgV3Dir + "/s1.conf"},
      {"wireguard", "wg-quick@s1.service", paths_.wireguardDir + "/s1.conf"},
      {"openvpn", "openvpn-server@s1.service", paths_.openvpnServerDir + "/s1.conf"},
      {"pptp", "velmor-pptp-server@s1.service", ""},
      {"l2tp", "velmor-l2tp-server@s1.service", ""},
  };
  for (const auto& c : cases) {
    ServerRecord r;
    r.input.name = "s1";
    r.input.transport = c.transport;
    EXPECT_EQ(manager_->serverUnits().unit(r), c.unit) << c.transport;
    EXPECT_EQ(manager_->serverUnits().providerPath(r), c.provider) << c.transport;
  }
  // The records and secrets live in the state tree's own part.
  EXPECT_EQ(manager_->serverStore().recordPath("wireguard", "s1"),
            paths_.stateDir + "/vpn/servers/wireguard--s1.json");
}

// Active needs more than systemd's word: the interface must also show the port and key the server
// has stored. Each step below breaks one of these sources, and the enabled half of the pair shows
// that the boot setting is judged on its own.
TEST_F(ServerOnModel, RuntimeRequiresTheStoredPortAndKey) {
  ServerRecord home = makeServer(serverInput("home", "amneziawg"));
  auto observe = [&] {
    Runtime rt = manager_->serverUnits().runtime(ctx_, home);
    return std::pair{rt.active, rt.enabled};
  };
  EXPECT_EQ(observe(), std::pair(false, false));
  startUnit(home);
  EXPECT_EQ(observe(), std::pair(true, true));

  const std::string unit = manager_->serverUnits().unit(home);
  // The unit answers "activating" with status 3, which is not the word "active", so the server is
  // not running yet although it is enabled.
  model_->failOnce("systemctl", {"is-active", unit}, "activating\n", 3);
  EXPECT_EQ(observe(), std::pair(false, true));
  // Here the command succeeds with status 0, yet the word is not "enabled": the printed word
  // decides, not the exit status.
  model_->failOnce("systemctl", {"is-enabled", unit}, "runtime-enabled\n", 0);
  EXPECT_EQ(observe(), std::pair(true, false));
  // When the addresses or, below, the tool's dump cannot be read, the server counts as not
  // running, since nothing then confirms what systemd says.
  model_->failOnce("ip", {"-j", "address", "show"});
  EXPECT_EQ(observe(), std::pair(false, true));
  model_->failOnce("awg", {"show", "all", "dump"});
  EXPECT_EQ(observe(), std::pair(false, true));

  // Edited by hand: the interface now listens elsewhere.
  const std::string conf = manager_->serverUnits().providerPath(home);
  // The record keeps its port while the file, and after the restart the interface, moves from
  // 51821 to 51900. The unit runs, but not as the server that was stored.
  writeFile(conf, base::replaceAll(readFile(conf), "ListenPort = 51821", "ListenPort = 51900"));
  ASSERT_TRUE(model_->run("systemctl restart " + unit));
  EXPECT_EQ(observe(), std::pair(false, true));
  // Writing the provider file from the unchanged record brings 51821 back, and the restart makes
  // the interface use it.
  ASSERT_TRUE(manager_->writeServerProvider(home));
  ASSERT_TRUE(model_->run("systemctl restart " + unit));
  EXPECT_EQ(observe(), std::pair(true, true));

  // The stored key no longer matches what runs.
  auto keys = *manager_->peerServers().loadKeys(home);
  RandomSource random = [this](std::size_t n) { return nextRandom(n); };
  auto other = *generateWGKeypair(random);
  // Both halves are replaced together, so the stored pair is consistent in itself and differs only
  // from the key the interface was started with.
  writeFile(manager_->serverStore().serverKeyPath(home), other.privateKey + "\n");
  writeFile(manager_->serverStore().serverPublicKeyPath(home), other.publicKey + "\n");
  EXPECT_EQ(observe(), std::pair(false, true));
  // The public half equals the running key again, but the private half still belongs to the other
  // pair.
  writeFile(manager_->serverStore().serverPublicKeyPath(home), keys.publicKey + "\n");
  EXPECT_EQ(observe(), std::pair(false, true));  // edited server.pub: keys do not load
}

TEST_F(ServerOnModel, RuntimeOfSocketServersNeedsTheirPorts) {
  ServerRecord l2 = storeOnly(*this, serverInput("l2", "l2tp", 0, "10.40.0.0/24"));
  ServerRecord pp = storeOnly(*this, serverInput("pp", "pptp", 0, "10.30.0.0/24"));
  ServerRecord ov = storeOnly(*this, serverInput("ov", "openvpn", 1195, "10.20.0.0/24"));
  // Their units' inner workings are not modelled: systemd just says they run.
  for (const auto* r : {&l2, &pp, &ov}) {
    // Despite its name, failAlways serves here as a fixed answer: status 0 and the wanted word for
    // every such call.
    model_->failAlways("systemctl", {"is-active", manager_->serverUnits().unit(*r)}, "active\n", 0);
    model_->failAlways("systemctl", {"is-enabled", manager_->serverUnits().unit(*r)}, "enabled\n",
                       0);
  }
  auto active = [&](const ServerRecord& r) {
    Runtime rt = manager_->serverUnits().runtime(ctx_, r);
    EXPECT_TRUE(rt.enabled) << r.input.name;
    return rt.active;
  };
  // For L2TP, UDP 500 and 4500 are there but 1701 is missing. For OpenVPN the port 1195 is already
  // there, so only the interface is missing.
  model_->addListener("udp", "0.0.0.0", 500);
  model_->addListener("udp", "0.0.0.0", 4500);
  model_->addListener("udp", "0.0.0.0", 1195);
  model_->addListener("udp", "0.0.0.0", 1723);
  EXPECT_FALSE(active(l2));  // xl2tpd is not up yet
  EXPECT_FALSE(active(pp));  // UDP 1723 is not pptpd
  EXPECT_FALSE(active(ov));  // no tun device
  // The listener on the IPv6 wildcard address is enough for port 1701.
  model_->addListener("udp", "[::]", 1701);
  model_->addListener("tcp", "0.0.0.0", 1723);
  // A veth pair stands for the tunnel device: what the check needs is an interface with the
  // server's name, "ov".
  ASSERT_TRUE(model_->run("ip link add ov type veth peer name ovp"));
  EXPECT_TRUE(active(l2));
  EXPECT_TRUE(active(pp));
  EXPECT_TRUE(active(ov));
  // The listener on TCP 1723 still exists, but a list that cannot be read confirms nothing, so the
  // earlier yes is not carried over.
  model_->failOnce("ss", {"-H", "-ltn"});
  EXPECT_FALSE(active(pp));
}

}  // namespace
}  // namespace velmor::vpn
