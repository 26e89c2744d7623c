// Servers: validation, records, conflicts, keys, configuration files,
// client addresses, runtime observation and the port inventory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "internal/base/base64.hpp"
#include "internal/base/text.hpp"
#include "internal/vpn/server_fixture.hpp"

namespace velmor::vpn {
namespace {

using testing::ServerOnModel;
using testing::ServerWorld;

ServerInput valid() {
  ServerInput in = ServerWorld::serverInput("home", "amneziawg", 0, "10.8.0.0/24");
  in.dns = {"1.1.1.1"};
  return in;
}

std::string codeOf(const base::Status& st) { return st ? "ok" : st.error().code(); }
template <class T>
std::string codeOf(const Result<T>& r) {
  return r ? "ok" : r.error().code();
}

TEST(ServerValidation, EveryRuleHasItsCode) {
  struct Case {
    const char* what;
    std::function<void(ServerInput&)> edit;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"valid", [](ServerInput&) {}, "ok"},
      {"15-byte name", [](ServerInput& i) { i.name = "abcdefghij.-_12"; }, "ok"},
      {"16-byte name", [](ServerInput& i) { i.name = "abcdefghijklmnop"; }, "VPN_INVALID_NAME"},
      {"empty name", [](ServerInput& i) { i.name = "  "; }, "VPN_INVALID_NAME"},
      {"inner space", [](ServerInput& i) { i.name = "ho me"; }, "VPN_INVALID_NAME"},
      {"non-ASCII", [](ServerInput& i) { i.name = "h\xc3\xa9me"; }, "VPN_INVALID_NAME"},
      {"unknown transport", [](ServerInput& i) { i.transport = "ipsec"; },
       "VPN_METHOD_NOT_ALLOWED"},
      {"port 65535", [](ServerInput& i) { i.listenPort = 65535; }, "ok"},
      {"port 65536", [](ServerInput& i) { i.listenPort = 65536; }, "VPN_SERVER_LISTEN_INVALID"},
      {"negative port", [](ServerInput& i) { i.listenPort = -1; }, "VPN_SERVER_LISTEN_INVALID"},
      {"l2tp moved",
       [](ServerInput& i) {
         i.transport = "l2tp";
         i.listenPort = 1702;
       },
       "VPN_SERVER_LISTEN_INVALID"},
      {"pptp moved",
       [](ServerInput& i) {
         i.transport = "pptp";
         i.listenPort = 1724;
       },
       "VPN_SERVER_LISTEN_INVALID"},
      {"l2tp own port",
       [](ServerInput& i) {
         i.transport = "l2tp";
         i.listenPort = 1701;
       },
       "ok"},
      {"listen ::", [](ServerInput& i) { i.listenAddress = "::"; }, "VPN_SERVER_LISTEN_INVALID"},
      {"listen mapped", [](ServerInput& i) { i.listenAddress = "::ffff:192.0.2.2"; }, "ok"},
      {"listen name", [](ServerInput& i) { i.listenAddress = "router"; },
       "VPN_SERVER_LISTEN_INVALID"},
      {"no prefix length", [](ServerInput& i) { i.serverAddress = "10.8.0.1"; },
       "VPN_SERVER_NETWORK_INVALID"},
      {"zero server",
       [](ServerInput& i) {
         i.serverAddress = "0.0.0.0/24";
         i.clientNetwork = "0.0.0.0/24";
       },
       "VPN_SERVER_NETWORK_INVALID"},
      {"IPv6 server",
       [](ServerInput& i) {
         i.serverAddress = "fd00::1/64";
         i.clientNetwork = "fd00::/64";
       },
       "VPN_SERVER_NETWORK_INVALID"},
      {"narrower network", [](ServerInput& i) { i.clientNetwork = "10.8.0.0/25"; },
       "VPN_SERVER_NETWORK_INVALID"},
      {"other network", [](ServerInput& i) { i.clientNetwork = "10.9.0.0/24"; },
       "VPN_SERVER_NETWORK_INVALID"},
      {"network as host", [](ServerInput& i) { i.clientNetwork = "10.8.0.77/24"; }, "ok"},
      {"IPv6 DNS", [](ServerInput& i) { i.dns = {" 2606:4700:4700::1111 "}; }, "ok"},
      {"DNS host name", [](ServerInput& i) { i.dns = {"dns.google"}; }, "VPN_CONFIG_INVALID"},
      {"bad WAN",
       [](ServerInput& i) {
         i.wanInterfaces = {"wan0", "eth 1"};
       },
       "VPN_CONFIG_INVALID"},
      {"endpoint port 0", [](ServerInput& i) { i.publishedEndpoint = "vpn.example.net:0"; },
       "VPN_SERVER_ENDPOINT_REQUIRED"},
      {"endpoint no host", [](ServerInput& i) { i.publishedEndpoint = ":51821"; },
       "VPN_SERVER_ENDPOINT_REQUIRED"},
      {"endpoint blank host", [](ServerInput& i) { i.publishedEndpoint = " :51821"; },
       "VPN_SERVER_ENDPOINT_REQUIRED"},
      {"endpoint no port", [](ServerInput& i) { i.publishedEndpoint = "vpn.example.net"; },
       "VPN_SERVER_ENDPOINT_REQUIRED"},
      {"endpoint port text", [](ServerInput& i) { i.publishedEndpoint = "vpn.example.net:https"; },
       "VPN_SERVER_ENDPOINT_REQUIRED"},
      {"endpoint with a line break",
       [](ServerInput& i) { i.publishedEndpoint = "vpn\nPostUp = x.sh:51821"; },
       "VPN_SERVER_ENDPOINT_REQUIRED"},
      {"endpoint IPv6", [](ServerInput& i) { i.publishedEndpoint = "[2001:db8::1]:51821"; }, "ok"},
      {"no endpoint", [](ServerInput& i) { i.publishedEndpoint = ""; }, "ok"},
      {"destination host", [](ServerInput& i) { i.accessDestinations = {"192.168.1.10"}; },
       "VPN_CONFIG_INVALID"},
      {"destination IPv6", [](ServerInput& i) { i.accessDestinations = {"fd00::/8"}; },
       "VPN_CONFIG_INVALID"},
      // The first failing step decides.
      {"name before transport",
       [](ServerInput& i) {
         i.name = "";
         i.transport = "x";
       },
       "VPN_INVALID_NAME"},
      {"listen before network",
       [](ServerInput& i) {
         i.listenPort = 70000;
         i.serverAddress = "x";
       },
       "VPN_SERVER_LISTEN_INVALID"},
      {"DNS before endpoint",
       [](ServerInput& i) {
         i.dns = {"x"};
         i.publishedEndpoint = "x";
       },
       "VPN_CONFIG_INVALID"},
  };
  for (const auto& c : cases) {
    ServerInput in = valid();
    c.edit(in);
    EXPECT_EQ(codeOf(normalizeServerInput(in)), c.code) << c.what;
  }
}

TEST(ServerValidation, NormalisesWithoutRewriting) {
  ServerInput in;
  in.name = " home ";
  in.transport = " AmneziaWG\t";
  in.serverAddress = " 10.8.0.1/24 ";
  in.clientNetwork = "10.8.0.77/24";
  in.dns = {" 1.1.1.1", "2606:4700:4700::1111"};
  in.wanInterfaces = {" wan0 "};
  in.accessDestinations = {" 192.168.10.7/24 "};
  in.publishedEndpoint = " vpn.example.net:51821 ";
  auto p = normalizeServerInput(in);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->name, "home");
  EXPECT_EQ(p->transport, "amneziawg");
  EXPECT_EQ(p->listenPort, 51821);
  EXPECT_EQ(p->listenAddress, "0.0.0.0");
  EXPECT_EQ(p->serverAddress, "10.8.0.1/24");
  EXPECT_EQ(p->clientNetwork, "10.8.0.77/24");
  EXPECT_EQ(p->dns, (std::vector<std::string>{" 1.1.1.1", "2606:4700:4700::1111"}));
  EXPECT_EQ(p->wanInterfaces, std::vector<std::string>{"wan0"});
  EXPECT_EQ(p->accessDestinations, std::vector<std::string>{"192.168.10.7/24"});
  EXPECT_EQ(p->publishedEndpoint, "vpn.example.net:51821");
  EXPECT_FALSE(p->canEnable);
  EXPECT_EQ(p->enableBlocker, "VPN_SERVER_ADAPTER_UNAVAILABLE");

