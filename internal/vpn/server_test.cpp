// Servers: validation, records, conflicts, the listing and the port
// inventory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "internal/base/base64.hpp"
#include "internal/base/text.hpp"
#include "internal/testing/codes.hpp"
#include "internal/testing/vpn_server_fixture.hpp"

namespace velmor::vpn {
namespace {

using velmor::testing::codeOf;
using testing::ServerOnModel;
using testing::ServerWorld;
using testing::addClient;
using testing::storeOnly;

// The input that each validation case starts from. Port 0 leaves the choice to the transport. It
// must pass as it is, or the cases that expect a refusal would prove nothing.
ServerInput valid() {
  ServerInput in = ServerWorld::serverInput("home", "amneziawg", 0, "10.8.0.0/24");
  in.dns = {"1.1.1.1"};
  return in;
}

// Runs a table of single edits through normalizeServerInput. Each case edits a fresh copy of
// valid(), so a code can come only from that edit, and most limits are tried on both sides.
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
         // 1702 is within the port range; it is refused because L2TP keeps to its own port, 1701.
         i.transport = "l2tp";
         i.listenPort = 1702;
       },
       "VPN_SERVER_LISTEN_INVALID"},
      {"pptp moved",
       [](ServerInput& i) {
         // Likewise one above PPTP's only port, 1723.
         i.transport = "pptp";
         i.listenPort = 1724;
       },
       "VPN_SERVER_LISTEN_INVALID"},
      {"l2tp own port",
       [](ServerInput& i) {
         // Naming the fixed port outright is as good as leaving it out.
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
         // Both fields change together, so the refusal is for the zero address and not for a
         // server outside its client network.
         i.serverAddress = "0.0.0.0/24";
         i.clientNetwork = "0.0.0.0/24";
       },
       "VPN_SERVER_NETWORK_INVALID"},
      {"IPv6 server",
       [](ServerInput& i) {
         // Again a matching pair: what is refused is the address family.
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
         // The first name is fine; one bad entry refuses the list.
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
      {"endpoint with a line separator", [](ServerInput& i) { i.publishedEndpoint = "vpn.example\xe2\x80\xa8:51821"; },
       "VPN_SERVER_ENDPOINT_REQUIRED"},
      {"endpoint with a next-line", [](ServerInput& i) { i.publishedEndpoint = "vpn\xc2\x85.example:51821"; },
       "VPN_SERVER_ENDPOINT_REQUIRED"},
      {"endpoint with a tab", [](ServerInput& i) { i.publishedEndpoint = "vpn\t.example:51821"; },
       "VPN_SERVER_ENDPOINT_REQUIRED"},
      {"endpoint port with leading zeros", [](ServerInput& i) { i.publishedEndpoint = "vpn.example.net:00051821"; },
       "ok"},
      {"DNS with a paragraph separator", [](ServerInput& i) { i.dns = {"1.1.1.1\xe2\x80\xa9"}; },
       "VPN_CONFIG_INVALID"},
      {"endpoint IPv6", [](ServerInput& i) { i.publishedEndpoint = "[2001:db8::1]:51821"; }, "ok"},
      {"no endpoint", [](ServerInput& i) { i.publishedEndpoint = ""; }, "ok"},
      {"destination host", [](ServerInput& i) { i.accessDestinations = {"192.168.1.10"}; },
       "VPN_CONFIG_INVALID"},
      {"destination IPv6", [](ServerInput& i) { i.accessDestinations = {"fd00::/8"}; },
       "VPN_CONFIG_INVALID"},
      {"as many destinations as a router carries",
       [](ServerInput& i) { i.accessDestinations.assign(kMaxAccessDestinations, "10.0.0.0/8"); }, "ok"},
      {"one destination more",
       [](ServerInput& i) { i.accessDestinations.assign(kMaxAccessDestinations + 1, "10.0.0.0/8"); },
       "VPN_CONFIG_INVALID"},
      // The first failing step decides.
      {"name before transport",
       [](ServerInput& i) {
         // The transport alone would give VPN_METHOD_NOT_ALLOWED.
         i.name = "";
         i.transport = "x";
       },
       "VPN_INVALID_NAME"},
      {"listen before network",
       [](ServerInput& i) {
         // 70000 is above 65535, and "x" has no prefix length, which alone would give
         // VPN_SERVER_NETWORK_INVALID.
         i.listenPort = 70000;
         i.serverAddress = "x";
       },
       "VPN_SERVER_LISTEN_INVALID"},
      {"DNS before endpoint",
       [](ServerInput& i) {
         // The endpoint alone would give VPN_SERVER_ENDPOINT_REQUIRED.
         i.dns = {"x"};
         i.publishedEndpoint = "x";
       },
       "VPN_CONFIG_INVALID"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no edit carries over to the next.
    ServerInput in = valid();
    c.edit(in);
    EXPECT_EQ(codeOf(normalizeServerInput(in)), c.code) << c.what;
  }
}

// Shows what normalising changes and what it leaves: blanks around most fields go, the transport
// is lower-cased and defaults are filled in, while prefixes keep the host bits they were typed
// with.
TEST(ServerValidation, NormalisesWithoutRewriting) {
  // Starts from an empty input rather than valid(), so that the port and the listen address, set
  // nowhere here, show their defaults.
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
  // The default of amneziawg; the loop below covers the other transports.
  EXPECT_EQ(p->listenPort, 51821);
  EXPECT_EQ(p->listenAddress, "0.0.0.0");
  EXPECT_EQ(p->serverAddress, "10.8.0.1/24");
  // The host part .77 stays. Code that needs the network itself masks it, as networkString does
  // below.
  EXPECT_EQ(p->clientNetwork, "10.8.0.77/24");
  // Unlike the interfaces and destinations, DNS entries come back as given: the leading blank is
  // ignored by the check but kept in the value.
  EXPECT_EQ(p->dns, (std::vector<std::string>{" 1.1.1.1", "2606:4700:4700::1111"}));
  EXPECT_EQ(p->wanInterfaces, std::vector<std::string>{"wan0"});
  EXPECT_EQ(p->accessDestinations, std::vector<std::string>{"192.168.10.7/24"});
  EXPECT_EQ(p->publishedEndpoint, "vpn.example.net:51821");
  // Normalising looks only at the input and cannot know which adapters the router has, so a
  // preview starts out blocked. serverRow overwrites both fields once it has asked the manager.
  EXPECT_FALSE(p->canEnable);
  EXPECT_EQ(p->enableBlocker, "VPN_SERVER_ADAPTER_UNAVAILABLE");

  // `in` itself still has no port, since normalising returned its result in `p`; each pass
  // therefore gets the default of the transport just set.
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
  // Masks the host bits: with 24 bits kept, the .1 becomes .0.
  EXPECT_EQ(networkString("10.8.0.1/24"), "10.8.0.0/24");
  // Text that is no prefix comes back unchanged instead of failing, so a caller cannot take the
  // result as proof of a valid network.
  EXPECT_EQ(networkString("not a prefix"), "not a prefix");
}

// Which record files count is the store's (server_store_test.cpp); here,
// that a listing which cannot trust them says so rather than leaving a
// server out.
TEST_F(ServerOnModel, ARecordUnderAnotherNameStopsTheListings) {
  // Stored before alpha, so that finding alpha first shows the sort by name.
  storeOnly(*this, serverInput("zeta", "pptp"));
  storeOnly(*this, serverInput("alpha", "wireguard", 0, "10.9.0.0/24"));
  auto listed = manager_->Servers(ctx_);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->servers.size(), 2u);
  EXPECT_EQ(listed->servers[0].name, "alpha");

  // Only the file name changes; the record inside still says zeta, so the name rebuilt from it no
  // longer matches.
  std::filesystem::rename(manager_->serverStore().recordPath("pptp", "zeta"),
                          manager_->serverStore().recordPath("pptp", "other"));
  // All three calls read every record before doing anything else with them, so one misplaced file
  // stops each with the same code, whatever the other server's state.
  EXPECT_EQ(codeOf(manager_->Servers(ctx_)), "VPN_STATE_INVALID");
  EXPECT_EQ(codeOf(manager_->ServerPortUses(ctx_)), "VPN_STATE_INVALID");
  EXPECT_EQ(codeOf(manager_->ServerClientNetworks()), "VPN_STATE_INVALID");
}

