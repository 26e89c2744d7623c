// Uplink input decoding: a configuration text, a vpn:// link or a manual
// form becomes one normalised configuration text plus a Preview without
// secrets. Pure: touches no file and runs no program.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/vpn/record.hpp"

namespace velmor::vpn {

// Form fields that travel inside Input. recordInput fills only the username and the password, from
// the credentials of the record.
struct Manual {
  std::string endpoint;
  std::string username;
  std::string password;
  std::string presharedKey;
  std::vector<std::string> routes;
  std::vector<std::string> dns;

  // Pairs each JSON name with a member. A member added to the struct without an entry here is not
  // part of this list, and changing a name changes the JSON format.
  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::OmitEmpty;
    return std::tuple{field("endpoint", &Manual::endpoint), field("username", &Manual::username),
                      field("password", &Manual::password),
                      field("preshared_key", &Manual::presharedKey, OmitEmpty),
                      field("routes", &Manual::routes, OmitEmpty), field("dns", &Manual::dns, OmitEmpty)};
  }
};

// A request as received, before any clean-up. ParseInput trims the name and also trims and
// lower-cases transport and method, so " WireGuard " is accepted as "wireguard".
struct Input {
  std::string currentName;
  std::string currentTransport;
  std::string name;
  std::string transport;
  // ParseInput has no rule for "manual" or "current" and answers both with
  // "VPN_METHOD_NOT_ALLOWED".
  std::string method;  // "text", "vpn_url", "manual"; "current" for edits
  // Read when the method is "vpn_url", and the decoded link then takes the place of configText.
  std::string vpnURI;
  std::string configText;
  Manual manual;
  std::map<std::string, std::string> attachments;
  bool routeAllTraffic = false;

  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::OmitEmpty;
    return std::tuple{field("current_name", &Input::currentName, OmitEmpty),
                      field("current_transport", &Input::currentTransport, OmitEmpty),
                      field("name", &Input::name),
                      field("transport", &Input::transport),
                      field("method", &Input::method),
                      field("vpn_uri", &Input::vpnURI, OmitEmpty),
                      field("config_text", &Input::configText, OmitEmpty),
                      field("manual", &Input::manual),
                      field("attachments", &Input::attachments, OmitEmpty),
                      field("route_all_traffic", &Input::routeAllTraffic)};
  }
};

// What may be shown of a parsed input. ParseInput copies the masked text here and never the plain
// one, so a new field must not be filled from the unmasked configuration.
struct Preview {
  std::string name;
  std::string transport;
  std::string method;
  std::string maskedConfig;
  std::vector<std::string> addresses;
  std::string endpoint;
  std::vector<std::string> allowedIPs;
  std::vector<std::string> dns;
  // Starts as false, and ParseInput sets it after the configuration has been accepted, so a
  // default Preview does not claim to be ready.
  bool canEnable = false;
  std::string enableBlocker;
  bool routeAllTraffic = false;
  std::vector<std::string> requiredInputs;
  bool authenticationRequired = false;
  bool credentialsConfigured = false;

  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::OmitEmpty;
    return std::tuple{field("name", &Preview::name),
                      field("transport", &Preview::transport),
                      field("method", &Preview::method),
                      field("masked_config", &Preview::maskedConfig),
                      field("addresses", &Preview::addresses),
                      field("endpoint", &Preview::endpoint, OmitEmpty),
                      field("allowed_ips", &Preview::allowedIPs),
                      field("dns", &Preview::dns, OmitEmpty),
                      field("can_enable", &Preview::canEnable),
                      field("enable_blocker", &Preview::enableBlocker, OmitEmpty),
                      field("route_all_traffic", &Preview::routeAllTraffic),
                      field("required_inputs", &Preview::requiredInputs, OmitEmpty),
                      field("authentication_required", &Preview::authenticationRequired),
                      field("credentials_configured", &Preview::credentialsConfigured)};
  }
};

// Keeps the plain configuration beside the preview and not inside it. This struct has no
// jsonFields of its own, unlike Preview, so the secrets stay out of the preview's JSON.
struct ParsedInput {
  Preview preview;
  std::string config;  // normalised, secrets in clear
};

// Decodes an uplink input. Errors: "VPN_INVALID_NAME",
// "VPN_METHOD_NOT_ALLOWED", "VPN_URI_INVALID", "VPN_CONFIG_INVALID".
[[nodiscard]] base::Result<ParsedInput> ParseInput(const Input& input);

// The input that decodes a stored record again: method "text" with the
// record's name, transport, configuration and credentials.
Input recordInput(const Record& record);

}  // namespace velmor::vpn
