// OpenVPN, PPTP and L2TP uplinks end to end on the modelled router: their
// provider and credential files, the start that waits for an address, the
// journal that says why one did not come up, and one L2TP at a time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/fs.hpp"
#include "internal/base/text.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/testing/snapshot.hpp"
#include "internal/testing/vpn_manager_fixture.hpp"
#include "internal/vpn/openvpn_config.hpp"

namespace velmor::vpn {
namespace {

using testing::ManagerWorld;
using testing::Transports;
using velmor::testing::lineDiff;

// Every test builds its own World, drives the manager through calls such as Create, Toggle and
// Delete, and judges the outcome by the files on disk and the modelled router's state text as well
// as by the returned result. The usual pattern is a snapshot before the call and an empty lineDiff
// after it, which shows that a refusal or a rollback left nothing behind. Failures are armed on
// the model first, as a dial outcome, a failing unit or a failing command. The sample below
// carries auth-user-pass, so an input built from it needs a username and a password.
const std::string kOpenVPN =
    "client\ndev tun\nproto udp\nremote 198.51.100.10 1194\nauth-user-pass\nredirect-gateway def1\n"
    "<ca>\nCA\n</ca>\n<key>\nKEY\n</key>\n";

// The WAN is seeded in the constructor, so each snapshot a test takes already contains it and a
// diff shows only what the uplink operation did.
struct World : ManagerWorld {
  World() : ManagerWorld(Transports::Dialling) { seedWan(); }