  for (auto [transport, port] : std::vector<std::pair<std::string, int>>{{"wireguard", 51820},
                                                                         {"amneziawgv3", 51822},
                                                                         {"openvpn", 1194},
                                                                         {"l2tp", 1701},
                                                                         {"pptp", 1723}}) {
    in.transport = transport;
    auto q = normalizeServerInput(in);
    ASSERT_TRUE(q) << transport;
    EXPECT_EQ(q->listenPort, port) << transport;
  }
  EXPECT_EQ(networkString("10.8.0.1/24"), "10.8.0.0/24");
  EXPECT_EQ(networkString("not a prefix"), "not a prefix");
}

// A record stored directly, for transports whose secrets are not made here.
ServerRecord storeOnly(ServerWorld& w, const ServerInput& input, bool enabled = false) {
  auto p = normalizeServerInput(input);
  EXPECT_TRUE(p) << p.error().text();
  ServerRecord r;
  r.input = static_cast<const ServerInput&>(*p);
  r.enabled = enabled;
  r.createdAt = r.updatedAt = "2026-06-01T00:00:00Z";
  w.storeRecord(r);
  return r;
}

TEST_F(ServerOnModel, PathsAndUnitsFollowTheTransport) {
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
    EXPECT_EQ(manager_->serverUnit(r), c.unit) << c.transport;
    EXPECT_EQ(manager_->serverProviderPath(r), c.provider) << c.transport;
  }
  const std::string secrets = paths_.stateDir + "/vpn/server-secrets/wireguard--s1";
  EXPECT_EQ(manager_->serverRecordPath("wireguard", "s1"),
            paths_.stateDir + "/vpn/servers/wireguard--s1.json");
  EXPECT_EQ(manager_->serverClientsPath("wireguard", "s1"), secrets + "/clients.json");
  EXPECT_EQ(manager_->serverRevocationsPath("wireguard", "s1"), secrets + "/revocations.json");
  EXPECT_EQ(manager_->serverClientProfilePath("c1", "wireguard", "s1"),
            secrets + "/client-c1.profile");
}

TEST_F(ServerOnModel, RecordsAreListedByNameAndMustSitUnderTheirOwnName) {
  storeOnly(*this, serverInput("zeta", "pptp"));
  storeOnly(*this, serverInput("alpha", "wireguard", 0, "10.9.0.0/24"));
  std::filesystem::create_directories(manager_->serverRecordsDir() + "/junk.json");
  writeFile(manager_->serverRecordsDir() + "/notes.txt", "not a record");
  auto all = manager_->serverRecords();
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].input.name, "alpha");
  EXPECT_EQ((*all)[1].input.name, "zeta");

  auto loaded = manager_->loadServer(" PPTP ", " zeta ");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, (*all)[1]);
  EXPECT_EQ(codeOf(manager_->loadServer("pptp", "bad name")), "VPN_INVALID_NAME");
  EXPECT_EQ(codeOf(manager_->loadServer("sstp", "zeta")), "VPN_SERVER_NOT_FOUND");
  EXPECT_EQ(codeOf(manager_->loadServer("l2tp", "zeta")), "VPN_SERVER_NOT_FOUND");

  // Moved by hand: the file name no longer matches what it holds.
  std::filesystem::rename(manager_->serverRecordPath("pptp", "zeta"),
                          manager_->serverRecordPath("pptp", "other"));
  EXPECT_EQ(codeOf(manager_->serverRecords()), "VPN_STATE_INVALID");
  EXPECT_EQ(codeOf(manager_->Servers(ctx_)), "VPN_STATE_INVALID");
  EXPECT_EQ(codeOf(manager_->ServerPortUses(ctx_)), "VPN_STATE_INVALID");
  EXPECT_EQ(codeOf(manager_->loadServer("pptp", "other")), "VPN_STATE_INVALID");
}

TEST_F(ServerOnModel, RecordOfAnotherSchemaIsInvalid) {
  ServerRecord r = storeOnly(*this, serverInput("alpha", "wireguard"));
  r.schema = 2;
  storeRecord(r);
  EXPECT_EQ(codeOf(manager_->loadServer("wireguard", "alpha")), "VPN_STATE_INVALID");
  EXPECT_EQ(codeOf(manager_->serverRecords()), "VPN_STATE_INVALID");
}

