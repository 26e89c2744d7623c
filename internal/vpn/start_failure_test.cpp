#include "internal/vpn/start_failure.hpp"

#include <gtest/gtest.h>

#include "internal/testing/fake_runner.hpp"

namespace velmor::vpn {
namespace {

TEST(StartFailure, OpenVPNJournalTableInItsOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"AUTH: Received control message: AUTH_FAILED\nConnection refused (code=111)",
       "VPN_AUTHENTICATION_FAILED"},
      {"RESOLVE: Cannot resolve host address: vpn.example: Temporary failure in name resolution",
       "VPN_ENDPOINT_RESOLVE_FAILED"},
      {"write UDP: No route to host (code=113)\nTLS Error: TLS handshake failed",
       "VPN_ENDPOINT_UNREACHABLE"},
      {"TCP: connect to [AF_INET]198.51.100.10:1194 failed: Connection refused",
       "VPN_ENDPOINT_REFUSED"},
      {"VERIFY ERROR: depth=0, error=certificate has expired\nTLS Error: TLS handshake failed",
       "VPN_CERTIFICATE_FAILED"},
      {"TLS Error: TLS key negotiation failed to occur within 60 seconds", "VPN_ENDPOINT_TIMEOUT"},
      {"TLS Error: TLS object -> incoming plaintext read error", "VPN_TLS_FAILED"},
      {"UDP link remote: [AF_INET]198.51.100.10:1194", "VPN_ENDPOINT_TIMEOUT"},
      {"Initialization Sequence Completed", "VPN_TUNNEL_NOT_READY"},
      {"", "VPN_TUNNEL_NOT_READY"},
  };
  for (const auto& [journal, code] : cases)
    EXPECT_EQ(openVPNJournalFailure(journal), code) << journal;
}

TEST(StartFailure, PPPJournalTableInItsOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"MS-CHAP authentication failed: E=691\nConnection refused", "VPN_AUTHENTICATION_FAILED"},
      {"peer refused to authenticate: No authorization", "VPN_AUTHENTICATION_FAILED"},
      {"vpn.example: Name or service not known", "VPN_ENDPOINT_RESOLVE_FAILED"},
      {"connect: Network is unreachable\ntimed out", "VPN_ENDPOINT_UNREACHABLE"},
      {"connect: Connection refused", "VPN_ENDPOINT_REFUSED"},
      {"no shared key found for 203.0.113.2 - 198.51.100.10", "VPN_AUTHENTICATION_FAILED"},
      {"received AUTHENTICATION_FAILED error notify\nauthentication of '198.51.100.10' failed",
       "VPN_AUTHENTICATION_FAILED"},
      {"authentication of peer ok\nLCP: timeout sending Config-Requests", "VPN_ENDPOINT_TIMEOUT"},
      {"control connection: no response", "VPN_ENDPOINT_TIMEOUT"},
      {"Connect: ppp0 <--> /dev/pts/1", "VPN_TUNNEL_NOT_READY"},
  };
  for (const auto& [journal, code] : cases) EXPECT_EQ(pppJournalFailure(journal), code) << journal;
}

TEST(StartFailure, AsksTheUnitsJournalSinceTheAttempt) {
  struct Case {
    const char* transport;
    base::CommandOutput answer;
    const char* unit;
    const char* code;
  };
  const Case cases[] = {
      {"openvpn",
       {"AUTH_FAILED", std::nullopt},
       "openvpn-client@up1.service",
       "VPN_AUTHENTICATION_FAILED"},
      // journalctl failing without a word says nothing of the tunnel.
      {"openvpn",
       {"", base::Error("exit status 1")},
       "openvpn-client@up1.service",
       "VPN_TUNNEL_NOT_READY"},
      {"openvpn",
       {"Connection refused", base::Error("exit status 1")},
       "openvpn-client@up1.service",
       "VPN_ENDPOINT_REFUSED"},
      {"l2tp",
       {"no shared key found", base::Error("exit status 1")},
       "velmor-l2tp-client@up1.service",
       "VPN_AUTHENTICATION_FAILED"},
      {"pptp", {"", std::nullopt}, "velmor-pptp-client@up1.service", "VPN_TUNNEL_NOT_READY"},
  };
  for (const auto& c : cases) {
    testing::FakeRunner runner([&](const testing::FakeRunner::Call&) { return c.answer; });
    auto since =
        base::SystemTime(std::chrono::seconds(1798000000)) + std::chrono::milliseconds(900);
    EXPECT_EQ(startFailure(runner, c.transport, c.unit, since), c.code) << c.transport;
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].line(), std::string("journalctl -u ") + c.unit +
                                            " --since @1798000000 -n 200 --no-pager -o cat");
  }
}

}  // namespace
}  // namespace velmor::vpn
