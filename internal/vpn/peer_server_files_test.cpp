// The peer servers' files: keys stored privately and checked on load, the
// configuration of each transport written whole or with one client
// appended, and what makes writing it fail.
#include "internal/vpn/peer_server_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/text.hpp"
#include "internal/testing/codes.hpp"
#include "internal/testing/vpn_server_fixture.hpp"

namespace velmor::vpn {
namespace {

using velmor::testing::codeOf;
using testing::addClient;
using testing::ServerOnModel;
using testing::ServerWorld;
using testing::storeOnly;

// Keeps two servers through the whole test and damages their key files one at a time, so each
// refusal has a single cause and the order of the steps matters.
TEST_F(ServerOnModel, SecretsAreStoredPrivatelyAndCheckedOnLoad) {
  ServerRecord v3 = makeServer(serverInput("v3", "amneziawgv3"));
  for (const auto& path :
       {manager_->serverStore().serverKeyPath(v3), manager_->serverStore().serverPublicKeyPath(v3),
        manager_->serverStore().headerProtectionKeyPath(v3)}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    std::string text = readFile(path);
    // 32 bytes of base64 take 44 characters (11 groups of 4, the last one padded), and the newline
    // makes 45.
    EXPECT_EQ(text.size(), 45u) << path;
    EXPECT_EQ(text.back(), '\n') << path;
  }
  auto keys = manager_->peerServers().loadKeys(v3);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(keys->publicKey + "\n", readFile(manager_->serverStore().serverPublicKeyPath(v3)));
  EXPECT_NE(keys->privateKey, keys->publicKey);
  EXPECT_EQ(manager_->peerServers().loadHeaderProtectionKey(v3).value_or("") + "\n",
            readFile(manager_->serverStore().headerProtectionKeyPath(v3)));

  ServerRecord wg = makeServer(serverInput("wg", "wireguard", 0, "10.9.0.0/24"));
  EXPECT_FALSE(std::filesystem::exists(manager_->serverStore().headerProtectionKeyPath(wg)));
  // The fallback "x" tells a failed load from the empty key expected of a transport without header
  // protection.
  EXPECT_EQ(manager_->peerServers().loadHeaderProtectionKey(wg).value_or("x"), "");
  EXPECT_NE(manager_->peerServers().loadKeys(wg)->privateKey, keys->privateKey);

  // Another server's public key written in by hand.
  writeFile(manager_->serverStore().serverPublicKeyPath(wg), keys->publicKey + "\n");
  // The foreign key is well formed, so only checking it against the private key can refuse it.
  EXPECT_EQ(codeOf(manager_->peerServers().loadKeys(wg)), "VPN_SERVER_KEY_INVALID");
  // A key file others may write is not trusted.
  ::chmod(manager_->serverStore().serverKeyPath(v3).c_str(), 0666);
  // The key texts still match; the 0666 mode alone causes the refusal. The mode goes back to 0600
  // afterwards so that it cannot cause the next one too.
  EXPECT_EQ(codeOf(manager_->peerServers().loadKeys(v3)), "VPN_SERVER_KEY_INVALID");
  ::chmod(manager_->serverStore().serverKeyPath(v3).c_str(), 0600);
  std::filesystem::remove(manager_->serverStore().headerProtectionKeyPath(v3));
  // With the key pair usable again, the missing header-protection key is what stops the write,
  // under the same code as a damaged pair.
  EXPECT_EQ(codeOf(manager_->writeServerProvider(v3)), "VPN_SERVER_KEY_INVALID");

  randomFails_ = true;
  ServerRecord later = v3;
  later.input.name = "later";
  // createSecrets needs an existing secret directory, and this copied record never went through
  // makeServer, so without this line it could fail for want of the directory instead of the random
  // source.
  ASSERT_TRUE(ensurePrivateDir(manager_->serverStore().secretDir("amneziawgv3", "later")));
  EXPECT_EQ(codeOf(peerFiles().createSecrets(later)), "VPN_SERVER_KEY_FAILED");
}

// Trims the newline that ends the key file, so the key can be set inside an expected configuration
// line.
std::string pskOf(ServerWorld& w, const ServerRecord& s, const std::string& client) {
  return std::string(
      base::trimSpace(ServerWorld::readFile(w.manager_->serverStore().clientPSKPath(client, s))));
}

TEST_F(ServerOnModel, ConfigurationOfEachPeerTransport) {
  ServerInput in = serverInput("wg", "wireguard", 51999, "10.9.0.0/24");
  // The DNS server appears nowhere in the expected text: it is not written to the server's
  // configuration.
  in.dns = {"1.1.1.1"};
  ServerRecord wg = makeServer(in);
  const std::string wgKey = manager_->peerServers().loadKeys(wg)->privateKey;
  const std::string head =
      "[Interface]\nAddress = 10.9.0.1/24\nListenPort = 51999\nPrivateKey = " + wgKey +
      "\nTable = off\n";
  EXPECT_EQ(readFile(manager_->serverUnits().providerPath(wg)), head);
  auto c1 = addClient(*this, wg, "phone", "10.9.0.2/32");
  auto c2 = addClient(*this, wg, "laptop", "10.9.0.3/32");
  ASSERT_TRUE(manager_->writeServerProvider(wg));
  // Peers follow in the order they were added, each block opened by a blank line and the client's
  // name as a comment.
  EXPECT_EQ(readFile(manager_->serverUnits().providerPath(wg)),
            head + "\n[Peer]\n# phone\nPublicKey = " + c1.publicKey +
                "\nPresharedKey = " + pskOf(*this, wg, "phone") +
                "\nAllowedIPs = 10.9.0.2/32\n\n[Peer]\n# laptop\nPublicKey = " + c2.publicKey +
                "\nPresharedKey = " + pskOf(*this, wg, "laptop") + "\nAllowedIPs = 10.9.0.3/32\n");
  auto stored = manager_->ServerConfiguration("wireguard", "wg");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, readFile(manager_->serverUnits().providerPath(wg)));