TEST_F(ServerOnModel, ConflictsOfPortsAndNetworks) {
  ServerRecord five = storeOnly(*this, serverInput("five", "amneziawg", 51821, "10.8.5.0/24"));
  storeOnly(*this, serverInput("tcp", "pptp", 0, "10.30.0.0/24"));
  storeOnly(*this, serverInput("l2", "l2tp", 0, "10.40.0.0/24"));
  struct Case {
    const char* what;
    ServerInput input;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"free", serverInput("new", "wireguard", 51830, "10.9.0.0/24"), "ok"},
      {"same UDP port", serverInput("new", "wireguard", 51821, "10.9.0.0/24"),
       "VPN_SERVER_LISTEN_CONFLICT"},
      {"UDP 1723 beside PPTP", serverInput("new", "wireguard", 1723, "10.9.0.0/24"), "ok"},
      {"UDP 1701 of L2TP", serverInput("new", "openvpn", 1701, "10.9.0.0/24"),
       "VPN_SERVER_LISTEN_CONFLICT"},
      {"second L2TP", serverInput("new", "l2tp", 0, "10.9.0.0/24"), "VPN_SERVER_LISTEN_CONFLICT"},
      {"wider network", serverInput("new", "wireguard", 51830, "10.8.0.0/16"),
       "VPN_SERVER_NETWORK_OVERLAP"},
      {"narrower network", serverInput("new", "wireguard", 51830, "10.8.5.128/25"),
       "VPN_SERVER_NETWORK_OVERLAP"},
      {"port checked first", serverInput("new", "wireguard", 51821, "10.8.0.0/16"),
       "VPN_SERVER_LISTEN_CONFLICT"},
  };
  for (const auto& c : cases) {
    auto p = normalizeServerInput(c.input);
    ASSERT_TRUE(p) << c.what;
    EXPECT_EQ(codeOf(manager_->validateServerConflicts(nullptr, *p)), c.code) << c.what;
  }
  // An update is not compared with the server it replaces.
  auto same = normalizeServerInput(five.input);
  EXPECT_EQ(codeOf(manager_->validateServerConflicts(&five, *same)), "ok");
  EXPECT_EQ(codeOf(manager_->validateServerConflicts(nullptr, *same)),
            "VPN_SERVER_LISTEN_CONFLICT");

  // A stored record whose network no longer parses.
  ServerRecord broken = five;
  broken.input.clientNetwork = "garbage";
  storeRecord(broken);
  auto fresh = normalizeServerInput(serverInput("new", "wireguard", 51830, "10.9.0.0/24"));
  EXPECT_EQ(codeOf(manager_->validateServerConflicts(nullptr, *fresh)), "VPN_STATE_INVALID");
}

TEST_F(ServerOnModel, PreviewChecksConflictsPortsAndAdapters) {
  ServerRecord home = makeServer(serverInput("home", "amneziawg"));
  startUnit(home);  // now UDP 51821 is listening
  model_->addListener("udp", "127.0.0.1", 53);
  auto p =
      manager_->ServerPreview(ctx_, "", "", serverInput("v3", "amneziawgv3", 0, "10.9.0.0/24"));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->canEnable);
  EXPECT_EQ(p->enableBlocker, "");
  EXPECT_EQ(p->caExpiresAt, "");

  EXPECT_EQ(codeOf(manager_->ServerPreview(ctx_, "", "",
                                           serverInput("dns", "wireguard", 53, "10.9.0.0/24"))),
            "VPN_SERVER_LISTEN_CONFLICT");
  // Editing the running server keeps its own port.
  ServerInput edit = home.input;
  edit.dns = {"9.9.9.9"};
  EXPECT_EQ(codeOf(manager_->ServerPreview(ctx_, "amneziawg", "home", edit)), "ok");
  EXPECT_EQ(codeOf(manager_->ServerPreview(ctx_, "amneziawg", "gone", edit)),
            "VPN_SERVER_NOT_FOUND");
  EXPECT_EQ(codeOf(manager_->ServerPreview(ctx_, "", "", ServerInput{})), "VPN_INVALID_NAME");

  // OpenVPN: tools missing here, certificate lifetimes previewed to the second.
  now_ += std::chrono::milliseconds(250);
  auto ovpn =
      manager_->ServerPreview(ctx_, "", "", serverInput("ovpn", "openvpn", 0, "10.10.0.0/24"));
  ASSERT_TRUE(ovpn) << ovpn.error().text();
  EXPECT_FALSE(ovpn->canEnable);
  EXPECT_EQ(ovpn->enableBlocker, "VPN_SERVER_ADAPTER_UNAVAILABLE");
  EXPECT_EQ(base::formatTimestamp(now_), "2026-05-28T20:26:40.25Z");
  EXPECT_EQ(ovpn->caExpiresAt, "2126-05-28T20:26:40Z");
  EXPECT_EQ(ovpn->certExpiresAt, "2076-05-28T20:26:40Z");

  // Without ss nothing can be checked on the system, so nothing is refused.
  dropSs();
  EXPECT_EQ(codeOf(manager_->ServerPreview(ctx_, "", "",
                                           serverInput("dns", "wireguard", 53, "10.9.0.0/24"))),
            "ok");
  EXPECT_EQ(codeOf(manager_->ServerPortUses(ctx_)), "VPN_PORT_INVENTORY_UNAVAILABLE");
}

TEST(ServerKeys, PairsAreClampedFreshAndMatch) {
  ServerWorld w;
  RandomSource random = [&w](std::size_t n) { return w.nextRandom(n); };
  // Enough pairs that a missing clamp bit cannot hide behind lucky bytes.
  std::set<std::string> seen;
  for (int i = 0; i < 24; ++i) {
    auto pair = generateWGKeypair(random);
    ASSERT_TRUE(pair);
    EXPECT_TRUE(seen.insert(pair->privateKey).second);
    auto raw = base::base64::decode(pair->privateKey);
    ASSERT_TRUE(raw && raw->size() == 32);
    EXPECT_EQ(static_cast<unsigned char>((*raw)[0]) & 7, 0);
    EXPECT_EQ(static_cast<unsigned char>((*raw)[31]) & 0xc0, 0x40);
    EXPECT_EQ(pair->privateKey.size(), 44u);
    EXPECT_EQ(wgPublicKey(pair->privateKey).value_or(""), pair->publicKey);
  }
  auto psk = generatePSK(random);
  ASSERT_TRUE(psk);
  EXPECT_EQ(base::base64::decode(*psk).value_or("").size(), 32u);

  // RFC 7748, section 6.1: Alice's key pair.
  auto hex = [](const char* h) { return base::base64::encode(*base::hexDecode(h)); };
  EXPECT_EQ(wgPublicKey(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))
                .value_or(""),
            hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(codeOf(wgPublicKey("c2hvcnQ=")), "VPN_SERVER_KEY_INVALID");
  EXPECT_EQ(codeOf(wgPublicKey("not base64!")), "VPN_SERVER_KEY_INVALID");

  RandomSource broken = [](std::size_t) -> Result<std::string> {
    return base::fail("random source failed");
  };
  EXPECT_EQ(codeOf(generateWGKeypair(broken)), "VPN_SERVER_KEY_FAILED");
  EXPECT_EQ(codeOf(generatePSK(broken)), "VPN_SERVER_KEY_FAILED");
}

