#include "internal/vpn/start_failure.hpp"

#include <chrono>
#include <vector>

#include "internal/base/text.hpp"

namespace velmor::vpn {

namespace {

struct Rule {
  std::vector<std::string_view> any;  // one of them suffices
  std::vector<std::string_view> all;  // or every one of these
  const char* code;
};

std::string classify(std::string_view journal, const std::vector<Rule>& rules) {
  const std::string text = base::toLower(journal);
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
  for (const auto& r : rules) {
    bool all = !r.all.empty();
    for (auto n : r.all) all = all && has(n);
    if (all) return r.code;
    for (auto n : r.any) {
      if (has(n)) return r.code;
    }
  }
  return "VPN_TUNNEL_NOT_READY";
}

// Order matters: a refused credential is often followed by the server
// closing the connection, which must not hide it.
const std::vector<Rule>& openVPNRules() {
  static const std::vector<Rule> rules{
      {{"auth_failed", "auth-failure", "authentication failed"}, {}, "VPN_AUTHENTICATION_FAILED"},
      {{"resolve: cannot resolve host address", "temporary failure in name resolution"},
       {},
       "VPN_ENDPOINT_RESOLVE_FAILED"},
      {{"ehostunreach", "no route to host", "enetunreach", "network is unreachable"},
       {},
       "VPN_ENDPOINT_UNREACHABLE"},
      {{"connection refused"}, {}, "VPN_ENDPOINT_REFUSED"},
      {{"verify error", "certificate verify failed", "certificate has expired",
        "cannot load certificate", "cannot load private key"},
       {},
       "VPN_CERTIFICATE_FAILED"},
      {{"tls key negotiation failed to occur", "connection timeout", "inactivity timeout"},
       {},
       "VPN_ENDPOINT_TIMEOUT"},
      {{"tls error", "tls handshake failed"}, {}, "VPN_TLS_FAILED"},
      {{"link remote:", "link remote "}, {}, "VPN_ENDPOINT_TIMEOUT"},
  };
  return rules;
}

const std::vector<Rule>& pppRules() {
  static const std::vector<Rule> rules{
      {{"authentication failed", "chap authentication failed", "ms-chap authentication failed",
        "no authorization"},
       {},
       "VPN_AUTHENTICATION_FAILED"},
      {{"temporary failure in name resolution", "name or service not known", "unknown host"},
       {},
       "VPN_ENDPOINT_RESOLVE_FAILED"},
      {{"no route to host", "network is unreachable"}, {}, "VPN_ENDPOINT_UNREACHABLE"},
      {{"connection refused"}, {}, "VPN_ENDPOINT_REFUSED"},
      {{"no shared key found"}, {"authentication of", "failed"}, "VPN_AUTHENTICATION_FAILED"},
      {{"timeout", "timed out", "no response"}, {}, "VPN_ENDPOINT_TIMEOUT"},
  };
  return rules;
}

}  // namespace

std::string openVPNJournalFailure(std::string_view journal) {
  return classify(journal, openVPNRules());
}

std::string pppJournalFailure(std::string_view journal) { return classify(journal, pppRules()); }

std::string startFailure(base::CommandRunner& runner, std::string_view transport,
                         const std::string& unit, base::SystemTime since) {
  const bool openvpn = transport == "openvpn";
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since.time_since_epoch()).count();
  // Its own deadline: the caller's may be spent by the wait that failed.
  auto ctx = base::Context::background().withTimeout(std::chrono::seconds(2));
  auto out = runner.Run(ctx, "journalctl",
                        {"-u", unit, "--since", "@" + std::to_string(seconds), "-n", "200",
                         "--no-pager", "-o", "cat"});
  if (openvpn) {
    if (out.error && out.output.empty()) return "VPN_TUNNEL_NOT_READY";
    return openVPNJournalFailure(out.output);
  }
  // pppd's helpers exit with an error after writing why; the text counts.
  return pppJournalFailure(out.output);
}

}  // namespace velmor::vpn