// Only the peer transports have a configuration this daemon shows; an
// OpenVPN server without its authority is refused rather than started on
// a missing file.
TEST_F(ServerOnModel, OnlyPeerServersHaveAConfigurationToWriteOrShow) {
  // Kept in a variable because its provider file is loosened further down.
  ServerRecord wg = makeServer(serverInput("wg", "wireguard", 0, "10.9.0.0/24"));
  for (const char* t : {"openvpn"}) {
    ServerRecord r = storeOnly(*this, serverInput(std::string("x") + t, t, 0, "10.50.0.0/24"));
    // The record is stored but no authority was made for it, and the provider is refused for that.
    EXPECT_EQ(codeOf(manager_->writeServerProvider(r)), "VPN_SERVER_PKI_INVALID") << t;
    // Taken away again, so the checks below run without this server.
    std::filesystem::remove(manager_->serverStore().recordPath(t, r.input.name));
  }
  storeOnly(*this, serverInput("tcp", "pptp", 0, "10.30.0.0/24"));
  // The server exists, so the refusal is about its transport and not about a missing record.
  EXPECT_EQ(codeOf(manager_->ServerConfiguration("pptp", "tcp")), "VPN_METHOD_NOT_ALLOWED");
  ::chmod(manager_->serverUnits().providerPath(wg).c_str(), 0666);
  // The content is unchanged: mode 0666, which lets every user write the file, is enough to have
  // it refused.
  EXPECT_EQ(codeOf(manager_->ServerConfiguration("wireguard", "wg")), "VPN_CONFIG_INVALID");
  EXPECT_EQ(codeOf(manager_->ServerConfiguration("wireguard", "nope")), "VPN_SERVER_NOT_FOUND");
}