  // A complete input that Create accepts. Tests for refusals take it and spoil one field, so the
  // code they get back can be traced to that field.
  Input openvpn(const std::string& name = "ovpn1") const {
    Input in;
    in.name = name;
    in.transport = "openvpn";
    in.method = "text";
    in.configText = kOpenVPN;
    in.manual.username = "me";
    in.manual.password = "secret";
    return in;
  }
  Input ppp(const std::string& name, const std::string& transport) const {
    Input in;
    in.name = name;
    in.transport = transport;
    in.method = "manual";
    // The port has to fit the transport: 1701 for L2TP and 1723 for PPTP. An L2TP input on 1723 is
    // refused as VPN_CONFIG_INVALID.
    in.manual.endpoint = transport == "l2tp" ? "198.51.100.20:1701" : "198.51.100.20:1723";
    in.manual.username = "me";
    in.manual.password = "secret";
    if (transport == "l2tp") in.manual.presharedKey = "psk";
    return in;
  }
  // The credential file lives beside the uplink's record in the store, not beside the provider
  // file. The provider file refers to it by this full path.
  std::string authFile(const std::string& name) const {
    return manager_->uplinkStore().recordPath("openvpn", name) + ".auth";
  }
  // Files and router, with this world's root left out so that two worlds
  // compare (the provider file names the credential file's full path).
  std::string snapshot() const {
    return base::replaceAll(filesText() + "--\n" + model_->stateText(), root_, "ROOT");
  }
};

TEST(DialledUplinks, OpenVPNRunsItsOwnProviderFormWithItsCredentialFile) {
  World w;
  std::string before = w.filesText();
  auto created = w.manager_->Create(w.ctx_, w.openvpn());
  ASSERT_TRUE(created) << created.error().text();

  const std::string auth = w.authFile("ovpn1");
  auto provider = base::readFile(w.paths_.openvpnClientDir + "/ovpn1.conf");
  ASSERT_TRUE(provider);
  // The provider file is not the text that was given but a form derived from it, which is told
  // where the credential file is.
  EXPECT_EQ(*provider, openVPNProviderConfig("ovpn1", kOpenVPN, auth));
  // The given text asks for redirect-gateway def1 and the provider form must drop it, so openvpn
  // is not told by this file to take over the default route.
  EXPECT_EQ(provider->find("redirect-gateway def1"), std::string::npos);
  // Username first, then password, one to a line. This layout is why a password may not contain a
  // line break.
  EXPECT_EQ(base::readFile(auth).value_or(""), "me\nsecret\n");
  struct stat st {};
  ASSERT_EQ(::stat(auth.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly 0600
  // and not merely end in it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The check ran on the same form, from a scratch directory that is gone.
  auto calls = w.model_->calls();
  // The model records each command as one line of text, so the check is found by its program name
  // and its arguments are compared as text.
  auto check = std::find_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.starts_with("openvpn "); });
  ASSERT_NE(check, calls.end());
  EXPECT_NE(check->find("/.preflight-"), std::string::npos) << *check;
  EXPECT_TRUE(check->ends_with("/ovpn1.conf --show-tls")) << *check;
  EXPECT_EQ(w.filesText().find(".preflight-"), std::string::npos);

  auto enabled = w.manager_->Toggle(w.ctx_, "openvpn", "ovpn1", true);
  ASSERT_TRUE(enabled) << enabled.error().text();
  EXPECT_TRUE(enabled->active);
  // This address is nowhere in the input, so finding it in the router's state shows that the
  // modelled tunnel was dialled and given one.
  EXPECT_NE(w.model_->stateText().find("10.77.0.2/24"), std::string::npos);
  auto inv = w.manager_->Tunnels(w.ctx_);
  ASSERT_TRUE(inv) << inv.error().text();
  ASSERT_EQ(inv->tunnels.size(), 1u);
  EXPECT_TRUE(inv->tunnels[0].managed);
  EXPECT_TRUE(inv->tunnels[0].active);
  EXPECT_EQ(inv->tunnels[0].endpoint, "198.51.100.10:1194");

  ASSERT_TRUE(w.manager_->Toggle(w.ctx_, "openvpn", "ovpn1", false));
  ASSERT_TRUE(w.manager_->Delete(w.ctx_, "openvpn", "ovpn1"));
  // After the disable and the delete the tree must equal the one from before the create, so the
  // record, the provider file and the credential file are all gone.
  EXPECT_EQ(lineDiff(before, w.filesText()), "");
}

TEST(DialledUplinks, RefusedInputsWriteNothing) {
  struct Case {
    std::string what;
    // A function rather than a ready input, because one case has to arm a failure on the world
    // that its input will be used in.
    std::function<Input(World&)> input;
    std::string code;
  };
  const Case cases[] = {
      {"a file the configuration names is missing",
       [](World& w) {
         auto in = w.openvpn();
         // The directive names a key file, but nothing is attached under that name.
         in.configText += "tls-auth ta.key 1\n";
         return in;
       },
       "VPN_REQUIRED_INPUT_MISSING"},
      {"no credentials",
       [](World& w) {
         auto in = w.openvpn();
         in.manual = {};
         return in;
       },
       "VPN_REQUIRED_INPUT_MISSING"},
      {"a password with a line break",
       [](World& w) {
         auto in = w.openvpn();
         // Written out, this would make the credential file "me", "one", "two": three lines where
         // openvpn reads the first two, and so the wrong password.
         in.manual.password = "one\ntwo";
         return in;
       },
       "VPN_REQUIRED_INPUT_MISSING"},
      {"a script",
       [](World& w) {
         auto in = w.openvpn();
         in.configText += "script-security 2\n--up /bin/sh\n";
         return in;
       },
       "VPN_CONFIG_UNSAFE"},
      {"openvpn refuses it",
       [](World& w) {
         // The text itself is acceptable, so this case gets past the parser and is stopped only by
         // openvpn's own check.
         w.model_->failOnce("openvpn", {"--config"}, "Options error: Unrecognized option\n");
         return w.openvpn();
       },
       "VPN_CONFIG_PREFLIGHT_FAILED"},
      {"a PPP password never given",
       [](World& w) {
         auto in = w.ppp("ppp1", "pptp");
         in.manual.password.clear();
         return in;
       },
       "VPN_REQUIRED_INPUT_MISSING"},
      {"an L2TP endpoint on the PPTP port",
       [](World& w) {
         auto in = w.ppp("l2tp1", "l2tp");
         in.manual.endpoint = "198.51.100.20:1723";
         return in;
       },
       "VPN_CONFIG_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    // The input is built before the snapshot, since building it may touch the model; the diff then
    // covers Create alone.
    Input in = c.input(w);
    std::string before = w.snapshot();
    auto got = w.manager_->Create(w.ctx_, in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.code) << got.error().text();
    EXPECT_EQ(lineDiff(before, w.snapshot()), "");
  }
}

TEST(DialledUplinks, AStartThatNeverComesUpSaysWhyFromTheJournal) {
  struct Case {
    std::string transport, journal, code;
  };
  // The first journal holds both a TLS error and an AUTH_FAILED line, and the authentication
  // failure has to win as the more precise reason. With an empty journal there is nothing to
  // classify, so the general VPN_TUNNEL_NOT_READY stands.
  const Case cases[] = {
      {"openvpn", "TLS Error: TLS handshake failed\nAUTH: Received control message: AUTH_FAILED",
       "VPN_AUTHENTICATION_FAILED"},
      {"openvpn", "TCP: connect to [AF_INET]198.51.100.10:1194 failed: Connection refused",
       "VPN_ENDPOINT_REFUSED"},
      {"openvpn", "", "VPN_TUNNEL_NOT_READY"},
      {"l2tp", "no shared key found for 192.0.2.2 - 198.51.100.20", "VPN_AUTHENTICATION_FAILED"},
      {"pptp", "LCP: timeout sending Config-Requests", "VPN_ENDPOINT_TIMEOUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport + ": " + c.journal);
    World w;
    Input in = c.transport == "openvpn" ? w.openvpn("up1") : w.ppp("up1", c.transport);
    ASSERT_TRUE(w.manager_->Create(w.ctx_, in));
    // No address is given to the tunnel, and the journal text is what the manager will find when
    // it asks why.
    w.model_->setDialOutcome("up1", std::nullopt, c.journal);
    // Taken after Create, so the failed enable must bring the router back to an uplink that exists
    // but is not running.
    std::string router = w.model_->stateText();
    auto files = w.filesText();
    // The wait ends with the caller's deadline rather than after its own
    // fifteen seconds.
    auto got = w.manager_->Toggle(w.ctx_.withTimeout(std::chrono::milliseconds(600)), c.transport,
                                  "up1", true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(lineDiff(router, w.model_->stateText()), "");
    auto record = w.manager_->uplinkStore().load(c.transport, "up1");
    ASSERT_TRUE(record);
    // The reason is kept on the record for later listings, while enabled stays false: a start that
    // failed must not count as wanted.
    EXPECT_EQ(record->lastError, c.code);
    EXPECT_FALSE(record->enabled);
    // Only the record's note changed.
    EXPECT_EQ(lineDiff(files, w.filesText()).find(".conf"), std::string::npos);
  }
}

TEST(DialledUplinks, AStartThatFailsAtOnceIsClassifiedToo) {
  // A unit that waits for readiness fails its start with the tunnel; the
  // journal still says why, and without a reason the failed command stands.
  const std::pair<const char*, const char*> cases[] = {
      {"AUTH: Received control message: AUTH_FAILED", "VPN_AUTHENTICATION_FAILED"},
      {"", "VPN_LIFECYCLE_FAILED"},
  };
  for (const auto& [journal, code] : cases) {
    World w;
    ASSERT_TRUE(w.manager_->Create(w.ctx_, w.openvpn("up1")));
    // The last argument makes the start command itself fail, where the test above lets it succeed
    // and then waits in vain for an address.
    w.model_->setDialOutcome("up1", std::nullopt, journal, true);
    std::string router = w.model_->stateText();
    auto got = w.manager_->Toggle(w.ctx_, "openvpn", "up1", true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), code);
    EXPECT_EQ(lineDiff(router, w.model_->stateText()), "");
    auto record = w.manager_->uplinkStore().load("openvpn", "up1").value();
    // Only a reason found in the journal is noted on the record. For the empty journal the caller
    // gets VPN_LIFECYCLE_FAILED, but lastError remains empty.
    EXPECT_EQ(record.lastError, std::string(code) == "VPN_LIFECYCLE_FAILED" ? "" : code);
  }
}

TEST(DialledUplinks, PPPUplinksComeUpFromTheirProviderFiles) {
  for (const std::string transport : {"pptp", "l2tp"}) {
    SCOPED_TRACE(transport);
    World w;
    auto created = w.manager_->Create(w.ctx_, w.ppp("ppp1", transport));
    ASSERT_TRUE(created) << created.error().text();
    auto provider = base::readFile(testing::pppProviderDir(w.paths_, transport) + "/ppp1.conf");
    ASSERT_TRUE(provider);
    auto record = w.manager_->uplinkStore().load(transport, "ppp1");
    ASSERT_TRUE(record);
    // Unlike OpenVPN, a PPP uplink's provider file is the record's config unchanged.
    EXPECT_EQ(*provider, record->config);
    // The password travels inside the provider file itself, so this text must hold the real value
    // and not a masked one.
    EXPECT_NE(provider->find("\"password\": \"secret\""), std::string::npos) << *provider;
    auto on = w.manager_->Toggle(w.ctx_, transport, "ppp1", true);
    ASSERT_TRUE(on) << on.error().text();
    EXPECT_TRUE(on->active);
    auto inv = w.manager_->Tunnels(w.ctx_);
    ASSERT_TRUE(inv) << inv.error().text();
    ASSERT_EQ(inv->tunnels.size(), 1u);
    EXPECT_TRUE(inv->tunnels[0].active);
    EXPECT_EQ(inv->tunnels[0].endpoint, w.ppp("ppp1", transport).manual.endpoint);
  }
}

TEST(DialledUplinks, OneL2TPInstanceFromEitherSide) {
  // Another L2TP uplink enabled.
  {
    World w;
    ASSERT_TRUE(w.manager_->Create(w.ctx_, w.ppp("l2a", "l2tp")));
    ASSERT_TRUE(w.manager_->Toggle(w.ctx_, "l2tp", "l2a", true));
    // Creating a second L2TP uplink is allowed while the first one runs; the conflict arises only
    // when it is enabled.
    ASSERT_TRUE(w.manager_->Create(w.ctx_, w.ppp("l2b", "l2tp")));
    std::string before = w.snapshot();
    auto got = w.manager_->Toggle(w.ctx_, "l2tp", "l2b", true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "VPN_L2TP_INSTANCE_CONFLICT");
    EXPECT_EQ(lineDiff(before, w.snapshot()), "");
    // Its own record does not conflict with itself, and a PPTP one never does.
    ASSERT_TRUE(w.manager_->Toggle(w.ctx_, "l2tp", "l2a", true));
    Input pptpInput = w.ppp("pp", "pptp");
    // ppp() gives each input the same host, which l2a is already using, so the PPTP uplink gets
    // another one.
    pptpInput.manual.endpoint = "198.51.100.21:1723";
    ASSERT_TRUE(w.manager_->Create(w.ctx_, pptpInput));
    auto pptp = w.manager_->Toggle(w.ctx_, "pptp", "pp", true);
    EXPECT_TRUE(pptp) << pptp.error().text();
  }
  // An L2TP server enabled, and its unit running without a record saying so.
  for (bool recordEnabled : {true, false}) {
    SCOPED_TRACE(recordEnabled ? "server enabled" : "server unit running");
    World w;
    ServerRecord server;
    server.input.name = "l2s";
    server.input.transport = "l2tp";
    server.input.listenAddress = "0.0.0.0";
    server.input.listenPort = 1701;
    server.input.serverAddress = "10.60.0.1/24";
    server.input.clientNetwork = "10.60.0.0/24";
    server.enabled = recordEnabled;
    server.createdAt = server.updatedAt = "2026-06-01T00:00:00Z";
    // The record is written straight into the store, so no command has run and the router knows
    // nothing of the server. In the first round the enabled flag alone must be enough to cause the
    // conflict.
    ASSERT_TRUE(statefile::Write(w.manager_->serverStore().recordPath("l2tp", "l2s"), server));
    if (!recordEnabled) {
      ASSERT_TRUE(w.model_->run("systemctl start velmor-l2tp-server@l2s.service"));
      // The ports an L2TP over IPsec server listens on: 500 and 4500 for IKE and its NAT
      // traversal, 1701 for L2TP.
      for (int port : {500, 4500, 1701}) w.model_->addListener("udp", "0.0.0.0", port);
    }
    ASSERT_TRUE(w.manager_->Create(w.ctx_, w.ppp("l2c", "l2tp")));
    std::string before = w.snapshot();
    auto got = w.manager_->Toggle(w.ctx_, "l2tp", "l2c", true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "VPN_L2TP_INSTANCE_CONFLICT");
    EXPECT_EQ(lineDiff(before, w.snapshot()), "");
    // From the server's side, the uplink now stands in its way.
    if (recordEnabled) continue;
    // The record already says disabled, so stopping the unit is all it takes for l2c to be allowed
    // up.
    ASSERT_TRUE(w.model_->run("systemctl stop velmor-l2tp-server@l2s.service"));
    ASSERT_TRUE(w.manager_->Toggle(w.ctx_, "l2tp", "l2c", true));
    auto server2 = w.manager_->ToggleServer(w.ctx_, "l2tp", "l2s", true, false);
    ASSERT_FALSE(server2);
    EXPECT_EQ(server2.error().code(), "VPN_L2TP_INSTANCE_CONFLICT");
  }
}

// Runs the operation once cleanly to learn its commands, then again on a
// fresh router with each command failing in turn: a failure must leave
// files and router exactly as before, a failure shrugged off must reach
// the clean run's end.
void failEachCommand(const std::function<void(World&)>& arrange,
                     const std::function<Result<MutationResult>(World&)>& op) {
  World clean;
  arrange(clean);
  // The commands that arrange ran are subtracted: with 5 calls before and 12 after the operation,
  // 7 are left to fail in turn.
  std::size_t before = clean.model_->calls().size();
  auto ok = op(clean);
  ASSERT_TRUE(ok) << ok.error().text();
  std::size_t commands = clean.model_->calls().size() - before;
  std::string cleanEnd = clean.snapshot();
  // With no commands the loop below would not run at all and the test would pass without checking
  // anything.
  ASSERT_GT(commands, 0u);
  for (std::size_t i = 1; i <= commands; ++i) {
    World w;
    arrange(w);
    std::string initial = w.snapshot();
    std::size_t mark = w.model_->calls().size();
    // Counting starts here and not at the world's first call. With mark at 5 and i at 3, the
    // command that fails is calls()[7].
    w.model_->failNthCall(static_cast<int>(i));
    auto got = op(w);
    // The trace can be set only after the operation has run, because the text of the failed
    // command is not known before then.
    SCOPED_TRACE("command " + std::to_string(i) + " failed: " + w.model_->calls().at(mark + i - 1));
    // A failed result must match the state before the operation, a successful one the state of the
    // clean run. Anything in between is a half-done change and shows up in the diff.
    EXPECT_EQ(lineDiff(got ? cleanEnd : initial, w.snapshot()), "") << (got ? "" : got.error().text());
  }
}

TEST(DialledUplinks, EveryFailedCommandLeavesEverythingAsBefore) {
  auto nothing = [](World&) {};
  // ASSERT_TRUE returns from the function it stands in without a value, so the arranging steps are
  // void lambdas.
  auto created = [](World& w) { ASSERT_TRUE(w.manager_->Create(w.ctx_, w.openvpn())); };
  // Disabling needs a running uplink to take down, while enabling and deleting start from one that
  // was only created.
  auto running = [](World& w) {
    ASSERT_TRUE(w.manager_->Create(w.ctx_, w.openvpn()));
    ASSERT_TRUE(w.manager_->Toggle(w.ctx_, "openvpn", "ovpn1", true));
  };
  {
    SCOPED_TRACE("create");
    failEachCommand(nothing, [](World& w) { return w.manager_->Create(w.ctx_, w.openvpn()); });
  }
  {
    SCOPED_TRACE("enable");
    failEachCommand(created, [](World& w) { return w.manager_->Toggle(w.ctx_, "openvpn", "ovpn1", true); });
  }
  {
    SCOPED_TRACE("disable");
    failEachCommand(running, [](World& w) { return w.manager_->Toggle(w.ctx_, "openvpn", "ovpn1", false); });
  }
  {
    SCOPED_TRACE("delete");
    failEachCommand(created, [](World& w) { return w.manager_->Delete(w.ctx_, "openvpn", "ovpn1"); });
  }
  {
    SCOPED_TRACE("enable L2TP");
    failEachCommand([](World& w) { ASSERT_TRUE(w.manager_->Create(w.ctx_, w.ppp("l2", "l2tp"))); },
                    [](World& w) { return w.manager_->Toggle(w.ctx_, "l2tp", "l2", true); });
  }
}

TEST(DialledUplinks, TheCredentialFileFollowsTheRecord) {
  // An update that brings credentials and fails takes their file away
  // with it.
  {
    World w;
    Input plain = w.openvpn();
    // Without auth-user-pass no credentials are required, so this uplink starts out with no
    // credential file and the later check for its absence means something.
    plain.configText = base::replaceAll(kOpenVPN, "auth-user-pass\n", "");
    plain.manual = {};
    ASSERT_TRUE(w.manager_->Create(w.ctx_, plain));
    ASSERT_TRUE(w.manager_->Toggle(w.ctx_, "openvpn", "ovpn1", true));
    std::string before = w.snapshot();
    // The uplink is running, so the update has to restart its unit, and that is the step made to
    // fail.
    w.model_->setUnitFailure("openvpn-client@ovpn1.service", "restart");
    Input withCredentials = w.openvpn();
    // The current name and transport mark the input as an edit of that existing record.
    withCredentials.currentName = "ovpn1";
    withCredentials.currentTransport = "openvpn";
    auto got = w.manager_->Update(w.ctx_, "openvpn", "ovpn1", withCredentials);
    ASSERT_FALSE(got);
    EXPECT_FALSE(std::filesystem::exists(w.authFile("ovpn1")));
    // The armed failure is lifted before the comparison, so both snapshots show a model with
    // nothing set to fail.
    w.model_->setUnitFailure("openvpn-client@ovpn1.service", "restart", false);
    EXPECT_EQ(lineDiff(before, w.snapshot()), "");
  }
  // A credential file that is there but not ours to trust stops a delete.
  {
    World w;
    ASSERT_TRUE(w.manager_->Create(w.ctx_, w.openvpn()));
    ::chmod(w.authFile("ovpn1").c_str(), 0666);
    // Taken after the mode was changed, so the diff shows only what the refused delete did.
    std::string before = w.snapshot();
    auto got = w.manager_->Delete(w.ctx_, "openvpn", "ovpn1");
    ASSERT_FALSE(got);
    EXPECT_EQ(lineDiff(before, w.snapshot()), "");
  }
}

TEST(DialledUplinks, ForeignFilesTheDecoderRefusesAreListedWithWhy) {
  World w;
  w.writeProvider("openvpn", "mine",
                  "client\ndev tun\nremote 198.51.100.30\nscript-security 2\nup "
                  "/etc/openvpn/update-resolv-conf\n",
                  0600);
  w.writeProvider("openvpn", "other", "client\ndev tun\nremote 198.51.100.31 443\nca ca.crt\n",
                  0600);
  // Only this unit is started, so the active flag below comes from the live state and not from the
  // file being there.
  ASSERT_TRUE(w.model_->run("systemctl start openvpn-client@other.service"));
  auto inv = w.manager_->Tunnels(w.ctx_);
  ASSERT_TRUE(inv) << inv.error().text();
  ASSERT_EQ(inv->tunnels.size(), 2u);
  // The inventory is sorted by transport and then by name, which puts "mine" before "other".
  const Tunnel& mine = inv->tunnels[0];
  EXPECT_EQ(mine.name, "mine");
  EXPECT_FALSE(mine.canEnable);
  // The decoder's refusal is passed on as the blocker, so the reader sees the same code that
  // Create would give for this text.
  EXPECT_EQ(mine.enableBlocker, "VPN_CONFIG_UNSAFE");
  EXPECT_FALSE(mine.managed);
  const Tunnel& other = inv->tunnels[1];
  // Its ca.crt is not attached, yet a foreign file counts as startable once it parses; missing
  // inputs do not block it here.
  EXPECT_TRUE(other.canEnable);
  EXPECT_TRUE(other.active);
  EXPECT_EQ(other.endpoint, "198.51.100.31:443");
}

}  // namespace
}  // namespace velmor::vpn