TEST_F(ServerOnModel, SecretsAreStoredPrivatelyAndCheckedOnLoad) {
  ServerRecord v3 = makeServer(serverInput("v3", "amneziawgv3"));
  for (const auto& path : {manager_->peerServerKeyPath(v3), manager_->peerServerPublicKeyPath(v3),
                           manager_->peerHeaderProtectionKeyPath(v3)}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    std::string text = readFile(path);
    EXPECT_EQ(text.size(), 45u) << path;
    EXPECT_EQ(text.back(), '\n') << path;
  }
  auto keys = manager_->loadPeerServerKeys(v3);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(keys->publicKey + "\n", readFile(manager_->peerServerPublicKeyPath(v3)));
  EXPECT_NE(keys->privateKey, keys->publicKey);
  EXPECT_EQ(manager_->loadPeerHeaderProtectionKey(v3).value_or("") + "\n",
            readFile(manager_->peerHeaderProtectionKeyPath(v3)));

  ServerRecord wg = makeServer(serverInput("wg", "wireguard", 0, "10.9.0.0/24"));
  EXPECT_FALSE(std::filesystem::exists(manager_->peerHeaderProtectionKeyPath(wg)));
  EXPECT_EQ(manager_->loadPeerHeaderProtectionKey(wg).value_or("x"), "");
  EXPECT_NE(manager_->loadPeerServerKeys(wg)->privateKey, keys->privateKey);

  // Another server's public key written in by hand.
  writeFile(manager_->peerServerPublicKeyPath(wg), keys->publicKey + "\n");
  EXPECT_EQ(codeOf(manager_->loadPeerServerKeys(wg)), "VPN_SERVER_KEY_INVALID");
  // A key file others may write is not trusted.
  ::chmod(manager_->peerServerKeyPath(v3).c_str(), 0666);
  EXPECT_EQ(codeOf(manager_->loadPeerServerKeys(v3)), "VPN_SERVER_KEY_INVALID");
  ::chmod(manager_->peerServerKeyPath(v3).c_str(), 0600);
  std::filesystem::remove(manager_->peerHeaderProtectionKeyPath(v3));
  EXPECT_EQ(codeOf(manager_->writeServerProvider(v3)), "VPN_SERVER_KEY_INVALID");

  randomFails_ = true;
  ServerRecord later = v3;
  later.input.name = "later";
  ASSERT_TRUE(ensurePrivateDir(manager_->serverSecretPath("amneziawgv3", "later")));
  EXPECT_EQ(codeOf(manager_->createPeerServerSecrets(later)), "VPN_SERVER_KEY_FAILED");
}

// A client as issuing leaves it: a row in clients.json and its .psk file.
ServerClientRecord addClient(ServerWorld& w, const ServerRecord& server, const std::string& name,
                             const std::string& address) {
  RandomSource random = [&w](std::size_t n) { return w.nextRandom(n); };
  ServerClientRecord c{
      name, "", address, generateWGKeypair(random)->publicKey, "2026-06-01T00:00:00Z", ""};
  auto clients = w.manager_->serverClients(server).value();
  clients.push_back(c);
  EXPECT_TRUE(statefile::Write(
      w.manager_->serverClientsPath(server.input.transport, server.input.name), clients));
  EXPECT_TRUE(statefile::Bytes(w.manager_->peerClientPSKPath(name, server),
                               *generatePSK(random) + "\n", 0600));
  return c;
}

std::string pskOf(ServerWorld& w, const ServerRecord& s, const std::string& client) {
  return std::string(
      base::trimSpace(ServerWorld::readFile(w.manager_->peerClientPSKPath(client, s))));
}

TEST_F(ServerOnModel, ConfigurationOfEachPeerTransport) {
  ServerInput in = serverInput("wg", "wireguard", 51999, "10.9.0.0/24");
  in.dns = {"1.1.1.1"};
  ServerRecord wg = makeServer(in);
  const std::string wgKey = manager_->loadPeerServerKeys(wg)->privateKey;
  const std::string head =
      "[Interface]\nAddress = 10.9.0.1/24\nListenPort = 51999\nPrivateKey = " + wgKey +
      "\nTable = off\n";
  EXPECT_EQ(readFile(manager_->serverProviderPath(wg)), head);
  auto c1 = addClient(*this, wg, "phone", "10.9.0.2/32");
  auto c2 = addClient(*this, wg, "laptop", "10.9.0.3/32");
  ASSERT_TRUE(manager_->writeServerProvider(wg));
  EXPECT_EQ(readFile(manager_->serverProviderPath(wg)),
            head + "\n[Peer]\n# phone\nPublicKey = " + c1.publicKey +
                "\nPresharedKey = " + pskOf(*this, wg, "phone") +
                "\nAllowedIPs = 10.9.0.2/32\n\n[Peer]\n# laptop\nPublicKey = " + c2.publicKey +
                "\nPresharedKey = " + pskOf(*this, wg, "laptop") + "\nAllowedIPs = 10.9.0.3/32\n");
  auto stored = manager_->ServerConfiguration("wireguard", "wg");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, readFile(manager_->serverProviderPath(wg)));

  ServerRecord awg2 = makeServer(serverInput("two", "amneziawg", 0, "10.10.0.0/24"));
  std::string text2 = readFile(manager_->serverProviderPath(awg2));
  EXPECT_EQ(text2, "[Interface]\nAddress = 10.10.0.1/24\nListenPort = 51821\nPrivateKey = " +
                       manager_->loadPeerServerKeys(awg2)->privateKey + "\nTable = off\n" +
                       awgParameterSet("amneziawg", ""));

  ServerRecord awg3 = makeServer(serverInput("three", "amneziawgv3", 0, "10.11.0.0/24"));
  auto c3 = addClient(*this, awg3, "tab", "10.11.0.2/32");
  ASSERT_TRUE(manager_->writeServerProvider(awg3));
  const std::string hpk = *manager_->loadPeerHeaderProtectionKey(awg3);
  EXPECT_EQ(readFile(manager_->serverProviderPath(awg3)),
            "[Interface]\nAddress = 10.11.0.1/24\nListenPort = 51822\nPrivateKey = " +
                manager_->loadPeerServerKeys(awg3)->privateKey + "\nTable = off\n" +
                awgParameterSet("amneziawgv3", hpk) +
                "\n[Peer]\n# tab\nPublicKey = " + c3.publicKey +
                "\nPresharedKey = " + pskOf(*this, awg3, "tab") + "\nAllowedIPs = 10.11.0.2/32\n");
  EXPECT_TRUE(awgParameterSet("amneziawgv3", hpk).ends_with("HeaderProtectionKey = " + hpk + "\n"));
  EXPECT_EQ(awgParameterSet("wireguard", hpk), "");

  // The units bring the written files up with the stored port and key.
  startUnit(awg3);
  EXPECT_NE(model_->stateText().find("tunnel three listen-port 51822 public-key " +
                                     manager_->loadPeerServerKeys(awg3)->publicKey),
            std::string::npos);
}

