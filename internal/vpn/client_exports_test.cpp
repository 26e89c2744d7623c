/*
 * Checks the token store with a fixed start time and hand-made exports, passing later times as
 * arguments instead of waiting. The tests cover how a token is formed, who may take a download and
 * when, and how entries leave the store by being taken, forgotten or expired.
 */
#include "internal/vpn/client_exports.hpp"

#include <gtest/gtest.h>

namespace velmor::vpn {
namespace {

using namespace std::chrono_literals;

const base::SystemTime kNow = base::SystemTime(std::chrono::seconds(1780000000));

// The transport is the same for every export made here, so the tests vary only owner, server,
// client and expiry. `client` is copied, not moved, because the profile text needs it as well.
ServerExport download(std::string owner, std::string server, std::string client, base::SystemTime expires) {
  return ServerExport{std::move(owner), "amneziawgv3", std::move(server), client, "", "profile of " + client,
                      expires};
}

TEST(ClientExports, TokensAreDrawnFromTheRandomSource) {
  // Each byte 0xab becomes the two characters "ab", so 32 bytes must give 64 characters.
  auto token = ClientExports::drawToken([](std::size_t n) { return base::Result<std::string>(std::string(n, '\xab')); });
  ASSERT_TRUE(token);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(*token, hex);
  // One byte too few, from a source that itself reports success, must still be refused.
  auto shortRead = ClientExports::drawToken([](std::size_t) { return base::Result<std::string>(std::string(31, 'x')); });
  ASSERT_FALSE(shortRead);
  EXPECT_EQ(shortRead.error().code(), "VPN_SERVER_KEY_FAILED");
}

// A download is handed out once, to its owner, before it expires; asking
// with a wrong owner or too late uses it up all the same.
TEST(ClientExports, ADownloadIsTakenOnceByItsOwnerInTime) {
  struct Case {
    std::string name, owner;
    base::SystemTime at;
    bool served;
  };
  // The export expires at 300 seconds: second 299 is the last whole one served, and 300 itself is
  // too late.
  const std::vector<Case> cases = {
      {"its owner in time", "velmor", kNow + 299s, true},
      {"another owner", "mallory", kNow, false},
      {"its owner too late", "velmor", kNow + 300s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientExports exports;
    exports.keep("t1", kNow, download("velmor", "srv1", "alice", kNow + 300s));
    auto got = exports.take("t1", c.owner, c.at);
    ASSERT_EQ(got.has_value(), c.served);
    if (c.served) {
      EXPECT_EQ(*got, "profile of alice");
    }
    // This asks as the right owner and in time, so only the token's absence can make it fail.
    EXPECT_FALSE(exports.take("t1", "velmor", kNow)) << "the token is used up";
  }
  ClientExports exports;
  exports.keep("t1", kNow, download("velmor", "srv1", "alice", kNow + 300s));
  // The guesses are a prefix, an extension, another letter case and the empty string, so only an
  // exact match may count.
  for (const char* guess : {"t", "t10", "T1", ""}) {
    EXPECT_EQ(exports.take(guess, "velmor", kNow).error().code(), "VPN_CLIENT_EXPORT_NOT_FOUND") << guess;
  }
  EXPECT_TRUE(exports.take("t1", "velmor", kNow)) << "a wrong guess uses up nothing";
}

TEST(ClientExports, PendingForgetAndExpiry) {
  // The second and third exports each differ from the first in one field, client or server, to
  // show that both take part in matching.
  ClientExports exports;
  exports.keep("a", kNow, download("velmor", "srv1", "alice", kNow + 300s));
  exports.keep("b", kNow, download("velmor", "srv1", "bob", kNow + 300s));
  exports.keep("c", kNow, download("velmor", "srv2", "alice", kNow + 300s));
  EXPECT_EQ(exports.pending(kNow, "velmor", "amneziawgv3", "srv1", "alice"), "a");
  EXPECT_EQ(exports.pending(kNow, "mallory", "amneziawgv3", "srv1", "alice"), std::nullopt);
  EXPECT_EQ(exports.pending(kNow, "velmor", "wireguard", "srv1", "alice"), std::nullopt);
  // The entry is still in the map at this point; pending skips it because its expiry has been
  // reached.
  EXPECT_EQ(exports.pending(kNow + 300s, "velmor", "amneziawgv3", "srv1", "alice"), std::nullopt);

  exports.forget("amneziawgv3", "srv1", "alice");
  EXPECT_FALSE(exports.take("a", "velmor", kNow));
  EXPECT_EQ(exports.pending(kNow, "velmor", "amneziawgv3", "srv1", "bob"), "b");
  // With the client left out, everything still kept for srv1 goes, here the download of bob.
  exports.forget("amneziawgv3", "srv1");
  EXPECT_FALSE(exports.take("b", "velmor", kNow));
  EXPECT_EQ(exports.pending(kNow, "velmor", "amneziawgv3", "srv2", "alice"), "c") << "another server's stay";

  // Keeping a new one lets the expired go.
  exports.keep("d", kNow + 301s, download("velmor", "srv2", "bob", kNow + 601s));
  // The lookup uses the start time, when "c" had not yet expired, so it fails only because the
  // keep at 301 seconds removed the entry.
  EXPECT_FALSE(exports.take("c", "velmor", kNow)) << "expired and gone";
  EXPECT_TRUE(exports.take("d", "velmor", kNow + 301s));
}

}  // namespace
}  // namespace velmor::vpn
