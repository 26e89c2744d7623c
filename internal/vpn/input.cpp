#include "internal/vpn/input.hpp"

#include <algorithm>

#include "internal/base/text.hpp"
#include "internal/vpn/config.hpp"
#include "internal/vpn/state_tree.hpp"
#include "internal/vpn/vpn_uri.hpp"

namespace velmor::vpn {

using base::fail;

namespace {

struct TransportRule {
  const char* transport;
  int generation;
  std::vector<const char*> methods;
};

// The WireGuard family. The OpenVPN, PPTP and L2TP transports join this
// table when their decoders exist; until then they are not allowed.
const std::vector<TransportRule>& rules() {
  static const std::vector<TransportRule> table{
      {"amneziawg", 2, {"vpn_url", "text"}},
      {"amneziawgv3", 3, {"vpn_url", "text"}},
      {"wireguard", 0, {"text"}},
  };
  return table;
}

const TransportRule* ruleFor(const std::string& transport, const std::string& method) {
  for (const auto& r : rules()) {
    if (r.transport == transport &&
        std::find(r.methods.begin(), r.methods.end(), method) != r.methods.end()) {
      return &r;
    }
  }
  return nullptr;
}

}  // namespace

base::Result<ParsedInput> ParseInput(const Input& input) {
  std::string name(base::trimSpace(input.name));
  std::string transport = base::toLower(base::trimSpace(input.transport));
  std::string method = base::toLower(base::trimSpace(input.method));
  if (!validName(name)) return fail("VPN_INVALID_NAME");
  const TransportRule* rule = ruleFor(transport, method);
  if (!rule) return fail("VPN_METHOD_NOT_ALLOWED");

  std::string raw = input.configText;
  if (method == "vpn_url") {
    VELMOR_ASSIGN_OR_RETURN(raw, decodeVPNURI(input.vpnURI));
  }
  VELMOR_ASSIGN_OR_RETURN(ParsedConfig parsed, parseWG(raw, rule->generation));

  ParsedInput out;
  Preview& p = out.preview;
  p.name = name;
  p.transport = transport;
  p.method = method;
  p.maskedConfig = parsed.masked;
  p.addresses = parsed.addresses;
  p.endpoint = parsed.endpoint;
  p.allowedIPs = parsed.allowedIPs;
  p.dns = parsed.dns;
  p.routeAllTraffic = input.routeAllTraffic;
  // The WireGuard family needs no credentials or attachments, so nothing
  // is ever missing and the uplink can be enabled as it stands.
  p.authenticationRequired = parsed.authRequired;
  p.credentialsConfigured = true;
  p.canEnable = true;
  out.config = std::move(parsed.config);
  return out;
}

Input recordInput(const Record& r) {
  Input in;
  in.name = r.name;
  in.transport = r.transport;
  in.method = "text";
  in.configText = r.config;
  in.manual.username = r.authUsername;
  in.manual.password = r.authPassword;
  return in;
}

}  // namespace velmor::vpn