TEST_F(ServerOnModel, ConfigurationRefusals) {
  ServerRecord wg = makeServer(serverInput("wg", "wireguard", 0, "10.9.0.0/24"));
  const std::string before = readFile(manager_->serverProviderPath(wg));
  addClient(*this, wg, "phone", "10.9.0.2/32");
  std::filesystem::remove(manager_->peerClientPSKPath("phone", wg));
  EXPECT_EQ(codeOf(manager_->writeServerProvider(wg)), "VPN_SERVER_KEY_INVALID");
  writeFile(manager_->peerClientPSKPath("phone", wg), "damaged\n");
  EXPECT_EQ(codeOf(manager_->writeServerProvider(wg)), "VPN_SERVER_KEY_INVALID");
  writeFile(manager_->serverClientsPath("wireguard", "wg"), R"([{"name":"phone","serial":""}])");
  EXPECT_EQ(codeOf(manager_->writeServerProvider(wg)), "VPN_STATE_INVALID");
  writeFile(manager_->serverClientsPath("wireguard", "wg"), "[]");
  ::chmod(paths_.wireguardDir.c_str(), 0777);
  EXPECT_EQ(codeOf(manager_->writeServerProvider(wg)), "VPN_PROVIDER_DIR_UNTRUSTED");
  ::chmod(paths_.wireguardDir.c_str(), 0755);
  EXPECT_EQ(readFile(manager_->serverProviderPath(wg)), before);  // each failure left the old file

  for (const char* t : {"openvpn", "pptp", "l2tp"}) {
    ServerRecord r = storeOnly(*this, serverInput(std::string("x") + t, t, 0, "10.50.0.0/24"));
    EXPECT_EQ(codeOf(manager_->writeServerProvider(r)), "VPN_SERVER_ADAPTER_UNAVAILABLE") << t;
    std::filesystem::remove(manager_->serverRecordPath(t, r.input.name));
  }
  storeOnly(*this, serverInput("tcp", "pptp", 0, "10.30.0.0/24"));
  EXPECT_EQ(codeOf(manager_->ServerConfiguration("pptp", "tcp")), "VPN_METHOD_NOT_ALLOWED");
  ::chmod(manager_->serverProviderPath(wg).c_str(), 0666);
  EXPECT_EQ(codeOf(manager_->ServerConfiguration("wireguard", "wg")), "VPN_CONFIG_INVALID");
  EXPECT_EQ(codeOf(manager_->ServerConfiguration("wireguard", "nope")), "VPN_SERVER_NOT_FOUND");
}

// Reads a DNS name at `at`, following compression pointers.
std::string readName(const std::string& m, std::size_t at) {
  std::string name;
  for (int hops = 0; hops < 16;) {
    auto len = static_cast<unsigned char>(m.at(at));
    if ((len & 0xc0) == 0xc0) {
      at = ((len & 0x3fu) << 8) | static_cast<unsigned char>(m.at(at + 1));
      ++hops;
      continue;
    }
    if (len == 0) return name;
    name += (name.empty() ? "" : ".") + m.substr(at + 1, len);
    at += 1 + len;
  }
  return "(loop)";
}
// Skips a name in place, returning where it ends.
std::size_t skipName(const std::string& m, std::size_t at) {
  while (true) {
    auto len = static_cast<unsigned char>(m.at(at));
    if ((len & 0xc0) == 0xc0) return at + 2;
    if (len == 0) return at + 1;
    at += 1 + len;
  }
}
std::uint8_t byte(const std::string& m, std::size_t at) {
  return static_cast<std::uint8_t>(m.at(at));
}
unsigned u16(const std::string& m, std::size_t at) {
  return (static_cast<unsigned char>(m.at(at)) << 8) | static_cast<unsigned char>(m.at(at + 1));
}

struct DnsAnswer {
  std::string owner;
  unsigned type, cls, ttl;
  std::string data;  // a name for CNAME, dotted address for A
};
struct DnsMessage {
  unsigned flags, questions;
  std::string qname;
  unsigned qtype, qclass;
  std::vector<DnsAnswer> answers;
  std::size_t end;
};

DnsMessage parseDns(const std::string& m) {
  DnsMessage d{u16(m, 2), u16(m, 4), readName(m, 12), 0, 0, {}, 0};
  EXPECT_EQ(u16(m, 8), 0u);
  EXPECT_EQ(u16(m, 10), 0u);
  std::size_t at = skipName(m, 12);
  d.qtype = u16(m, at);
  d.qclass = u16(m, at + 2);
  at += 4;
  for (unsigned i = 0; i < u16(m, 6); ++i) {
    DnsAnswer a{readName(m, at), 0, 0, 0, ""};
    at = skipName(m, at);
    a.type = u16(m, at);
    a.cls = u16(m, at + 2);
    a.ttl = (u16(m, at + 4) << 16) | u16(m, at + 6);
    unsigned len = u16(m, at + 8);
    at += 10;
    if (a.type == 5) a.data = readName(m, at);
    if (a.type == 1 && len == 4)
      a.data = base::IPAddr::v4({byte(m, at), byte(m, at + 1), byte(m, at + 2), byte(m, at + 3)})
                   .toString();
    at += len;
    d.answers.push_back(a);
  }
  d.end = at;
  return d;
}