TEST_F(ServerOnModel, ConflictsOfPortsAndNetworks) {
  ServerRecord five = storeOnly(*this, serverInput("five", "amneziawg", 51821, "10.8.5.0/24"));
  // Port 0 becomes the transport's own: TCP 1723 here and UDP 1701 for the L2TP server after it.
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
    // Normalised first, because the conflict check compares final ports: the second L2TP server is
    // given with 0 and clashes only once that has become 1701.
    auto p = normalizeServerInput(c.input);
    ASSERT_TRUE(p) << c.what;
    EXPECT_EQ(codeOf(manager_->validateServerConflicts(nullptr, *p)), c.code) << c.what;
  }
  // An update is not compared with the server it replaces.
  auto same = normalizeServerInput(five.input);
  // The same candidate twice: passing the stored record leaves it out of the comparison, and
  // passing none makes the server clash with itself.
  EXPECT_EQ(codeOf(manager_->validateServerConflicts(&five, *same)), "ok");
  EXPECT_EQ(codeOf(manager_->validateServerConflicts(nullptr, *same)),
            "VPN_SERVER_LISTEN_CONFLICT");

  // A stored record whose network no longer parses.
  ServerRecord broken = five;
  // Transport and name stay as they were, so the record lands in five's own file and still passes
  // the store's checks. What fails is the parsing of its network.
  broken.input.clientNetwork = "garbage";
  storeRecord(broken);
  // The same port and network as the "free" case above, so the refusal can come only from the
  // stored record.
  auto fresh = normalizeServerInput(serverInput("new", "wireguard", 51830, "10.9.0.0/24"));
  EXPECT_EQ(codeOf(manager_->validateServerConflicts(nullptr, *fresh)), "VPN_STATE_INVALID");
}

