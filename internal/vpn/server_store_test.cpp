// The servers' files: where each lives, and reading records and client
// lists back.
#include "internal/vpn/server_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/json.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/testing/codes.hpp"
#include "internal/testing/temp_dir.hpp"

namespace velmor::vpn {
namespace {

using velmor::testing::codeOf;

// Runs a ServerStore rooted in `vpn` under a temporary directory. record only builds a value,
// stored also writes it to its place, and writeClients writes a client list with no record beside
// it. That is enough for clients and clientCount, which take the record as an argument and do not
// look for its file.
class StoreTest : public ::testing::Test {
 protected:
  ServerRecord record(std::string name, std::string transport) {
    ServerRecord r;
    r.input.name = std::move(name);
    r.input.transport = std::move(transport);
    r.input.clientNetwork = "10.8.0.0/24";
    return r;
  }
  ServerRecord stored(std::string name, std::string transport) {
    ServerRecord r = record(std::move(name), std::move(transport));
    // The store names paths but creates no directories.
    std::filesystem::create_directories(store_.recordsDir());
    EXPECT_TRUE(statefile::Write(store_.recordPath(r.input.transport, r.input.name), r));
    return r;
  }
  void writeClients(const ServerRecord& r, const std::string& text) {
    const std::string path = store_.clientsPath(r.input.transport, r.input.name);
    // TempDir::write takes a path relative to its directory; the 1 skips the slash between them.
    // With /tmp/x, the path /tmp/x/vpn/a becomes vpn/a.
    dir_.write(path.substr(dir_.path().size() + 1), text);
    // Only a file that the daemon alone could have written is read.
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // Must stay above store_: members are built in this order, and store_ takes its root from dir_.
  testing::TempDir dir_;
  ServerStore store_{dir_.path() + "/vpn"};
};

TEST_F(StoreTest, EveryFileHasItsPlaceInTheServersOwnDirectory) {
  // Spelt out rather than taken from recordsDir and secretsDir, so that a change of layout, which
  // would orphan state already on disk, fails here.
  const std::string root = dir_.path() + "/vpn";
  const std::string secrets = root + "/server-secrets/amneziawgv3--s1";
  const ServerRecord r = record("s1", "amneziawgv3");
  EXPECT_EQ(store_.recordPath("amneziawgv3", "s1"), root + "/servers/amneziawgv3--s1.json");
  EXPECT_EQ(store_.secretDir("amneziawgv3", "s1"), secrets);
  EXPECT_EQ(store_.clientsPath("amneziawgv3", "s1"), secrets + "/clients.json");
  EXPECT_EQ(store_.revocationsPath("amneziawgv3", "s1"), secrets + "/revocations.json");
  EXPECT_EQ(store_.clientProfilePath("c1", "amneziawgv3", "s1"), secrets + "/client-c1.profile");
  EXPECT_EQ(store_.clientPSKPath("c1", r), secrets + "/client-c1.psk");
  EXPECT_EQ(store_.serverKeyPath(r), secrets + "/server.key");
  EXPECT_EQ(store_.serverPublicKeyPath(r), secrets + "/server.pub");
  EXPECT_EQ(store_.headerProtectionKeyPath(r), secrets + "/header-protection.key");
}

TEST_F(StoreTest, RecordsAreSortedByNameAndEachMustSitUnderItsOwnName) {
  // Written before alpha, so the order found below comes from the sort.
  const ServerRecord zeta = stored("zeta", "pptp");
  stored("alpha", "wireguard");
  // This directory has a record's ending and notes.txt lacks it; neither may count as a record or
  // stop the read.
  std::filesystem::create_directories(store_.recordsDir() + "/junk.json");
  dir_.write("vpn/servers/notes.txt", "not a record");
  auto all = store_.records();
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].input.name, "alpha");
  EXPECT_EQ((*all)[1], zeta);
  auto keys = store_.keys();
  ASSERT_TRUE(keys);
  // The keys join with a slash, unlike the "--" of the file names.
  EXPECT_EQ(*keys, (std::set<std::string>{"pptp/zeta", "wireguard/alpha"}));

  // Blanks and capitals go before the path is built, so this finds pptp--zeta.json.
  auto loaded = store_.load(" PPTP ", " zeta ");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, zeta);
  struct Case {
    const char* transport;
    const char* name;
    const char* code;
  };
  // Each code comes from a different step: the first two fail the name check, "sstp" is no known
  // transport, and "l2tp" is known but has no file for zeta.
  for (const Case& c : std::vector<Case>{{"pptp", "bad name", "VPN_INVALID_NAME"},
                                         {"pptp", "", "VPN_INVALID_NAME"},
                                         {"sstp", "zeta", "VPN_SERVER_NOT_FOUND"},
                                         {"l2tp", "zeta", "VPN_SERVER_NOT_FOUND"}}) {
    EXPECT_EQ(codeOf(store_.load(c.transport, c.name)), c.code) << c.transport << "/" << c.name;
  }

