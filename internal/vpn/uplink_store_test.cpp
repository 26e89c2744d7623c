// The uplinks' records: where each lives and reading them back.
#include "internal/vpn/uplink_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/statefile/statefile.hpp"
#include "internal/testing/temp_dir.hpp"

namespace velmor::vpn {
namespace {

namespace fs = std::filesystem;

// Leaves schema at its default, which has to be 1 for the successful loads below.
Record record(std::string transport, std::string name) {
  Record r;
  r.transport = std::move(transport);
  r.name = std::move(name);
  r.method = "text";
  return r;
}

class UplinkStoreTest : public ::testing::Test {
 protected:
  // Makes "vpn" and "tunnels" in one call; the fixture's temporary directory has neither at first.
  void SetUp() override { fs::create_directories(store_.recordsDir()); }
  // With asName the file gets that name while the record inside keeps its own, which is how a
  // mismatch is staged. A failed ASSERT here returns from this helper only, so the test body
  // carries on.
  void store(const Record& r, const std::string& asName = "") {
    ASSERT_TRUE(
        statefile::Write(store_.recordPath(r.transport, asName.empty() ? r.name : asName), r));
  }

  // Declared before store_, whose initializer reads its path; members are initialized in
  // declaration order.
  testing::TempDir dir_;
  UplinkStore store_{dir_.path() + "/vpn"};
};

TEST_F(UplinkStoreTest, RecordAndCredentialsSitUnderTheUplinksName) {
  const Record r = record("amneziawg", "home");
  EXPECT_EQ(store_.recordPath("amneziawg", "home"),
            dir_.path() + "/vpn/tunnels/amneziawg--home.json");
  EXPECT_EQ(store_.authPath(r), dir_.path() + "/vpn/tunnels/amneziawg--home.json.auth");
}

TEST_F(UplinkStoreTest, RecordsAreSortedAndAnyDoubtfulOneSpoilsTheListing) {
  store(record("amneziawgv3", "b"));
  store(record("amneziawg", "z"));
  store(record("amneziawg", "a"));
  // A credentials file beside a valid record, which the listing has to pass over.
  std::ofstream(store_.recordPath("amneziawg", "a") + ".auth") << "user\npass\n";

  // Upper case and outer spaces must still find "amneziawg--a.json".
  auto loaded = store_.load(" AMNEZIAWG ", " a ");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->name, "a");
  auto all = store_.records();
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> order;
  for (const auto& r : *all) order.push_back(r.transport + "/" + r.name);
  EXPECT_EQ(order, (std::vector<std::string>{"amneziawg/a", "amneziawg/z", "amneziawgv3/b"}));

  // Trimming removes outer spaces only, so the inner one remains and the name is refused.
  EXPECT_EQ(store_.load("amneziawg", "in valid").error().text(), "VPN_INVALID_NAME");
  EXPECT_EQ(store_.load("amneziawg", "none").error().text(), "VPN_TUNNEL_NOT_FOUND");
  Record wrongSchema = record("amneziawg", "s");
  wrongSchema.schema = 2;
  store(wrongSchema);
  EXPECT_EQ(store_.load("amneziawg", "s").error().text(), "VPN_STATE_INVALID");
  EXPECT_EQ(store_.records().error().text(), "VPN_STATE_INVALID");
  // Removed so that the next listing can fail only for its own reason.
  fs::remove(store_.recordPath("amneziawg", "s"));

  // A record moved to another file name spoils the whole listing.
  store(record("amneziawg", "other"), "moved");
  // The path for "moved" exists, but the record in it says "other".
  EXPECT_EQ(store_.load("amneziawg", "moved").error().text(), "VPN_STATE_INVALID");
  EXPECT_EQ(store_.records().error().text(), "VPN_STATE_INVALID");
  fs::remove(store_.recordPath("amneziawg", "moved"));

  // One that others could have written is not read at all.
  ::chmod(store_.recordPath("amneziawg", "z").c_str(), 0644);
  EXPECT_EQ(store_.records().error().text(), "untrusted state file");
  EXPECT_EQ(store_.load("amneziawg", "z").error().text(), "untrusted state file");
}

}  // namespace
}  // namespace velmor::vpn