TEST_F(ServerOnModel, PreviewChecksConflictsPortsAndAdapters) {
  // Its default port, 51821, matters below, both as a listening socket and as the port an edit
  // keeps.
  ServerRecord home = makeServer(serverInput("home", "amneziawg"));
  startUnit(home);  // now UDP 51821 is listening
  // Listening on loopback only. The inventory keeps ports without their addresses, so this still
  // takes UDP 53 from a server.
  model_->addListener("udp", "127.0.0.1", 53);
  // The two empty strings say that no stored server is being edited. Port 0 becomes 51822, which
  // neither home nor the listener holds.
  auto p =
      manager_->ServerPreview(ctx_, "", "", serverInput("v3", "amneziawgv3", 0, "10.9.0.0/24"));
  ASSERT_TRUE(p) << p.error().text();
  // Here the manager has asked for the adapter, so the blocked state that normalising sets is
  // lifted.
  EXPECT_TRUE(p->preview().canEnable);
  EXPECT_EQ(p->preview().enableBlocker, "");
  // Only OpenVPN has certificates, so other transports preview no expiry.
  EXPECT_EQ(p->preview().caExpiresAt, "");

  EXPECT_EQ(codeOf(manager_->ServerPreview(ctx_, "", "",
                                           serverInput("dns", "wireguard", 53, "10.9.0.0/24"))),
            "VPN_SERVER_LISTEN_CONFLICT");
  // Editing the running server keeps its own port.
  ServerInput edit = home.input;
  // Only the DNS list changes; the port remains 51821, on which home itself is listening.
  edit.dns = {"9.9.9.9"};
  EXPECT_EQ(codeOf(manager_->ServerPreview(ctx_, "amneziawg", "home", edit)), "ok");
  // The input is as good as before: what is missing is the stored server it should replace.
  EXPECT_EQ(codeOf(manager_->ServerPreview(ctx_, "amneziawg", "gone", edit)),
            "VPN_SERVER_NOT_FOUND");
  // An empty input fails at the first step, the name.
  EXPECT_EQ(codeOf(manager_->ServerPreview(ctx_, "", "", ServerInput{})), "VPN_INVALID_NAME");

  // OpenVPN: tools missing here, certificate lifetimes previewed to the second.
  now_ += std::chrono::milliseconds(250);
  auto ovpn =
      manager_->ServerPreview(ctx_, "", "", serverInput("ovpn", "openvpn", 0, "10.10.0.0/24"));
  ASSERT_TRUE(ovpn) << ovpn.error().text();
  // Missing tools block enabling, not the preview, which still succeeds and says why.
  EXPECT_FALSE(ovpn->preview().canEnable);
  EXPECT_EQ(ovpn->preview().enableBlocker, "VPN_SERVER_ADAPTER_UNAVAILABLE");
  // The clock now carries a quarter of a second, which the timestamp prints as .25. The two
  // expiries below must drop it, or the preview would show more than whole seconds.
  EXPECT_EQ(base::formatTimestamp(now_), "2026-05-28T20:26:40.25Z");
  // The authority is given 100 years from 2026 and the server's certificate 50, so the certificate
  // never outlives the authority that signs it.
  EXPECT_EQ(ovpn->preview().caExpiresAt, "2126-05-28T20:26:40Z");
  EXPECT_EQ(ovpn->preview().certExpiresAt, "2076-05-28T20:26:40Z");

  // Without ss nothing can be checked on the system, so nothing is refused.
  dropSs();
  // The same input that was refused above.
  EXPECT_EQ(codeOf(manager_->ServerPreview(ctx_, "", "",
                                           serverInput("dns", "wireguard", 53, "10.9.0.0/24"))),
            "ok");
  // The list of port uses is made of what ss reports, so it fails where the preview goes on: rows
  // from the records alone would pass for a full inventory.
  EXPECT_EQ(codeOf(manager_->ServerPortUses(ctx_)), "VPN_PORT_INVENTORY_UNAVAILABLE");
}

// Feeds socketPorts a listing with good and bad rows. The bad ones are skipped without an error.
TEST(ServerPorts, SocketPortsReadTheLocalColumn) {
  // The first four rows are good and show the forms of a local address: plain IPv4, IPv6 in
  // brackets, one with an interface after a percent sign, and a star. The port is what follows the
  // last colon, since [::]:51822 has several. Then come a port above 65535, one that is no number,
  // an address without a colon, a line with too few columns and an empty line.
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
  // In rising order: 22 stands fourth in the listing and comes first here.
  EXPECT_EQ(socketPorts(ss), (std::vector<int>{22, 53, 51821, 51822}));
  EXPECT_EQ(socketPorts(""), std::vector<int>{});
}