  // Moved by hand: the file name no longer matches what it holds, so one
  // record is found under two names.
  std::filesystem::rename(store_.recordPath("pptp", "zeta"), store_.recordPath("pptp", "other"));
  EXPECT_EQ(codeOf(store_.records()), "VPN_STATE_INVALID");
  EXPECT_EQ(codeOf(store_.keys()), "VPN_STATE_INVALID");
  // The file asked for exists, so this is not VPN_SERVER_NOT_FOUND: its content names zeta, not
  // other.
  EXPECT_EQ(codeOf(store_.load("pptp", "other")), "VPN_STATE_INVALID");
}

TEST_F(StoreTest, ARecordOfAnotherSchemaOrNotJSONIsInvalid) {
  ServerRecord r = stored("alpha", "wireguard");
  // The file stays readable and under its right name, so only the schema number can refuse it.
  r.schema = kServerSchema + 1;
  ASSERT_TRUE(statefile::Write(store_.recordPath("wireguard", "alpha"), r));
  EXPECT_EQ(codeOf(store_.load("wireguard", "alpha")), "VPN_STATE_INVALID");
  EXPECT_EQ(codeOf(store_.records()), "VPN_STATE_INVALID");
  dir_.write("vpn/servers/wireguard--alpha.json", "{not json");
  EXPECT_EQ(codeOf(store_.load("wireguard", "alpha")), "VPN_STATE_INVALID");
}

TEST_F(StoreTest, ClientListsAreCheckedForWhatTheirTransportNeeds) {
  struct Case {
    const char* transport;
    const char* list;
    const char* code;
  };
  // A complete peer entry. The two after it each spoil one thing: noKey has no public key, which
  // the peer transports need and pptp does not, and noTime has an empty creation time, which no
  // transport allows.
  const char* peer =
      R"([{"name":"c1","serial":"","address":"10.8.0.2/32","public_key":"K","created_at":"t","expires_at":""}])";
  const char* noKey =
      R"([{"name":"c1","serial":"","address":"10.8.0.2/32","created_at":"t","expires_at":""}])";
  const char* noTime =
      R"([{"name":"c1","serial":"","address":"10.8.0.2/32","public_key":"K","created_at":"","expires_at":""}])";
  const char* cert = R"([{"name":"c1","serial":"01","created_at":"t","expires_at":"e"}])";
  // Complete for OpenVPN but for the blank before the name.
  const char* badName = R"([{"name":" c1","serial":"01","created_at":"t","expires_at":"e"}])";
  const std::vector<Case> cases = {
      {"wireguard", peer, "ok"},
      {"amneziawg", noKey, "VPN_STATE_INVALID"},
      {"amneziawgv3", noTime, "VPN_STATE_INVALID"},
      {"openvpn", cert, "ok"},
      {"openvpn", peer, "VPN_STATE_INVALID"},
      {"openvpn", badName, "VPN_STATE_INVALID"},
      {"pptp", noKey, "ok"},
      {"l2tp", cert, "VPN_STATE_INVALID"},
      {"wireguard", "{}", "VPN_STATE_INVALID"},
      // No array, though decoding would take it for an empty one.
      {"wireguard", "null", "VPN_STATE_INVALID"},
  };
  for (const auto& c : cases) {
    const ServerRecord r = record("s", c.transport);
    writeClients(r, c.list);
    std::string text;
    base::FileStamp stamp;
    auto clients = store_.clients(r, &text, &stamp);
    EXPECT_EQ(codeOf(clients), c.code) << c.transport << " " << c.list;
    // A refused list leaves text and stamp unwritten, so there is nothing to compare.
    if (!clients) continue;
    EXPECT_EQ(clients->size(), 1u);
    // The text is the file's own, byte for byte, not the clients encoded again.
    EXPECT_EQ(text, c.list);
    EXPECT_TRUE(statefile::Unchanged(store_.clientsPath(c.transport, "s"), stamp));
  }
}

TEST_F(StoreTest, CountingTakesTheListsLengthWithoutDecodingIt) {
  const ServerRecord r = record("s", "wireguard");
  // No file has been written for this server: a missing list counts as none and is no error.
  auto none = store_.clientCount(r);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0) << "no list yet";
  std::string text;
  base::FileStamp stamp;
  auto empty = store_.clients(r, &text, &stamp);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // With no file, both outputs stay as they were declared above.
  EXPECT_EQ(text, "");
  EXPECT_EQ(stamp, base::FileStamp{});

  // Entries the list would refuse still count: the listing shows how many
  // the file holds, and opening the server says what is wrong with them.
  writeClients(r, R"([{"name":"a"},{"name":"b","x":[1,{"y":"]"}]},3])");
  auto three = store_.clientCount(r);
  ASSERT_TRUE(three);
  // Only the outer array's elements count: the object a, the object b and the number 3. The inner
  // array and the bracket inside a string add nothing.
  EXPECT_EQ(*three, 3);
  EXPECT_EQ(codeOf(store_.clients(r)), "VPN_STATE_INVALID");
  // An object, an array cut short, an empty file and a null. An empty file is not a missing one:
  // it is refused, where no file counts 0.
  for (const char* broken : {"{\"name\":\"a\"}", "[{\"name\":", "", "null"}) {
    writeClients(r, broken);
    EXPECT_EQ(codeOf(store_.clientCount(r)), "VPN_STATE_INVALID") << broken;
  }
}

}  // namespace
}  // namespace velmor::vpn