  ServerRecord awg2 = makeServer(serverInput("two", "amneziawg", 0, "10.10.0.0/24"));
  std::string text2 = readFile(manager_->serverUnits().providerPath(awg2));
  // The input gave port 0, which ends up as 51821 here and as 51822 for the next server.
  EXPECT_EQ(text2, "[Interface]\nAddress = 10.10.0.1/24\nListenPort = 51821\nPrivateKey = " +
                       manager_->peerServers().loadKeys(awg2)->privateKey + "\nTable = off\n" +
                       awgParameterSet("amneziawg", ""));

  ServerRecord awg3 = makeServer(serverInput("three", "amneziawgv3", 0, "10.11.0.0/24"));
  auto c3 = addClient(*this, awg3, "tab", "10.11.0.2/32");
  ASSERT_TRUE(manager_->writeServerProvider(awg3));
  const std::string hpk = *manager_->peerServers().loadHeaderProtectionKey(awg3);
  // The parameter set stands before the first [Peer], as lines after that header would count as
  // the peer's settings.
  EXPECT_EQ(readFile(manager_->serverUnits().providerPath(awg3)),
            "[Interface]\nAddress = 10.11.0.1/24\nListenPort = 51822\nPrivateKey = " +
                manager_->peerServers().loadKeys(awg3)->privateKey + "\nTable = off\n" +
                awgParameterSet("amneziawgv3", hpk) +
                "\n[Peer]\n# tab\nPublicKey = " + c3.publicKey +
                "\nPresharedKey = " + pskOf(*this, awg3, "tab") + "\nAllowedIPs = 10.11.0.2/32\n");
  EXPECT_TRUE(awgParameterSet("amneziawgv3", hpk).ends_with("HeaderProtectionKey = " + hpk + "\n"));
  EXPECT_EQ(awgParameterSet("wireguard", hpk), "");