TEST_F(ServerOnModel, ListingShowsEveryServerWithItsState) {
  EXPECT_EQ(manager_->Servers(ctx_)->servers.size(), 0u);
  // home is made with `true` and started below, and is the one expected to show as active and
  // autostarting. alpha is made without it and not started, so both its flags stay false.
  ServerRecord home = makeServer(serverInput("home", "amneziawg"), true);
  ServerRecord wg = makeServer(serverInput("alpha", "wireguard", 0, "10.9.0.0/24"));
  ServerRecord ovpn = storeOnly(*this, serverInput("ovpn", "openvpn", 0, "10.10.0.0/24"));
  // The expiries are written into the record and stored over the first version. serverRow copies
  // them from there and opens no certificate, so none has to exist.
  ovpn.caExpiry = "2126-01-01T00:00:00Z";
  ovpn.certExpiry = "2076-01-01T00:00:00Z";
  storeRecord(ovpn);
  startUnit(home);
  addClient(*this, home, "phone", "10.8.0.2/32");
  // Moves the clock from 20:26:40 to 20:26:45, which shows that collectedAt is taken when the
  // listing is made.
  advance(5);
  auto list = manager_->Servers(ctx_);
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->collectedAt, "2026-05-28T20:26:45Z");
  ASSERT_EQ(list->servers.size(), 3u);
  const Server& a = list->servers[0];
  const Server& h = list->servers[1];
  const Server& o = list->servers[2];
  // Joined, the three names check the order in one comparison: alpha, home, ovpn.
  EXPECT_EQ(a.name + h.name + o.name, "alphahomeovpn");
  EXPECT_FALSE(a.active || a.autostart);
  EXPECT_TRUE(a.canEnable && a.managed);
  EXPECT_TRUE(h.active && h.autostart && h.canEnable);
  EXPECT_EQ(h.clientsTotal, 1);
  // The row holds the input normalised again, so this equality also shows that the stored input
  // was already in normal form.
  EXPECT_EQ(static_cast<const ServerInput&>(h), home.input);
  EXPECT_FALSE(o.canEnable);
  EXPECT_EQ(o.enableBlocker, "VPN_SERVER_ADAPTER_UNAVAILABLE");
  EXPECT_EQ(o.caExpiresAt, "2126-01-01T00:00:00Z");
  EXPECT_EQ(o.certExpiresAt, "2076-01-01T00:00:00Z");

  // The capitals are removed by ServerStore::load, which looks for the lower-cased transport.
  auto one = manager_->ServerDetails(ctx_, "AmneziaWG", "home");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_TRUE(one->active);
  EXPECT_EQ(one->clientsTotal, 1);
  EXPECT_EQ(codeOf(manager_->ServerDetails(ctx_, "amneziawg", "nope")), "VPN_SERVER_NOT_FOUND");

  // Edited by hand into something creation would refuse.
  ServerRecord bad = wg;
  // A host name is no DNS address. normalizeServerInput would call it VPN_CONFIG_INVALID; for a
  // stored record serverRow reports VPN_STATE_INVALID instead.
  bad.input.dns = {"resolver.local"};
  storeRecord(bad);
  // The other two servers are in order, yet the whole listing fails with the one bad row.
  EXPECT_EQ(codeOf(manager_->Servers(ctx_)), "VPN_STATE_INVALID");
  EXPECT_EQ(codeOf(manager_->ServerDetails(ctx_, "wireguard", "alpha")), "VPN_STATE_INVALID");
  // Puts alpha right again, so that the next failure can come only from home's client list.
  storeRecord(wg);
  // Counted, not decoded: only a file that is no list at all is refused here.
  writeFile(manager_->serverStore().clientsPath("amneziawg", "home"), R"({"name":"x"})");
  EXPECT_EQ(codeOf(manager_->Servers(ctx_)), "VPN_STATE_INVALID");
}

