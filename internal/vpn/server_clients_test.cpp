/*
 * Drives the manager's client calls, issue, list, prepare, export and revoke, and judges them by
 * what they leave in the stored files and in the modelled router. A test usually sets up a server
 * with the fixture's helper, issues clients to it, then reads list, secrets and configuration
 * straight from disk. Several failure cases compare a snapshot from before the call with one from
 * after, so whatever is left behind shows. The token test moves the fixture's clock forward to
 * reach expiry.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/testing/vpn_server_fixture.hpp"

namespace velmor::vpn {
namespace {

class ServerClients : public ::testing::Test, public testing::ServerWorld {
 protected:
  // A stored server with its configuration, running when `enabled`.
  ServerRecord server(const std::string& name, const std::string& transport, bool enabled,
                      const std::function<void(ServerInput&)>& edit = {}) {
    ServerInput in = serverInput(name, transport, transport == "amneziawgv3" ? 51822 : 51821);
    // Applied before the record is stored, so the manager sees the edited settings when it loads
    // the server.
    if (edit) edit(in);
    ServerRecord r = makeServer(in, enabled);
    if (enabled) startUnit(r);
    return r;
  }

  // Issues as the owner velmor. On failure the test is marked failed and gets an empty result, so
  // later lines do not read a missing value.
  ClientIssueResult issue(const ServerRecord& s, const std::string& client) {
    auto issued = manager_->IssueServerClient(s.input.transport, s.input.name, client, "velmor");
    EXPECT_TRUE(issued) << issued.error().text();
    return issued ? *issued : ClientIssueResult{};
  }

  std::string download(const std::string& token, const std::string& owner = "velmor") {
    auto text = manager_->ExportServerClient(token, owner);
    EXPECT_TRUE(text) << text.error().text();
    return text ? *text : "";
  }

  // Turns success into the word ok, so an EXPECT_EQ on an error code also reports a call that
  // wrongly went through.
  std::string failure(const Status& st) { return st ? "ok" : st.error().code(); }
  template <class T>
  std::string failure(const Result<T>& r) {
    return r ? "ok" : r.error().code();
  }

  // Gives the rows in file order, where ServerClients would sort them by name; tests that use an
  // index rely on that.
  std::vector<ServerClientRecord> clients(const ServerRecord& s) {
    std::vector<ServerClientRecord> out;
    EXPECT_TRUE(statefile::Read(manager_->serverStore().clientsPath(s.input.transport, s.input.name), out));
    return out;
  }

  // Trimmed because issuing ends the .psk file with a newline, while a profile holds the bare key.
  std::string secret(const ServerRecord& s, const std::string& file) {
    return std::string(base::trimSpace(
        readFile(manager_->serverStore().secretDir(s.input.transport, s.input.name) + "/" + file)));
  }

  std::string snapshot() const { return filesText() + "--- router\n" + model_->stateText(); }
};

// The profile a client must get, built from what the router stored: its
// keys, its pre-shared key and the server's parameter set.
std::string expectedProfile(const std::string& clientPrivate, const std::string& address,
                            const std::string& dnsLine, const std::string& params,
                            const std::string& serverPublic, const std::string& psk,
                            const std::string& allowed, const std::string& endpoint,
                            const std::string& keepalive) {
  // Spells the layout out again instead of calling the code under test, so a changed line or order
  // there shows up here; a wanted change of the format has to be made in both places.
  return "[Interface]\nPrivateKey = " + clientPrivate + "\nAddress = " + address + "\n" + dnsLine +
         params + "\n[Peer]\nPublicKey = " + serverPublic + "\nPresharedKey = " + psk +
         "\nAllowedIPs = " + allowed + "\nEndpoint = " + endpoint +
         "\nPersistentKeepalive = " + keepalive + "\n";
}

// A key of 32 bytes is 44 characters in base64, which the pattern demands. Without a match the
// result is empty, which the caller checks.
std::string privateKeyOf(const std::string& profile) {
  std::smatch m;
  static const std::regex re("PrivateKey = ([A-Za-z0-9+/=]{44})\n");
  return std::regex_search(profile, m, re) ? m[1].str() : "";
}

TEST_F(ServerClients, ProfilesCarryTheTransportsParametersAndTheServersSettings) {
  struct Case {
    std::string transport;
    std::vector<std::string> dns;
    bool internet;
    std::string dnsLine;
    std::string allowed;
    std::string keepalive;
  };
  const std::vector<Case> cases = {
      {"amneziawg",
       {"192.0.2.53", "2001:db8::53"},
       true,
       "DNS = 192.0.2.53, 2001:db8::53\n",
       "0.0.0.0/0",
       "25"},
      {"amneziawgv3", {}, false, "", "10.8.0.0/24", "25-35"},
      {"wireguard", {"192.0.2.53"}, false, "DNS = 192.0.2.53\n", "10.8.0.0/24", "25"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    ServerRecord s = server("s" + std::to_string(n++), c.transport, false, [&](ServerInput& in) {
      in.dns = c.dns;
      in.internetAccess = c.internet;
    });
    auto issued = issue(s, "alice");
    EXPECT_EQ(issued.name, "alice");
    EXPECT_EQ(issued.certificateExpiresAt, "");
    EXPECT_TRUE(std::regex_match(issued.downloadToken, std::regex("[0-9a-f]{64}")))
        << issued.downloadToken;
    const std::string profile = download(issued.downloadToken);
    auto rows = clients(s);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].address, "10.8.0.2/32");
    EXPECT_EQ(rows[0].createdAt, base::formatTimestamp(now_));
    // The list row holds the public key only. Deriving it from the profile's private key and
    // comparing shows that the client has the key the server expects.
    const std::string priv = privateKeyOf(profile);
    ASSERT_FALSE(priv.empty()) << profile;
    EXPECT_EQ(wgPublicKey(priv).value_or(""), rows[0].publicKey);
    // Just amneziawgv3 has a header protection key file here; the others build their parameter set
    // with an empty one.
    const std::string hpk = c.transport == "amneziawgv3" ? secret(s, "header-protection.key") : "";
    const std::string psk = secret(s, "client-alice.psk");
    EXPECT_EQ(profile, expectedProfile(priv, "10.8.0.2/32", c.dnsLine,
                                       awgParameterSet(c.transport, hpk), secret(s, "server.pub"),
                                       psk, c.allowed, s.input.publishedEndpoint, c.keepalive));
    EXPECT_EQ(readFile(manager_->serverStore().clientProfilePath("alice", s.input.transport, s.input.name)),
              profile);
    // The server now knows the client as a peer.
    const std::string conf = readFile(manager_->serverUnits().providerPath(s));
    EXPECT_NE(conf.find("\n[Peer]\n# alice\nPublicKey = " + rows[0].publicKey +
                        "\nPresharedKey = " + psk + "\nAllowedIPs = 10.8.0.2/32\n"),
              std::string::npos)
        << conf;
  }
  // None of the servers is enabled, so none was started.
  EXPECT_EQ(model_->stateText().find("unit "), std::string::npos) << model_->stateText();
}

TEST_F(ServerClients, IssuingToARunningServerRestartsItWithTheNewPeer) {
  ServerRecord s = server("home", "amneziawg", true);
  issue(s, "alice");
  auto rows = clients(s);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(model_->stateText().find("tunnel home peer " + rows[0].publicKey), std::string::npos)
      << model_->stateText();
  auto calls = model_->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "systemctl restart " + manager_->serverUnits().unit(s)),
            calls.end());
}

// Issuing appends the new peer to the stored configuration and the new row
// to the stored list; what it leaves must be what writing everything anew
// gives, also after either file was changed behind the manager's back.
TEST_F(ServerClients, IssuingLeavesWhatAFullWriteWouldAlsoAfterChangesByHand) {
  ServerRecord s = server("home", "amneziawg", false);
  const std::string provider = manager_->serverUnits().providerPath(s);
  const std::string list = manager_->serverStore().clientsPath("amneziawg", "home");
  // Reads the file, has the manager write it whole from the stored list and compares the two
  // texts. Afterwards the file on disk is the newly written one, so the next issue starts from
  // that. ASSERT_TRUE leaves just the lambda, not the test.
  auto rewrittenEqualsStored = [&](const std::string& when) {
    const std::string stored = readFile(provider);
    ASSERT_TRUE(manager_->writeServerProvider(s));
    EXPECT_EQ(readFile(provider), stored) << when;
  };
  for (const char* name : {"alice", "bob", "carol"}) issue(s, name);
  rewrittenEqualsStored("three appended");
  const std::string text = readFile(provider);
  // One [Interface] and three [Peer] headers make four brackets; a fifth would be a peer added
  // twice or a header repeated.
  EXPECT_EQ(std::count(text.begin(), text.end(), '['), 4) << text;

  ASSERT_TRUE(statefile::Bytes(provider, readFile(provider) + "# edited\n", 0600));
  issue(s, "dave");
  // The added line is gone because a file changed by hand is not appended to but written anew.
  EXPECT_EQ(readFile(provider).find("# edited"), std::string::npos);
  rewrittenEqualsStored("after an edit of the configuration");

  // A list laid out by hand keeps its rows and gets the new one last.
  std::string pretty = "[\n";
  for (const auto& row : clients(s)) pretty += "  " + base::json::encode(row) + ",\n";
  // Cuts the comma and newline after the last row, since JSON allows no trailing comma.
  pretty.erase(pretty.size() - 2);
  ASSERT_TRUE(statefile::Bytes(list, pretty + "\n]\n", 0600));
  issue(s, "erin");
  std::vector<std::string> names;
  for (const auto& row : clients(s)) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "carol", "dave", "erin"}));
  rewrittenEqualsStored("after a list laid out by hand");
  EXPECT_NE(readFile(provider).find("# erin\n"), std::string::npos);
}

// Issuing keeps the last server's list and configuration as it wrote them;
// what changed them since, in place or by another write, must win, and two
// servers issued to in turn must not get each other's clients.
TEST_F(ServerClients, IssuingInTurnAndAfterEditsInPlaceUsesTheFilesAsTheyAre) {
  ServerRecord home = server("home", "amneziawg", false);
  ServerRecord office = server("office", "amneziawgv3", false);
  auto names = [&](const ServerRecord& s) {
    std::vector<std::string> out;
    for (const auto& row : clients(s)) out.push_back(row.name);
    return out;
  };
  auto matchesFullWrite = [&](const ServerRecord& s, const std::string& when) {
    const std::string provider = manager_->serverUnits().providerPath(s);
    const std::string stored = readFile(provider);
    ASSERT_TRUE(manager_->writeServerProvider(s));
    EXPECT_EQ(readFile(provider), stored) << when;
  };
  // The same inode written over in place, as an editor without a backup
  // file does.
  auto editInPlace = [](const std::string& path, const std::string& text) {
    // O_TRUNC keeps the inode, so a check that compared inodes alone would miss the edit.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  // The manager keeps one list at a time. Going from home to office, back to home and to office
  // again makes each switch meet a list kept for the other server, which must not be used.
  for (const char* name : {"a1", "a2"}) issue(home, name);
  issue(office, "b1");
  issue(home, "a3");
  issue(office, "b2");
  EXPECT_EQ(names(home), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(names(office), (std::vector<std::string>{"b1", "b2"}));
  matchesFullWrite(home, "home issued in turn");
  matchesFullWrite(office, "office issued in turn");

  issue(office, "b3");
  const std::string list = manager_->serverStore().clientsPath("amneziawgv3", "office");
  std::string text = readFile(list);
  const std::string unset = "\"expires_at\":\"\"";
  // The search starts at b2's name, so it finds the first empty expiry after it, the one in b2's
  // own row. Starting from the beginning would hit b1.
  const auto at = text.find(unset, text.find("\"b2\""));
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, unset.size(), "\"expires_at\":\"2027-01-01T00:00:00Z\"");
  editInPlace(list, text);
  issue(office, "b4");
  EXPECT_EQ(names(office), (std::vector<std::string>{"b1", "b2", "b3", "b4"}));
  // Index 1 is b2. Its new date is still there after b4 was added, so the text was taken from the
  // edited file and not from the one kept in memory.
  EXPECT_EQ(clients(office)[1].expiresAt, "2027-01-01T00:00:00Z");
  matchesFullWrite(office, "after the list was edited in place");

  const std::string provider = manager_->serverUnits().providerPath(office);
  // Issued first so that the manager holds the configuration text from b5 when the file is edited
  // under it.
  issue(office, "b5");
  editInPlace(provider, readFile(provider) + "# edited\n");
  issue(office, "b6");
  EXPECT_EQ(readFile(provider).find("# edited"), std::string::npos);
  matchesFullWrite(office, "after the configuration was edited in place");

  // A change of the record rewrites the configuration; the next client
  // goes onto that text, not onto the one kept from before.
  issue(office, "b7");
  ServerRecord moved = office;
  moved.input.listenPort = 51830;
  // The record has to be in the store before the next issue, because the manager loads it from
  // there; the issue helper passes on nothing but its transport and name.
  ASSERT_TRUE(statefile::Write(manager_->serverStore().recordPath("amneziawgv3", "office"), moved));
  ASSERT_TRUE(manager_->writeServerProvider(moved));
  issue(moved, "b8");
  // The server started with port 51822. Appending b8 to the text kept from b7 would bring that
  // port back.
  EXPECT_NE(readFile(provider).find("ListenPort = 51830\n"), std::string::npos);
  EXPECT_NE(readFile(provider).find("# b8\n"), std::string::npos);
  matchesFullWrite(moved, "after the record changed");
}

TEST_F(ServerClients, IssuingFailsCleanlyWhenTheServerCannotRestart) {
  ServerRecord s = server("home", "amneziawg", true);
  const std::string before = snapshot();
  model_->setUnitFailure(manager_->serverUnits().unit(s), "restart");
  auto issued = manager_->IssueServerClient("amneziawg", "home", "alice", "velmor");
  EXPECT_EQ(failure(issued), "VPN_SERVER_LIFECYCLE_FAILED");
  // By the time the restart fails, the .psk file, the profile, the row and the peer are all
  // written; equality means each was taken back.
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ServerClients, ATokenIsHandedOutOnceForItsOwnerWithinItsLifetime) {
  ServerRecord s = server("home", "amneziawg", false);
  auto first = issue(s, "alice");
  // Asking again while the download is pending gives the same token.
  advance(299);
  // After 299 seconds the download is still pending, and the blanks are trimmed, so this is the
  // same client and no second one is made.
  EXPECT_EQ(issue(s, " alice ").downloadToken, first.downloadToken);
  const std::string profile = download(first.downloadToken);
  EXPECT_FALSE(profile.empty());
  EXPECT_EQ(failure(manager_->ExportServerClient(first.downloadToken, "velmor")),
            "VPN_CLIENT_EXPORT_NOT_FOUND");
  EXPECT_EQ(failure(manager_->IssueServerClient("amneziawg", "home", "alice", "velmor")),
            "VPN_SERVER_CLIENT_EXISTS");

  // A fresh token for the stored profile; a late or foreign attempt uses it up.
  auto late = manager_->PrepareServerClientExport("amneziawg", "home", "alice", "velmor");
  ASSERT_TRUE(late) << late.error().text();
  EXPECT_NE(late->downloadToken, first.downloadToken);
  advance(301);
  // 301 seconds are past the lifetime that 299 were within, and an expired export no longer counts
  // as pending.
  EXPECT_EQ(failure(manager_->IssueServerClient("amneziawg", "home", "alice", "velmor")),
            "VPN_SERVER_CLIENT_EXISTS");
  EXPECT_EQ(failure(manager_->ExportServerClient(late->downloadToken, "velmor")),
            "VPN_CLIENT_EXPORT_NOT_FOUND");

  auto foreign = manager_->PrepareServerClientExport("amneziawg", "home", "alice", "velmor");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(failure(manager_->ExportServerClient(foreign->downloadToken, "someone")),
            "VPN_CLIENT_EXPORT_NOT_FOUND");
  // Even the right owner gets nothing now: the attempt with the wrong owner has used the token up.
  EXPECT_EQ(failure(manager_->ExportServerClient(foreign->downloadToken, "velmor")),
            "VPN_CLIENT_EXPORT_NOT_FOUND");

  auto again = manager_->PrepareServerClientExport("amneziawg", "home", "alice", "velmor");
  ASSERT_TRUE(again);
  // Spent and expired tokens do not touch the stored profile, so a new one gives the same text,
  // private key included.
  EXPECT_EQ(download(again->downloadToken), profile);
  EXPECT_EQ(failure(manager_->ExportServerClient("", "velmor")), "VPN_CLIENT_EXPORT_NOT_FOUND");
  EXPECT_EQ(failure(manager_->ExportServerClient(std::string(64, '0'), "velmor")),
            "VPN_CLIENT_EXPORT_NOT_FOUND");
}

TEST_F(ServerClients, ExportOfAnUnknownClientOrAMissingProfile) {
  ServerRecord s = server("home", "amneziawg", false);
  issue(s, "alice");
  EXPECT_EQ(failure(manager_->PrepareServerClientExport("amneziawg", "home", "bob", "velmor")),
            "VPN_SERVER_CLIENT_NOT_FOUND");
  std::filesystem::remove(manager_->serverStore().clientProfilePath("alice", "amneziawg", "home"));
  EXPECT_EQ(failure(manager_->PrepareServerClientExport("amneziawg", "home", "alice", "velmor")),
            "VPN_CLIENT_PROFILE_UNAVAILABLE");
  auto list = manager_->ServerClients("amneziawg", "home");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->clients.size(), 1u);
  EXPECT_FALSE(list->clients[0].canDownload);
}

TEST_F(ServerClients, ListingIsSortedAndEmptyIsAnArray) {
  ServerRecord s = server("home", "amneziawg", false);
  auto empty = manager_->ServerClients("amneziawg", "home");
  ASSERT_TRUE(empty) << empty.error().text();
  // The text is compared whole so that clients shows up as [] and not as null or as a missing
  // field.
  EXPECT_EQ(base::json::encode(*empty),
            R"({"server_name":"home","transport":"amneziawg","clients":[],"collected_at":")" +
                base::formatTimestamp(now_) + R"("})");
  issue(s, "zed");
  issue(s, "alice");
  auto list = manager_->ServerClients(" AmneziaWG ", "home");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->clients.size(), 2u);
  EXPECT_EQ(list->clients[0].name, "alice");
  EXPECT_EQ(list->clients[0].address, "10.8.0.3/32");
  EXPECT_TRUE(list->clients[0].canDownload);
  EXPECT_EQ(list->clients[1].name, "zed");
}

TEST_F(ServerClients, RevokeRemovesThePeerItsFilesAndItsDownloads) {
  ServerRecord s = server("home", "amneziawg", true);
  auto alice = issue(s, "alice");
  auto bob = issue(s, "bob");
  const std::string alicePub = clients(s)[0].publicKey;
  auto extra = manager_->PrepareServerClientExport("amneziawg", "home", "alice", "velmor");
  ASSERT_TRUE(extra);

  auto revoked = manager_->RevokeServerClient(ctx_, "amneziawg", "home", "alice");
  ASSERT_TRUE(revoked) << revoked.error().text();
  EXPECT_EQ(revoked->state, "revoked");
  EXPECT_EQ(revoked->name, "alice");
  EXPECT_EQ(revoked->transport, "amneziawg");
  EXPECT_TRUE(revoked->active);
  EXPECT_TRUE(revoked->autostart);
  const std::string conf = readFile(manager_->serverUnits().providerPath(s));
  EXPECT_EQ(conf.find("# alice"), std::string::npos);
  EXPECT_NE(conf.find("# bob"), std::string::npos);
  EXPECT_EQ(model_->stateText().find(alicePub), std::string::npos)
      << "the running server dropped the peer";
  EXPECT_FALSE(
      std::filesystem::exists(manager_->serverStore().clientProfilePath("alice", "amneziawg", "home")));
  EXPECT_FALSE(std::filesystem::exists(manager_->serverStore().clientPSKPath("alice", s)));
  for (const auto& token : {alice.downloadToken, extra->downloadToken}) {
    EXPECT_EQ(failure(manager_->ExportServerClient(token, "velmor")),
              "VPN_CLIENT_EXPORT_NOT_FOUND");
  }
  EXPECT_FALSE(download(bob.downloadToken).empty()) << "another client's download stays";
  EXPECT_EQ(failure(manager_->RevokeServerClient(ctx_, "amneziawg", "home", "alice")),
            "VPN_SERVER_CLIENT_NOT_FOUND");

  // The name and its address are free again.
  issue(s, "alice");
  auto rows = clients(s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].name, "alice");
  EXPECT_EQ(rows[1].address, "10.8.0.2/32");
  EXPECT_NE(rows[1].publicKey, alicePub);
}

TEST_F(ServerClients, AFailedRevokeKeepsTheClientAndItsDownload) {
  ServerRecord s = server("home", "amneziawg", false);
  auto alice = issue(s, "alice");
  const std::string before = snapshot();
  // The state writer refuses a group-writable directory.
  const std::string dir = manager_->serverStore().secretDir("amneziawg", "home");
  ::chmod(dir.c_str(), 0770);
  // Writing the client list is the first write of a revoke for this transport, so it fails before
  // anything has changed.
  auto revoked = manager_->RevokeServerClient(ctx_, "amneziawg", "home", "alice");
  ::chmod(dir.c_str(), 0700);
  EXPECT_EQ(failure(revoked), "VPN_STATE_WRITE_FAILED");
  EXPECT_EQ(snapshot(), before);
  // Tokens are dropped near the very end of a revoke, so one that failed early leaves the download
  // working.
  EXPECT_FALSE(download(alice.downloadToken).empty());
}

TEST_F(ServerClients, IssuingThatCannotWriteLeavesNothingBehind) {
  ServerRecord s = server("home", "amneziawg", false);
  const std::string before = snapshot();
  const std::string dir = manager_->serverStore().secretDir("amneziawg", "home");
  ::chmod(dir.c_str(), 0770);
  // The .psk file lies in this directory and is the first thing issuing writes, so the call ends
  // there.
  auto issued = manager_->IssueServerClient("amneziawg", "home", "alice", "velmor");
  ::chmod(dir.c_str(), 0700);
  EXPECT_EQ(failure(issued), "VPN_STATE_WRITE_FAILED");
  EXPECT_EQ(snapshot(), before);

  // The configuration cannot take the peer: the client is withdrawn.
  ::chmod(paths_.amneziawgDir.c_str(), 0777);
  // The secret directory is writable again, so key file, profile and list are written before the
  // configuration is refused; all three have to be taken back.
  issued = manager_->IssueServerClient("amneziawg", "home", "alice", "velmor");
  ::chmod(paths_.amneziawgDir.c_str(), 0755);
  EXPECT_EQ(failure(issued), "VPN_PROVIDER_DIR_UNTRUSTED");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ServerClients, IssueRefusals) {
  ServerRecord noEndpoint =
      server("bare", "amneziawg", false, [](ServerInput& in) { in.publishedEndpoint = ""; });
  ServerRecord tiny = server("tiny", "wireguard", false, [](ServerInput& in) {
    in.serverAddress = "10.9.0.1/30";
    in.clientNetwork = "10.9.0.0/30";
    in.listenPort = 51830;
  });
  issue(tiny, "only");
  // An OpenVPN server stored without its authority issues nothing.
  ServerRecord ovpn;
  ovpn.input = serverInput("ovpn", "openvpn", 1194, "10.20.0.0/24");
  ovpn.input.listenAddress = "0.0.0.0";
  storeRecord(ovpn);
  const std::string before = snapshot();
  struct Case {
    std::string transport, server, client, code;
  };
  // The rows also fix the order of checks: with the pool of tiny used up, a bad name still gives
  // VPN_INVALID_NAME. The name sixteen-bytes-xx is 16 bytes long, which is too long, and tiny
  // asked for as openvpn is not found because a server is looked up by transport and name
  // together.
  const std::vector<Case> cases = {
      {"amneziawg", "bare", "alice", "VPN_SERVER_ENDPOINT_REQUIRED"},
      {"wireguard", "tiny", "second", "VPN_SERVER_POOL_EXHAUSTED"},
      {"wireguard", "tiny", "bad name", "VPN_INVALID_NAME"},
      {"wireguard", "tiny", "sixteen-bytes-xx", "VPN_INVALID_NAME"},
      {"wireguard", "nothere", "alice", "VPN_SERVER_NOT_FOUND"},
      {"openvpn", "tiny", "alice", "VPN_SERVER_NOT_FOUND"},
      {"openvpn", "ovpn", "alice", "VPN_SERVER_PKI_INVALID"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(manager_->IssueServerClient(c.transport, c.server, c.client, "velmor")),
              c.code)
        << c.server << "/" << c.client;
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ServerClients, AClientListWithoutCreationTimesIsInvalidEverywhere) {
  ServerRecord s = server("home", "amneziawg", false);
  issue(s, "alice");
  const std::string path = manager_->serverStore().clientsPath("amneziawg", "home");
  auto rows = clients(s);
  std::string text = base::json::encode(rows);
  // The comma goes with the field, so the text stays valid JSON and the missing field is the one
  // thing wrong with it.
  text = base::replaceAll(text, R"("created_at":")" + rows[0].createdAt + R"(",)", "");
  ASSERT_EQ(text.find("created_at"), std::string::npos) << text;
  writeFile(path, text);
  // Listing, issuing, revoking and preparing an export all load the list through the same store
  // call, so each has to refuse it.
  EXPECT_EQ(failure(manager_->ServerClients("amneziawg", "home")), "VPN_STATE_INVALID");
  EXPECT_EQ(failure(manager_->IssueServerClient("amneziawg", "home", "bob", "velmor")),
            "VPN_STATE_INVALID");
  EXPECT_EQ(failure(manager_->RevokeServerClient(ctx_, "amneziawg", "home", "alice")),
            "VPN_STATE_INVALID");
  EXPECT_EQ(failure(manager_->PrepareServerClientExport("amneziawg", "home", "alice", "velmor")),
            "VPN_STATE_INVALID");
  // A peer client without its key is as broken.
  writeFile(
      path,
      R"([{"name":"alice","serial":"","address":"10.8.0.2/32","created_at":"x","expires_at":""}])");
  EXPECT_EQ(failure(manager_->ServerClients("amneziawg", "home")), "VPN_STATE_INVALID");
  // No list at all is no clients.
  std::filesystem::remove(path);
  auto list = manager_->ServerClients("amneziawg", "home");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->clients.empty());
}

}  // namespace
}  // namespace velmor::vpn