  // The units bring the written files up with the stored port and key.
  startUnit(awg3);
  EXPECT_NE(model_->stateText().find("tunnel three listen-port 51822 public-key " +
                                     manager_->peerServers().loadKeys(awg3)->publicKey),
            std::string::npos);
}

// Issuing appends one block to a file this part wrote from the same record
// and client list; anything else makes it write the whole file again.
// Appending reads no other client's key, which the test uses to tell the
// two apart: with one key file gone only an append can succeed.
TEST_F(ServerOnModel, AClientIsAppendedOnlyToTheFileAsLastWritten) {
  ServerRecord wg = makeServer(serverInput("wg", "wireguard", 0, "10.9.0.0/24"));
  // One object serves the whole test, since what each file was last written from is remembered in
  // the object.
  PeerServerFiles peers = peerFiles();
  const std::string path = manager_->serverUnits().providerPath(wg);
  auto listStamp = [&] {
    base::FileStamp stamp;
    EXPECT_TRUE(manager_->serverStore().clients(wg, nullptr, &stamp));
    return stamp;
  };
  addClient(*this, wg, "phone", "10.9.0.2/32");
  ASSERT_TRUE(peers.write(wg));
  // `one` is the list with phone alone, which the file was just written from; `two` below has
  // laptop as well.
  const base::FileStamp one = listStamp();
  // Kept so that the same key can be put back later; a new one would make the whole write differ
  // from the append.
  const std::string phonePSK = pskOf(*this, wg, "phone");
  std::filesystem::remove(manager_->serverStore().clientPSKPath("phone", wg));

  auto laptop = addClient(*this, wg, "laptop", "10.9.0.3/32");
  const base::FileStamp two = listStamp();
  // Another list version than the file was written from: written whole,
  // which needs the missing key.
  std::string config;
  base::FileStamp configStamp;
  // This failure must also leave the remembered versions alone, or the append from `one` below
  // would not be possible.
  EXPECT_EQ(codeOf(peers.addClient(wg, two, two, laptop, pskOf(*this, wg, "laptop"), config,
                                   configStamp)),
            "VPN_SERVER_KEY_INVALID");
  // The version it was written from: appended.
  ASSERT_TRUE(
      peers.addClient(wg, one, two, laptop, pskOf(*this, wg, "laptop"), config, configStamp));
  EXPECT_EQ(readFile(path), config);
  EXPECT_TRUE(config.ends_with("# laptop\nPublicKey = " + laptop.publicKey + "\nPresharedKey = " +
                               pskOf(*this, wg, "laptop") + "\nAllowedIPs = 10.9.0.3/32\n"));
  writeFile(manager_->serverStore().clientPSKPath("phone", wg), phonePSK + "\n");
  std::string whole;
  ASSERT_TRUE(peers.write(wg, &whole));
  EXPECT_EQ(whole, config) << "an append leaves what a whole write would";

  // Edited by hand since: written whole from the list, the edit gone.
  writeFile(path, whole + "# a note\n");
  auto tab = addClient(*this, wg, "tab", "10.9.0.4/32");
  // The record and the list version match the last write, made from `two`, so only the changed
  // file rules out an append, which would have kept the note.
  ASSERT_TRUE(
      peers.addClient(wg, two, listStamp(), tab, pskOf(*this, wg, "tab"), config, configStamp));
  EXPECT_EQ(readFile(path), config);
  EXPECT_EQ(config.find("# a note"), std::string::npos);
  ASSERT_TRUE(peers.write(wg, &whole));
  EXPECT_EQ(whole, config);

  // The record changed since (another port): written whole from the new
  // one, where an append would have kept the old port.
  ServerRecord moved = wg;
  moved.input.listenPort = 51999;
  // Taken before pad is added, so it equals the version of the last write and the new port alone
  // forces the rewrite.
  const base::FileStamp before = listStamp();
  auto pad = addClient(*this, wg, "pad", "10.9.0.5/32");
  ASSERT_TRUE(peers.addClient(moved, before, listStamp(), pad, pskOf(*this, wg, "pad"), config,
                              configStamp));
  EXPECT_NE(readFile(path).find("\nListenPort = 51999\n"), std::string::npos);
  EXPECT_NE(config.find("# pad\n"), std::string::npos);
}

TEST_F(ServerOnModel, ConfigurationRefusals) {
  ServerRecord wg = makeServer(serverInput("wg", "wireguard", 0, "10.9.0.0/24"));
  // Taken before any client exists; the last check compares the file with it.
  const std::string before = readFile(manager_->serverUnits().providerPath(wg));
  addClient(*this, wg, "phone", "10.9.0.2/32");
  std::filesystem::remove(manager_->serverStore().clientPSKPath("phone", wg));
  EXPECT_EQ(codeOf(manager_->writeServerProvider(wg)), "VPN_SERVER_KEY_INVALID");
  writeFile(manager_->serverStore().clientPSKPath("phone", wg), "damaged\n");
  EXPECT_EQ(codeOf(manager_->writeServerProvider(wg)), "VPN_SERVER_KEY_INVALID");
  // The entry has neither address nor key. The pre-shared key file is still damaged, yet the
  // answer is VPN_STATE_INVALID, so the incomplete entry is reported ahead of that key.
  writeFile(manager_->serverStore().clientsPath("wireguard", "wg"),
            R"([{"name":"phone","serial":""}])");
  EXPECT_EQ(codeOf(manager_->writeServerProvider(wg)), "VPN_STATE_INVALID");
  // An empty list takes the client errors away and leaves the directory's mode as the only cause.
  writeFile(manager_->serverStore().clientsPath("wireguard", "wg"), "[]");
  ::chmod(paths_.wireguardDir.c_str(), 0777);
  EXPECT_EQ(codeOf(manager_->writeServerProvider(wg)), "VPN_PROVIDER_DIR_UNTRUSTED");
  ::chmod(paths_.wireguardDir.c_str(), 0755);
  EXPECT_EQ(readFile(manager_->serverUnits().providerPath(wg)), before);  // each failure left the old file
}

}  // namespace
}  // namespace velmor::vpn
