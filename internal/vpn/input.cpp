/*
 * Turns what a user supplied for an uplink into a stored configuration and a preview of it. The
 * name and the method are checked first, then the text is taken as given, decoded from a link or
 * built from single fields, and the parser for the transport reads it. Inputs still missing are
 * not an error: they are collected and reported in the preview as the reason the uplink cannot be
 * enabled.
 */
#include "internal/vpn/input.hpp"

#include <algorithm>

#include "internal/base/text.hpp"
#include "internal/vpn/config.hpp"
#include "internal/vpn/openvpn_config.hpp"
#include "internal/vpn/ppp_config.hpp"
#include "internal/vpn/source.hpp"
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

// The generation matters to the WireGuard family only.
const std::vector<TransportRule>& rules() {
  static const std::vector<TransportRule> table{
      {"amneziawg", 2, {"vpn_url", "text"}},   {"amneziawgv3", 3, {"vpn_url", "text"}},
      {"wireguard", 0, {"text"}},              {"openvpn", 0, {"text"}},
      {"pptp", 0, {"manual", "text"}},         {"l2tp", 0, {"manual", "text"}},
  };
  return table;
}

// Null means either an unknown transport or a method it does not allow; the caller answers both
// alike. The comparison is exact, so both words must be trimmed and in lower case.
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
  } else if (method == "manual") {
    VELMOR_ASSIGN_OR_RETURN(raw, manualConfig(transport, input.manual));
  }
  std::vector<std::string> required;
  ParsedConfig parsed;
  if (transport == "openvpn") {
    VELMOR_ASSIGN_OR_RETURN(ResolvedOpenVPN resolved, resolveOpenVPNFiles(raw, input.attachments));
    required = std::move(resolved.requiredInputs);
    VELMOR_ASSIGN_OR_RETURN(parsed, parseOpenVPN(resolved.text));
  } else if (pppTransport(transport)) {
    VELMOR_ASSIGN_OR_RETURN(ResolvedPPP resolved, resolvePPPInputs(raw, transport, input.manual));
    required = std::move(resolved.requiredInputs);
    VELMOR_ASSIGN_OR_RETURN(parsed, parsePPP(resolved.text, transport));
  } else {
    VELMOR_ASSIGN_OR_RETURN(parsed, parseWG(raw, rule->generation));
  }
  if (parsed.authRequired) {
    // A username of blanks counts as missing, but a password is not trimmed, since spaces may be
    // part of it.
    if (base::trimSpace(input.manual.username).empty()) required.emplace_back("username");
    if (input.manual.password.empty()) required.emplace_back("password");
  }
  auto missing = [&](const char* what) { return std::find(required.begin(), required.end(), what) != required.end(); };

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
  p.authenticationRequired = parsed.authRequired || pppTransport(transport);
  // Only the username and the password count here. A missing certificate file blocks enabling but
  // leaves this true.
  p.credentialsConfigured = !p.authenticationRequired || !(missing("username") || missing("password"));
  // Whether this machine runs the other transports is the manager's to say
  // (its preview lifts the blocker where it does).
  if (wireGuardFamily(transport)) {
    p.canEnable = required.empty();
  } else {
    p.enableBlocker = "VPN_ADAPTER_UNAVAILABLE";
  }
  // This must come after the choice above, because a missing input outranks a missing adapter as
  // the reason.
  if (!required.empty()) p.enableBlocker = "VPN_REQUIRED_INPUT_MISSING";
  p.requiredInputs = std::move(required);
  out.config = std::move(parsed.config);
  return out;
}

// The method is "text" whatever the record was made from, since its config is already in final
// form. The routeAllTraffic choice is not carried over; a caller that needs it sets it.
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