std::string lineOf(const std::string& text, const std::string& key) {
  for (const auto& l : base::split(text, '\n')) {
    if (l.starts_with(key + " = ")) return l.substr(key.size() + 3);
  }
  return "";
}

TEST(ServerParameterSets, HandshakePacketsAreWholeDnsResponses) {
  std::string i1 = lineOf(awgParameterSet("amneziawg", ""), "I1");
  ASSERT_TRUE(i1.starts_with("<b 0x") && i1.ends_with(">")) << i1;
  std::string hex = i1.substr(5, i1.size() - 6);
  EXPECT_EQ(hex.size(), 304u);
  EXPECT_EQ(base::toLower(hex), hex);
  auto bytes = base::hexDecode(hex);
  ASSERT_TRUE(bytes && bytes->size() == 152);
  DnsMessage two = parseDns(*bytes);
  EXPECT_EQ(two.flags, 0x8180u);
  EXPECT_EQ(two.questions, 1u);
  EXPECT_EQ(two.qname, "news.yahoo.co.jp");
  EXPECT_EQ(std::count(two.qname.begin(), two.qname.end(), '.'), 3);
  EXPECT_EQ(two.qtype, 1u);
  EXPECT_EQ(two.qclass, 1u);
  ASSERT_EQ(two.answers.size(), 3u);
  EXPECT_EQ(two.end, 152u);  // nothing left over
  // A chain: each record's owner is the previous one's target.
  std::string owner = two.qname;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& a = two.answers[i];
    EXPECT_EQ(a.owner, owner);
    EXPECT_EQ(a.cls, 1u);
    EXPECT_EQ(a.type, i < 2 ? 5u : 1u);
    EXPECT_EQ(a.ttl, i < 2 ? 57u : 28u);
    owner = a.data;
  }
  EXPECT_EQ(two.answers[2].data, "182.22.25.252");

  std::string i3 = lineOf(awgParameterSet("amneziawgv3", "KEY"), "I1");
  ASSERT_TRUE(i3.starts_with("<r 2><b 0x") && i3.ends_with(">")) << i3;
  std::string hex3 = i3.substr(10, i3.size() - 11);
  EXPECT_EQ(hex3.size(), 84u);
  auto tail = base::hexDecode(hex3);
  ASSERT_TRUE(tail && tail->size() == 42);
  DnsMessage three = parseDns(std::string("\x12\x34", 2) + *tail);  // any identifier
  EXPECT_EQ(three.flags, 0x8580u);
  EXPECT_EQ(three.questions, 1u);
  EXPECT_EQ(three.qname, "github.com");
  EXPECT_EQ(three.qtype, 1u);
  EXPECT_EQ(three.end, 44u);
  ASSERT_EQ(three.answers.size(), 1u);
  EXPECT_EQ(three.answers[0].owner, "github.com");
  EXPECT_EQ(three.answers[0].type, 1u);
  EXPECT_EQ(three.answers[0].ttl, 4186u);
  EXPECT_EQ(three.answers[0].data, "140.82.121.4");
}

TEST(ServerParameterSets, FixedLinesInOrder) {
  auto keys = [](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : base::split(text, '\n')) {
      if (!l.empty()) out.push_back(l.substr(0, l.find(" = ")));
    }
    return out;
  };
  const std::string two = awgParameterSet("amneziawg", "");
  EXPECT_EQ(keys(two), (std::vector<std::string>{"Jc", "Jmin", "Jmax", "S1", "S2", "S3", "S4", "H1",
                                                 "H2", "H3", "H4", "I1"}));
  EXPECT_EQ(lineOf(two, "S1") + lineOf(two, "S2") + lineOf(two, "S3") + lineOf(two, "S4"),
            "10997262");
  EXPECT_EQ(lineOf(two, "H4"), "2145560816-2146160187");
  const std::string three = awgParameterSet("amneziawgv3", "HPK=");
  EXPECT_EQ(keys(three), (std::vector<std::string>{"Jc",
                                                   "Jmin",
                                                   "Jmax",
                                                   "S1",
                                                   "S2",
                                                   "S3",
                                                   "S4",
                                                   "H1",
                                                   "H2",
                                                   "H3",
                                                   "H4",
                                                   "I1",
                                                   "RekeyAfterTime",
                                                   "RekeyTimeout",
                                                   "RejectAfterTime",
                                                   "KeepaliveTimeout",
                                                   "MaxHandshakeAttempts",
                                                   "RandomTrailers",
                                                   "DisableCookies",
                                                   "HeaderProtectionKey"}));
  EXPECT_EQ(lineOf(three, "S1") + lineOf(three, "H1") + lineOf(three, "RekeyTimeout"), "1213-7");
  EXPECT_EQ(lineOf(three, "HeaderProtectionKey"), "HPK=");
  EXPECT_EQ(lineOf(two, "Jmin") + lineOf(three, "Jmax"), "1050");
}

