#include "internal/vpn/ppp_server_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/fs.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/testing/temp_dir.hpp"

namespace velmor::vpn {
namespace {

std::string errorOf(const auto& r) { return r ? std::string("ok") : r.error().text(); }

TEST(PPPServerPool, HostsRangesAndRefusals) {
  auto hosts24 = mappableHosts("10.8.0.0/24");
  ASSERT_TRUE(hosts24);
  EXPECT_EQ(hosts24->size(), 254u);
  EXPECT_EQ(hosts24->front(), "10.8.0.1");
  EXPECT_EQ(hosts24->back(), "10.8.0.254");
  EXPECT_EQ(mappableHosts("10.8.0.4/30").value(),
            (std::vector<std::string>{"10.8.0.5", "10.8.0.6"}));
  // Not the network's own address: its host bits are ignored.
  EXPECT_EQ(mappableHosts("10.8.0.9/29").value().front(), "10.8.0.9");
  for (const char* bad : {"10.8.0.0/23", "10.8.0.0/31", "10.8.0.1/32", "fd00::/120"}) {
    EXPECT_EQ(errorOf(mappableHosts(bad)), "VPN_SERVER_NETWORK_INVALID") << bad;
  }
  EXPECT_FALSE(mappableHosts("not a network"));

  struct Case {
    const char *network, *server, *range;
  };
  const Case cases[] = {
      {"10.8.0.0/24", "10.8.0.1/24", "10.8.0.2-10.8.0.254"},
      {"10.8.0.0/29", "10.8.0.6/29", "10.8.0.1-10.8.0.5"},
      {"10.8.0.0/30", "10.9.0.1/24", "10.8.0.1-10.8.0.2"},
      {"10.8.0.0/30", "10.8.0.1/30", "VPN_SERVER_NETWORK_INVALID"},
      {"10.8.0.0/23", "10.8.0.1/23", "VPN_SERVER_NETWORK_INVALID"},
  };
  for (const auto& c : cases) {
    ServerRecord r;
    r.input.clientNetwork = c.network;
    r.input.serverAddress = c.server;
    auto pool = clientPoolRange(r);
    EXPECT_EQ(pool ? pool->first + "-" + pool->second : pool.error().text(), c.range) << c.network;
  }
  EXPECT_EQ(pptpPoolRange("10.8.0.2", "10.8.0.254").value(), "10.8.0.2-254");
  EXPECT_EQ(errorOf(pptpPoolRange("10.8.0.2", "10.8.1.254")), "VPN_SERVER_NETWORK_INVALID");
  EXPECT_EQ(errorOf(pptpPoolRange("10.8.0.2", "fd00::1")), "VPN_SERVER_NETWORK_INVALID");
}

class PPPServerFilesTest : public ::testing::Test {
 protected:
  PPPServerFilesTest() : store_(dir_.path()), files_(&store_) {}

  ServerRecord server(const std::string& transport, const std::string& listen = "0.0.0.0") {
    ServerRecord r;
    r.input.name = transport + "1";
    r.input.transport = transport;
    r.input.listenAddress = listen;
    r.input.listenPort = transport == "pptp" ? 1723 : 1701;
    r.input.serverAddress = "10.8.0.1/24";
    r.input.clientNetwork = "10.8.0.0/24";
    r.input.dns = {"10.8.0.1"};
    r.input.publishedEndpoint = "203.0.113.2:" + std::to_string(r.input.listenPort);
    std::filesystem::create_directories(store_.secretDir(transport, r.input.name));
    ::chmod(store_.secretDir(transport, r.input.name).c_str(), 0700);
    EXPECT_TRUE(statefile::Write(store_.clientsPath(transport, r.input.name),
                                 std::vector<ServerClientRecord>{}));
    return r;
  }
  // Issues through the files and stores the client as the issue operation does.
  IssuedPPPClient issue(const ServerRecord& r, const std::string& client, char fill) {
    auto clients = store_.clients(r).value();
    auto issued = files_.issue(
        client, clients, r, [fill](std::size_t n) { return std::string(n, fill); },
        base::SystemTime(std::chrono::seconds(1780000000)));
    EXPECT_TRUE(issued) << issued.error().text();
    clients.push_back(issued->record);
    EXPECT_TRUE(statefile::Write(store_.clientsPath(r.input.transport, r.input.name), clients));
    return *issued;
  }
  std::string provider(const ServerRecord& r, const std::string& file) {
    return base::readFile(files_.providerDir(r) + "/" + file).value_or("<missing>");
  }