// Follows ports from the records and from ss into one list, then checks single candidates against
// the same sockets.
TEST_F(ServerOnModel, PortInventoryNamesOwners) {
  // Has no socket at all: its row comes from the record, so a stopped server still holds its port.
  storeOnly(*this, serverInput("tcp", "pptp", 0, "10.30.0.0/24"));  // disabled, not running
  ServerRecord home = makeServer(serverInput("home", "amneziawg"), true);
  startUnit(home);
  model_->addListener("tcp", "0.0.0.0", 22);
  // UDP 53 is listened on twice, over IPv4 and IPv6, and gives one row, since rows are keyed by
  // protocol and port.
  model_->addListener("udp", "127.0.0.1", 53);
  model_->addListener("udp", "[::]", 53);
  auto rows = manager_->ServerPortUses(ctx_);
  ASSERT_TRUE(rows) << rows.error().text();
  // TCP comes before UDP, and ports rise within each. 51821 also appears among the sockets, but
  // the record was entered first and try_emplace does not replace it, so home stays its owner and
  // not "system".
  EXPECT_EQ(*rows, (std::vector<ServerPortUse>{{"tcp", 22, "system"},
                                               {"tcp", 1723, "pptp/tcp"},
                                               {"udp", 53, "system"},
                                               {"udp", 51821, "amneziawg/home"}}));
  // The UDP query runs first and succeeds. Losing only the TCP half still fails the call, so no
  // partial list is returned.
  model_->failOnce("ss", {"-H", "-ltn"});
  EXPECT_EQ(codeOf(manager_->ServerPortUses(ctx_)), "VPN_PORT_INVENTORY_UNAVAILABLE");

  // WireGuard is UDP, so this asks for UDP 22 while the listener holds TCP 22.
  auto tcp22 = normalizeServerInput(serverInput("x", "wireguard", 22, "10.60.0.0/24"));
  EXPECT_EQ(codeOf(manager_->serverPortAvailable(ctx_, nullptr, *tcp22)), "ok");  // UDP 22 is free
  auto udp53 = normalizeServerInput(serverInput("x", "wireguard", 53, "10.60.0.0/24"));
  EXPECT_EQ(codeOf(manager_->serverPortAvailable(ctx_, nullptr, *udp53)),
            "VPN_SERVER_LISTEN_CONFLICT");
  // Here ss is present but fails, which is refused. Only a router without ss lets a candidate
  // through unchecked.
  model_->failOnce("ss", {"-H", "-lun"});
  EXPECT_EQ(codeOf(manager_->serverPortAvailable(ctx_, nullptr, *udp53)),
            "VPN_PORT_INVENTORY_UNAVAILABLE");
  // Moving home to a port in use is refused; keeping its own is not.
  auto moved = normalizeServerInput(serverInput("home", "amneziawg", 53));
  // 53 differs from home's stored 51821, so the exception for a server's own port does not apply
  // and the sockets are searched.
  EXPECT_EQ(codeOf(manager_->serverPortAvailable(ctx_, &home, *moved)),
            "VPN_SERVER_LISTEN_CONFLICT");
  auto kept = normalizeServerInput(home.input);
  // Port and protocol equal the stored ones, so the answer comes before ss is run; a search would
  // have found home's own socket on 51821.
  EXPECT_EQ(codeOf(manager_->serverPortAvailable(ctx_, &home, *kept)), "ok");
}

// A manager without a state directory must answer with an empty, dated list instead of an error.
TEST(ServerListing, NoStateTreeListsNothing) {
  ServerWorld w;
  base::Paths noState = base::Paths::under(w.root_);
  // Only the state directory is emptied; the other paths stay under the test's root.
  noState.stateDir.clear();
  // The random source fails on purpose, as a listing draws nothing from it. With no state root,
  // Servers returns before it reads a record or runs a command.
  auto bare = Manager::NewLinux(
      {.runner = w.model_,
       .now = [] { return base::SystemTime(std::chrono::seconds(testing::kNow)); },
       .random = [](std::size_t) -> Result<std::string> { return base::fail("none"); },
       .paths = noState,
       .probe = w.probe()});
  auto list = bare->Servers(w.ctx_);
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->servers.empty());
  // The empty list passes through serverList like a full one, so it still carries the time of the
  // fixed clock.
  EXPECT_EQ(list->collectedAt, "2026-05-28T20:26:40Z");
}

}  // namespace
}  // namespace velmor::vpn