TEST(ServerAddresses, AllocationSkipsReservedAndUsedAddresses) {
  auto server = [](const std::string& address) {
    ServerRecord r;
    r.input.serverAddress = address;
    return r;
  };
  auto clients = [](std::vector<std::string> addresses) {
    std::vector<ServerClientRecord> out;
    for (auto& a : addresses) out.push_back({"c", "", a, "k", "t", ""});
    return out;
  };
  struct Case {
    const char* server;
    std::vector<std::string> used;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"10.8.0.1/24", {}, "10.8.0.2/32"},
      {"10.8.0.5/24", {}, "10.8.0.2/32"},
      {"10.8.0.5/24", {"10.8.0.2/32", "10.8.0.3/32", "10.8.0.4/32"}, "10.8.0.6/32"},
      {"10.8.0.1/24", {"10.8.0.3/32", "garbage"}, "10.8.0.2/32"},  // a freed address comes first
      {"10.8.0.1/24", {"10.8.0.2"}, "10.8.0.3/32"},
      {"10.8.0.1/30", {}, "10.8.0.2/32"},
      {"10.8.0.1/30", {"10.8.0.2/32"}, "VPN_SERVER_POOL_EXHAUSTED"},
      {"10.8.0.2/30", {}, "VPN_SERVER_POOL_EXHAUSTED"},
      {"10.8.0.1/31", {}, "VPN_SERVER_POOL_EXHAUSTED"},
      {"10.8.0.1/32", {}, "VPN_SERVER_POOL_EXHAUSTED"},
      {"10.0.0.1/7", {}, "VPN_SERVER_POOL_EXHAUSTED"},
      {"10.0.0.1/8", {}, "10.0.0.2/32"},
  };
  for (const auto& c : cases) {
    auto got = allocateClientIPv4(clients(c.used), server(c.server));
    EXPECT_EQ(got ? *got : got.error().code(), c.want) << c.server;
  }
  std::vector<std::string> full;
  for (int i = 2; i <= 254; ++i) full.push_back("10.8.0." + std::to_string(i) + "/32");
  EXPECT_EQ(codeOf(allocateClientIPv4(clients(full), server("10.8.0.1/24"))),
            "VPN_SERVER_POOL_EXHAUSTED");
  full.pop_back();
  EXPECT_EQ(allocateClientIPv4(clients(full), server("10.8.0.1/24")).value_or(""), "10.8.0.254/32");
}

TEST(ServerAddresses, AllowedIPsOfAProfile) {
  ServerRecord r;
  r.input.clientNetwork = "10.8.0.77/24";
  EXPECT_EQ(peerClientAllowedIPs(r), "10.8.0.0/24");
  r.input.accessDestinations = {"192.168.10.0/24", "10.20.0.0/16"};
  EXPECT_EQ(peerClientAllowedIPs(r), "192.168.10.0/24, 10.20.0.0/16");
  r.input.internetAccess = true;
  EXPECT_EQ(peerClientAllowedIPs(r), "0.0.0.0/0");
}

TEST(ServerPorts, SocketPortsReadTheLocalColumn) {
  const std::string ss =
      "UNCONN 0      0            0.0.0.0:51821      0.0.0.0:*\n"
      "UNCONN 0      0               [::]:51822         [::]:*\n"
      "UNCONN 0      0      127.0.0.53%lo:53          0.0.0.0:*\n"
      "LISTEN 0      128                *:22               *:*\n"
      "UNCONN 0      0            0.0.0.0:99999      0.0.0.0:*\n"
      "UNCONN 0      0            0.0.0.0:x          0.0.0.0:*\n"
      "UNCONN 0      0            nocolon            0.0.0.0:*\n"
      "short line:1\n"
      "\n";
  EXPECT_EQ(socketPorts(ss), (std::vector<int>{22, 53, 51821, 51822}));
  EXPECT_EQ(socketPorts(""), std::vector<int>{});
}

TEST_F(ServerOnModel, RuntimeRequiresTheStoredPortAndKey) {
  ServerRecord home = makeServer(serverInput("home", "amneziawg"));
  auto observe = [&] {
    Runtime rt = manager_->serverRuntime(ctx_, home);
    return std::pair{rt.active, rt.enabled};
  };
  EXPECT_EQ(observe(), std::pair(false, false));
  startUnit(home);
  EXPECT_EQ(observe(), std::pair(true, true));

  const std::string unit = manager_->serverUnit(home);
  model_->failOnce("systemctl", {"is-active", unit}, "activating\n", 3);
  EXPECT_EQ(observe(), std::pair(false, true));
  model_->failOnce("systemctl", {"is-enabled", unit}, "runtime-enabled\n", 0);
  EXPECT_EQ(observe(), std::pair(true, false));
  model_->failOnce("ip", {"-j", "link", "show", "dev", "home"});
  EXPECT_EQ(observe(), std::pair(false, true));
  model_->failOnce("awg", {"show", "home", "public-key"});
  EXPECT_EQ(observe(), std::pair(false, true));

  // Edited by hand: the interface now listens elsewhere.
  const std::string conf = manager_->serverProviderPath(home);
  writeFile(conf, base::replaceAll(readFile(conf), "ListenPort = 51821", "ListenPort = 51900"));
  ASSERT_TRUE(model_->run("systemctl restart " + unit));
  EXPECT_EQ(observe(), std::pair(false, true));
  ASSERT_TRUE(manager_->writeServerProvider(home));
  ASSERT_TRUE(model_->run("systemctl restart " + unit));
  EXPECT_EQ(observe(), std::pair(true, true));

  // The stored key no longer matches what runs.
  auto keys = *manager_->loadPeerServerKeys(home);
  RandomSource random = [this](std::size_t n) { return nextRandom(n); };
  auto other = *generateWGKeypair(random);
  writeFile(manager_->peerServerKeyPath(home), other.privateKey + "\n");
  writeFile(manager_->peerServerPublicKeyPath(home), other.publicKey + "\n");
  EXPECT_EQ(observe(), std::pair(false, true));
  writeFile(manager_->peerServerPublicKeyPath(home), keys.publicKey + "\n");
  EXPECT_EQ(observe(), std::pair(false, true));  // edited server.pub: keys do not load
}

TEST_F(ServerOnModel, RuntimeOfSocketServersNeedsTheirPorts) {
  ServerRecord l2 = storeOnly(*this, serverInput("l2", "l2tp", 0, "10.40.0.0/24"));
  ServerRecord pp = storeOnly(*this, serverInput("pp", "pptp", 0, "10.30.0.0/24"));
  ServerRecord ov = storeOnly(*this, serverInput("ov", "openvpn", 1195, "10.20.0.0/24"));
  // Their units' inner workings are not modelled: systemd just says they run.
  for (const auto* r : {&l2, &pp, &ov}) {
    model_->failAlways("systemctl", {"is-active", manager_->serverUnit(*r)}, "active\n", 0);
    model_->failAlways("systemctl", {"is-enabled", manager_->serverUnit(*r)}, "enabled\n", 0);
  }
  auto active = [&](const ServerRecord& r) {
    Runtime rt = manager_->serverRuntime(ctx_, r);
    EXPECT_TRUE(rt.enabled) << r.input.name;
    return rt.active;
  };
  model_->addListener("udp", "0.0.0.0", 500);
  model_->addListener("udp", "0.0.0.0", 4500);
  model_->addListener("udp", "0.0.0.0", 1195);
  model_->addListener("udp", "0.0.0.0", 1723);
  EXPECT_FALSE(active(l2));  // xl2tpd is not up yet
  EXPECT_FALSE(active(pp));  // UDP 1723 is not pptpd
  EXPECT_FALSE(active(ov));  // no tun device
  model_->addListener("udp", "[::]", 1701);
  model_->addListener("tcp", "0.0.0.0", 1723);
  ASSERT_TRUE(model_->run("ip link add ov type veth peer name ovp"));
  EXPECT_TRUE(active(l2));
  EXPECT_TRUE(active(pp));
  EXPECT_TRUE(active(ov));
  model_->failOnce("ss", {"-H", "-ltn"});
  EXPECT_FALSE(active(pp));
}

