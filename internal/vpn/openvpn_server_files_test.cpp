// OpenVPN servers through the manager on the modelled router: the PKI made
// at creation, the configuration and revocation list, clients issued and
// revoked, and what a broken PKI refuses.
#include "internal/vpn/openvpn_server_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/fs.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/testing/vpn_server_fixture.hpp"
#include "internal/vpn/openvpn_pki.hpp"

namespace velmor::vpn {
namespace {

using testing::ServerOnModel;

// A year of 365 days without leap days, 31,536,000 seconds. The 64-bit type matters: 101 * kYear
// below is 3,185,136,000, more than a 32-bit int holds.
constexpr std::int64_t kYear = 365 * 24 * 3600;

class OpenVPNServer : public ServerOnModel {
 public:
  // Creates a server through the manager and returns the record as loaded back from the store, so
  // the tests see what was persisted and not just the reply.
  ServerRecord create(const std::string& name = "ovs", int index = 0) {
    // As the openvpn package leaves it.
    std::filesystem::create_directories(paths_.openvpnServerDir);
    ::chmod(paths_.openvpnServerDir.c_str(), 0755);
    ServerInput in =
        serverInput(name, "openvpn", 1194 + index, "10.4" + std::to_string(index) + ".0.0/24");
    in.accessDestinations = {"192.168.10.0/24"};
    in.dns = {"10.40.0.1"};
    auto made = manager_->CreateServer(ctx_, in);
    EXPECT_TRUE(made) << made.error().text();
    return manager_->serverStore().load("openvpn", name).value();
  }
  const OpenVPNServerFiles& files() { return manager_->openVPNServers(); }
  std::string secret(const ServerRecord& r, const char* name) {
    return readFile(files().file(r, name));
  }
  // Success becomes "ok", so one EXPECT_EQ covers both outcomes and prints the code when it
  // differs.
  std::string code(const Status& st) { return st ? "ok" : st.error().code(); }
};

TEST_F(OpenVPNServer, CreationMakesTheAuthorityTheConfigurationAndAnEmptyRevocationList) {
  ServerRecord r = create();
  for (const char* name : {"ca.crt", "ca.key", "server.crt", "server.key", "crl.pem"}) {
    EXPECT_FALSE(secret(r, name).empty()) << name;
  }
  // With nothing revoked, the file exists and holds an empty array.
  EXPECT_EQ(readFile(manager_->serverStore().revocationsPath("openvpn", "ovs")), "[]");
  auto pki = files().load(r, now_);
  ASSERT_TRUE(pki) << pki.error().text();
  // The record's expiries are the certificates'.
  auto caEnd = certificateNotAfter(pki->caCert).value();
  EXPECT_EQ(r.caExpiry,
            base::formatTimestamp(std::chrono::time_point_cast<std::chrono::seconds>(caEnd)));
  // Integer division drops the remainder, so leap days do not disturb the result: 100 calendar
  // years are about 36,525 days, which is 100 years of 365 days and 25 days over.
  auto years = [&](base::SystemTime end) {
    return std::chrono::duration_cast<std::chrono::seconds>(end - now_).count() / kYear;
  };
  EXPECT_EQ(years(caEnd), 100);
  EXPECT_EQ(years(certificateNotAfter(pki->serverCert).value()), 50);
  const std::string config = readFile(files().configPath(r));
  EXPECT_EQ(config,
            openVPNServerConfig(r.input, manager_->serverStore().secretDir("openvpn", "ovs")));
  // The single access destination becomes a pushed route, its /24 written as a netmask. With
  // access limited to that network, the client's default route must not be redirected, which the
  // next check covers.
  EXPECT_NE(config.find("push \"route 192.168.10.0 255.255.255.0\"\n"), std::string::npos)
      << config;
  EXPECT_EQ(config.find("redirect-gateway"), std::string::npos);
}

// Follows one client from issue through export to revocation, comparing the profile, the stored
// client and the server's files at each stage.
TEST_F(OpenVPNServer, ClientsAreIssuedAndRevokedWithTheRevocationList) {
  ServerRecord r = create();
  auto issued = manager_->IssueServerClient("openvpn", "ovs", "alice", "velmor");
  ASSERT_TRUE(issued) << issued.error().text();
  auto profile = manager_->ExportServerClient(issued->downloadToken, "velmor");
  ASSERT_TRUE(profile) << profile.error().text();
  // rfind with position 0 can match only at the start, so this checks the profile's opening lines
  // and their order.
  EXPECT_EQ(profile->rfind("client\ndev tun\nproto udp\nremote 203.0.113.10 1194\n", 0), 0u)
      << *profile;
  for (const char* tag : {"<ca>", "<cert>", "<key>", "</key>\n"})
    EXPECT_NE(profile->find(tag), std::string::npos);
  auto clients = manager_->serverStore().clients(r).value();
  ASSERT_EQ(clients.size(), 1u);
  // The 7 skips the tag's six characters and its line feed, so the text starts at the certificate
  // itself. The tail after the certificate is left on.
  const std::string cert = profile->substr(profile->find("<cert>\n") + 7);
  // Revocation works by serial, so the stored one must be that of the certificate the client
  // actually received.
  EXPECT_EQ(clients[0].serial, certificateSerialHex(cert).value());
  EXPECT_EQ(clients[0].expiresAt, issued->certificateExpiresAt);
  // A new client changes neither the server's files nor its revocation list.
  const std::string crl = secret(r, "crl.pem");
  // Both files are captured before the revocation, as the baseline for the comparisons after it.
  const std::string config = readFile(files().configPath(r));

  ASSERT_TRUE(manager_->RevokeServerClient(ctx_, "openvpn", "ovs", "alice"));
  const std::string revocations =
      readFile(manager_->serverStore().revocationsPath("openvpn", "ovs"));
  EXPECT_NE(revocations.find("\"serial\":\"" + clients[0].serial + "\""), std::string::npos)
      << revocations;
  // Revoking has to replace the revocation list, while the configuration stays identical byte for
  // byte.
  EXPECT_NE(secret(r, "crl.pem"), crl);
  EXPECT_EQ(readFile(files().configPath(r)), config);
  auto pki = files().load(r, now_).value();
  // A changed file alone would not prove much; this checks that the new list belongs to the stored
  // CA and names exactly the revoked serial.
  EXPECT_TRUE(openVPNCRLMatches(secret(r, "crl.pem"), pki.caCert, {clients[0].serial}, now_));
}

TEST_F(OpenVPNServer, TheRevocationListIsRenewedOnlyWhenItMust) {
  ServerRecord r = create();
  const std::string first = secret(r, "crl.pem");
  // Untouched while it is in force and lists what is stored.
  advance(10 * 24 * 3600);
  // The call goes through the same write that could renew the list, so an unchanged file shows
  // that the existing one was accepted.
  ASSERT_TRUE(manager_->writeServerProvider(r));
  EXPECT_EQ(secret(r, "crl.pem"), first);
  // Under a day before its next update.
  advance(kYear - 10 * 24 * 3600 - 23 * 3600);
  // The two advances add up to kYear less 23 hours, as the 10 days cancel out. Nothing was revoked
  // in between, so only the passage of time can cause the renewal.
  ASSERT_TRUE(manager_->writeServerProvider(r));
  const std::string renewed = secret(r, "crl.pem");
  EXPECT_NE(renewed, first);
  // Deleted.
  ASSERT_TRUE(base::removeFileAndSync(files().file(r, "crl.pem")));
  // A missing list is made anew and is no error, unlike a missing PKI file, which the next test
  // shows being refused.
  ASSERT_TRUE(manager_->writeServerProvider(r));
  EXPECT_FALSE(secret(r, "crl.pem").empty());
}

TEST_F(OpenVPNServer, ABrokenAuthorityRefusesEveryWriteAndIssue) {
  struct Case {
    const char* what;
    // The fixture is passed in because the lambdas capture nothing. An ASSERT that fails inside
    // one returns from that lambda only, and the loop goes on.
    std::function<void(OpenVPNServer&, const ServerRecord&)> spoil;
  };
  const Case cases[] = {
      {"a replaced CA key",
       [](OpenVPNServer& t, const ServerRecord& r) {
         // The other authority is valid in itself, so this key is refused only because it is
         // checked against the ca.crt it does not belong to.
         auto other =
             generateOpenVPNPKI(t.now_, "other", [&t](std::size_t n) { return t.nextRandom(n); });
         ASSERT_TRUE(statefile::Bytes(t.files().file(r, "ca.key"), other->caKey, 0600));
       }},
      {"a missing server key",
       [](OpenVPNServer& t, const ServerRecord& r) {
         ASSERT_TRUE(base::removeFileAndSync(t.files().file(r, "server.key")));
       }},
      {"an expired CA", [](OpenVPNServer& t, const ServerRecord&) { t.advance(101 * kYear); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int index = static_cast<int>(&c - cases) + 1;
    ServerRecord r = create("s" + std::to_string(index), index);
    c.spoil(*this, r);
    EXPECT_EQ(code(manager_->writeServerProvider(r)), "VPN_SERVER_PKI_INVALID");
    auto issued = manager_->IssueServerClient("openvpn", r.input.name, "bob", "velmor");
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().code(), "VPN_SERVER_PKI_INVALID");
    // The refused issue must not leave a client behind in the store.
    EXPECT_TRUE(manager_->serverStore().clients(r).value().empty());
    // The expired CA case moves the clock by 101 years, past the CA's 100. Resetting it after each
    // case keeps the table independent of its order.
    now_ = base::SystemTime(std::chrono::seconds(testing::kNow));
  }
}

// Each case fails at a different step of the write, yet all of them come before the configuration
// is replaced, so the old text must survive.
TEST_F(OpenVPNServer, StoredFilesItCannotTrustStopTheConfigurationWrite) {
  struct Case {
    const char* what;
    std::function<void(OpenVPNServer&, const ServerRecord&)> spoil;
    const char* code;
  };
  const Case cases[] = {
      {"revocations.json that is no list",
       [](OpenVPNServer& t, const ServerRecord& r) {
         // Cut-off JSON is a read error other than absence, so it is not taken for an empty list.
         ASSERT_TRUE(statefile::Bytes(
             t.manager_->serverStore().revocationsPath("openvpn", r.input.name), "{", 0600));
       },
       "VPN_STATE_INVALID"},
      {"a stored serial that is no number",
       [](OpenVPNServer& t, const ServerRecord& r) {
         // This list is well-formed and its fields are strings, so it is the serial itself that
         // cannot go into a revocation list.
         ASSERT_TRUE(
             statefile::Write(t.manager_->serverStore().revocationsPath("openvpn", r.input.name),
                              std::vector<RevocationRecord>{{"xyz", "2026-06-01T00:00:00Z"}}));
       },
       "VPN_STATE_INVALID"},
      {"a revocation list others may write",
       [](OpenVPNServer& t, const ServerRecord& r) {
         ::chmod(t.files().file(r, "crl.pem").c_str(), 0666);
       },
       "VPN_STATE_INVALID"},
      {"a provider directory others may write",
       [](OpenVPNServer& t, const ServerRecord&) {
         ::chmod(t.paths_.openvpnServerDir.c_str(), 0777);
       },
       "VPN_PROVIDER_DIR_UNTRUSTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int index = static_cast<int>(&c - cases) + 1;
    ServerRecord r = create("t" + std::to_string(index), index);
    // Taken before the damage is done, to compare with the file after the refused write.
    const std::string config = readFile(files().configPath(r));
    c.spoil(*this, r);
    EXPECT_EQ(code(manager_->writeServerProvider(r)), c.code);
    EXPECT_EQ(readFile(files().configPath(r)), config);
    ::chmod(paths_.openvpnServerDir.c_str(), 0755);
  }
}

TEST_F(OpenVPNServer, StartUpFinishesWhatACutShortChangeLeft) {
  // A creation cut short after the configuration was written: the
  // configuration names this server's key, so it goes with the rest, and
  // the name is free again.
  ServerRecord r = create();
  const std::string secrets = manager_->serverStore().secretDir("openvpn", "ovs");
  // Removing the record and adding the marker to an otherwise complete server imitates the
  // interrupted creation. The secrets and the configuration are still there for the clean-up to
  // find.
  ASSERT_TRUE(base::removeFileAndSync(manager_->serverStore().recordPath("openvpn", "ovs")));
  ASSERT_TRUE(statefile::Bytes(unfinishedMarker(secrets), "", 0600));
  manager_->removeUnfinishedServers();
  EXPECT_FALSE(std::filesystem::exists(files().configPath(r)));
  EXPECT_FALSE(std::filesystem::exists(secrets));
  // Creating the server again under the same name proves the name is free. The earlier r still
  // serves below, since transport and name are unchanged.
  create();

  // A revoke cut short between the revocation and the client list: the
  // revocation stands, and the client goes with its profile.
  ASSERT_TRUE(manager_->IssueServerClient("openvpn", "ovs", "alice", "velmor"));
  ASSERT_TRUE(manager_->IssueServerClient("openvpn", "ovs", "bob", "velmor"));
  auto clients = manager_->serverStore().clients(r).value();
  // Only the revocation is written; the client list and alice's profile stay, as if the process
  // had stopped right there. clients[0] is alice, who was issued first.
  ASSERT_TRUE(
      statefile::Write(manager_->serverStore().revocationsPath("openvpn", "ovs"),
                       std::vector<RevocationRecord>{{clients[0].serial, "2026-06-01T00:00:00Z"}}));
  manager_->removeUnfinishedServers();
  auto left = manager_->serverStore().clients(r).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "bob");
  EXPECT_FALSE(std::filesystem::exists(
      manager_->serverStore().clientProfilePath("alice", "openvpn", "ovs")));
  // Bob's profile must survive, which shows that the clean-up goes by revoked serial and does not
  // clear the whole server.
  EXPECT_TRUE(
      std::filesystem::exists(manager_->serverStore().clientProfilePath("bob", "openvpn", "ovs")));
}

}  // namespace
}  // namespace velmor::vpn