  velmor::testing::TempDir dir_;
  ServerStore store_;
  PPPServerFiles files_;
};

TEST_F(PPPServerFilesTest, L2TPFilesAndProfiles) {
  ServerRecord r = server("l2tp");
  ASSERT_TRUE(files_.createSecrets(r, [](std::size_t n) { return std::string(n, 'k'); }));
  const std::string psk = std::string(base::readFile(files_.pskPath(r)).value());
  EXPECT_EQ(psk, "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=\n");
  auto alice = issue(r, "alice", 'a');
  auto bob = issue(r, "bob", 'b');
  EXPECT_EQ(alice.profile,
            "protocol=l2tp\nendpoint=203.0.113.2:1701\nusername=alice\npassword="
            "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh\n"
            "assigned_address=10.8.0.2/"
            "32\nipsec_psk=a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=\nipsec_ikev1=true\n");
  EXPECT_EQ(bob.record.address, "10.8.0.3/32");
  ASSERT_TRUE(files_.write(r));
  const std::string dir = files_.providerDir(r);
  EXPECT_EQ(provider(r, "chap-secrets"),
            "alice * YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh 10.8.0.2\nbob * "
            "YmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJi 10.8.0.3\n");
  EXPECT_EQ(
      provider(r, "ppp-options"),
      "name "
      "velmor-l2tp1\nauth\nrequire-mschap-v2\nrequire-mppe-128\nrefuse-pap\nrefuse-chap\nrefuse-"
      "mschap\n"
      "refuse-eap\nnodefaultroute\nnoipdefault\nmtu 1400\nmru 1400\nproxyarp\nms-dns 10.8.0.1\n");
  EXPECT_EQ(
      provider(r, "ipsec.conf"),
      "config setup\n  uniqueids=no\nconn velmor-l2tp1\n  type=transport\n  keyexchange=ikev1\n"
      "  authby=secret\n  left=%any\n  leftprotoport=17/1701\n  right=%any\n  "
      "rightprotoport=17/%any\n"
      "  ike=aes256-sha256-modp2048,aes256-sha1-modp2048\n  esp=aes256-sha256,aes256-sha1\n"
      "  dpdaction=clear\n  auto=add\n");
  EXPECT_EQ(provider(r, "ipsec.secrets"),
            ": PSK \"a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=\"\n");
  EXPECT_EQ(
      provider(r, "strongswan.conf"),
      "charon {\n  load_modular = yes\n  plugins {\n    include /etc/strongswan.d/charon/*.conf\n"
      "    stroke {\n      secrets_file = " +
          dir +
          "/ipsec.secrets\n    }\n  }\n}\n"
          "include /etc/strongswan.d/*.conf\n");
  EXPECT_EQ(
      provider(r, "xl2tpd.conf"),
      "[global]\nport = 1701\naccess control = no\n[lns default]\nip range = 10.8.0.2-10.8.0.254\n"
      "local ip = 10.8.0.1\nrequire authentication = yes\nrequire chap = yes\nrefuse pap = yes\n"
      "pppoptfile = " +
          dir + "/ppp-options\nlength bit = yes\n");
  EXPECT_EQ(provider(r, "pptpd.conf"), "<missing>");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir + "/ipsec.secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ServerRecord specific = r;
  specific.input.listenAddress = "192.0.2.2";
  ASSERT_TRUE(files_.write(specific));
  EXPECT_NE(provider(r, "ipsec.conf").find("  left=192.0.2.2\n"), std::string::npos);
}

TEST_F(PPPServerFilesTest, PPTPFilesWithoutClients) {
  ServerRecord r = server("pptp", "192.0.2.2");
  ASSERT_TRUE(files_.createSecrets(
      r, [](std::size_t) -> base::Result<std::string> { return base::fail("x"); }));
  ASSERT_TRUE(files_.write(r));
  const std::string dir = files_.providerDir(r);
  EXPECT_EQ(provider(r, "chap-secrets"), "");
  EXPECT_NE(provider(r, "ppp-options").find("proxyarp\nlock\nms-dns 10.8.0.1\n"),
            std::string::npos);
  EXPECT_EQ(provider(r, "pptpd.conf"),
            "option " + dir +
                "/ppp-options\nlocalip 10.8.0.1\nremoteip 10.8.0.2-254\nlisten 192.0.2.2\n");
  EXPECT_EQ(provider(r, "ipsec.conf"), "<missing>");
  auto client = issue(r, "carol", 'c');
  EXPECT_EQ(client.profile.find("ipsec_"), std::string::npos);
  EXPECT_EQ(client.profile.rfind("protocol=pptp\nendpoint=203.0.113.2:1723\nusername=carol\n", 0),
            0u);
}

TEST_F(PPPServerFilesTest, WhatMakesTheFilesFail) {
  ServerRecord l2tp = server("l2tp");
  // No preshared key yet: an issue leaves no password behind, a write fails.
  auto issued = files_.issue(
      "alice", {}, l2tp, [](std::size_t n) { return std::string(n, 'a'); }, base::SystemTime{});
  EXPECT_EQ(errorOf(issued), "VPN_SERVER_KEY_INVALID");
  EXPECT_FALSE(std::filesystem::exists(files_.passwordPath("alice", l2tp)));
  EXPECT_EQ(errorOf(files_.write(l2tp)), "VPN_SERVER_KEY_INVALID");
  EXPECT_EQ(
      errorOf(files_.createSecrets(l2tp, [](std::size_t n) { return std::string(n - 1, 'k'); })),
      "VPN_SERVER_KEY_FAILED");

  ServerRecord pptp = server("pptp");
  issue(pptp, "bob", 'b');
  ASSERT_TRUE(base::removeFileAndSync(files_.passwordPath("bob", pptp)));
  EXPECT_EQ(errorOf(files_.write(pptp)), "VPN_SERVER_CREDENTIAL_INVALID");

  ServerRecord narrow = server("pptp");
  narrow.input.clientNetwork = "10.8.0.0/31";
  EXPECT_EQ(errorOf(files_.write(narrow)), "VPN_SERVER_NETWORK_INVALID");
  ServerRecord other = server("openvpn");
  EXPECT_EQ(errorOf(files_.write(other)), "VPN_SERVER_ADAPTER_UNAVAILABLE");

  ServerRecord open = server("l2tp");
  open.input.name = "open";
  std::filesystem::create_directories(files_.providerDir(open));
  ::chmod(store_.secretDir("l2tp", "open").c_str(), 0700);
  ::chmod(files_.providerDir(open).c_str(), 0777);
  EXPECT_EQ(errorOf(files_.write(open)), "VPN_PROVIDER_DIR_UNTRUSTED");
}

}  // namespace
}  // namespace velmor::vpn