TEST_F(ServerOnModel, ListingShowsEveryServerWithItsState) {
  EXPECT_EQ(manager_->Servers(ctx_)->servers.size(), 0u);
  ServerRecord home = makeServer(serverInput("home", "amneziawg"), true);
  ServerRecord wg = makeServer(serverInput("alpha", "wireguard", 0, "10.9.0.0/24"));
  ServerRecord ovpn = storeOnly(*this, serverInput("ovpn", "openvpn", 0, "10.10.0.0/24"));
  ovpn.caExpiry = "2126-01-01T00:00:00Z";
  ovpn.certExpiry = "2076-01-01T00:00:00Z";
  storeRecord(ovpn);
  startUnit(home);
  addClient(*this, home, "phone", "10.8.0.2/32");
  advance(5);
  auto list = manager_->Servers(ctx_);
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->collectedAt, "2026-05-28T20:26:45Z");
  ASSERT_EQ(list->servers.size(), 3u);
  const Server& a = list->servers[0];
  const Server& h = list->servers[1];
  const Server& o = list->servers[2];
  EXPECT_EQ(a.name + h.name + o.name, "alphahomeovpn");
  EXPECT_FALSE(a.active || a.autostart);
  EXPECT_TRUE(a.canEnable && a.managed);
  EXPECT_TRUE(h.active && h.autostart && h.canEnable);
  EXPECT_EQ(h.clientsTotal, 1);
  EXPECT_EQ(static_cast<const ServerInput&>(h), home.input);
  EXPECT_FALSE(o.canEnable);
  EXPECT_EQ(o.enableBlocker, "VPN_SERVER_ADAPTER_UNAVAILABLE");
  EXPECT_EQ(o.caExpiresAt, "2126-01-01T00:00:00Z");
  EXPECT_EQ(o.certExpiresAt, "2076-01-01T00:00:00Z");

  auto one = manager_->ServerDetails(ctx_, "AmneziaWG", "home");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_TRUE(one->active);
  EXPECT_EQ(one->clientsTotal, 1);
  EXPECT_EQ(codeOf(manager_->ServerDetails(ctx_, "amneziawg", "nope")), "VPN_SERVER_NOT_FOUND");

  // Edited by hand into something creation would refuse.
  ServerRecord bad = wg;
  bad.input.dns = {"resolver.local"};
  storeRecord(bad);
  EXPECT_EQ(codeOf(manager_->Servers(ctx_)), "VPN_STATE_INVALID");
  EXPECT_EQ(codeOf(manager_->ServerDetails(ctx_, "wireguard", "alpha")), "VPN_STATE_INVALID");
  storeRecord(wg);
  writeFile(manager_->serverClientsPath("amneziawg", "home"), R"([{"name":"x"}])");
  EXPECT_EQ(codeOf(manager_->Servers(ctx_)), "VPN_STATE_INVALID");
}

TEST_F(ServerOnModel, PortInventoryNamesOwners) {
  storeOnly(*this, serverInput("tcp", "pptp", 0, "10.30.0.0/24"));  // disabled, not running
  ServerRecord home = makeServer(serverInput("home", "amneziawg"), true);
  startUnit(home);
  model_->addListener("tcp", "0.0.0.0", 22);
  model_->addListener("udp", "127.0.0.1", 53);
  model_->addListener("udp", "[::]", 53);
  auto rows = manager_->ServerPortUses(ctx_);
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(*rows, (std::vector<ServerPortUse>{{"tcp", 22, "system"},
                                               {"tcp", 1723, "pptp/tcp"},
                                               {"udp", 53, "system"},
                                               {"udp", 51821, "amneziawg/home"}}));
  model_->failOnce("ss", {"-H", "-ltn"});
  EXPECT_EQ(codeOf(manager_->ServerPortUses(ctx_)), "VPN_PORT_INVENTORY_UNAVAILABLE");

  auto tcp22 = normalizeServerInput(serverInput("x", "wireguard", 22, "10.60.0.0/24"));
  EXPECT_EQ(codeOf(manager_->serverPortAvailable(ctx_, nullptr, *tcp22)), "ok");  // UDP 22 is free
  auto udp53 = normalizeServerInput(serverInput("x", "wireguard", 53, "10.60.0.0/24"));
  EXPECT_EQ(codeOf(manager_->serverPortAvailable(ctx_, nullptr, *udp53)),
            "VPN_SERVER_LISTEN_CONFLICT");
  model_->failOnce("ss", {"-H", "-lun"});
  EXPECT_EQ(codeOf(manager_->serverPortAvailable(ctx_, nullptr, *udp53)),
            "VPN_PORT_INVENTORY_UNAVAILABLE");
  // Moving home to a port in use is refused; keeping its own is not.
  auto moved = normalizeServerInput(serverInput("home", "amneziawg", 53));
  EXPECT_EQ(codeOf(manager_->serverPortAvailable(ctx_, &home, *moved)),
            "VPN_SERVER_LISTEN_CONFLICT");
  auto kept = normalizeServerInput(home.input);
  EXPECT_EQ(codeOf(manager_->serverPortAvailable(ctx_, &home, *kept)), "ok");
}

TEST(ServerListing, NoStateTreeListsNothing) {
  ServerWorld w;
  base::Paths noState = base::Paths::under(w.root_);
  noState.stateDir.clear();
  auto bare = Manager::NewLinux(
      {.runner = w.model_,
       .now = [] { return base::SystemTime(std::chrono::seconds(testing::kNow)); },
       .random = [](std::size_t) -> Result<std::string> { return base::fail("none"); },
       .paths = noState,
       .probe = w.probe()});
  auto list = bare->Servers(w.ctx_);
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->servers.empty());
  EXPECT_EQ(list->collectedAt, "2026-05-28T20:26:40Z");
}

}  // namespace
}  // namespace velmor::vpn
