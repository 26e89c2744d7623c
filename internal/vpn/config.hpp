// The strict parser of WireGuard-family configurations, secret masking, and
// the value checks shared with the server side.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace velmor::vpn {

inline constexpr std::string_view kSecretMask = "********";

// The result of a successful parse (the OpenVPN and PPP parsers return the
// same shape).
struct ParsedConfig {
  std::string config;  // normalised, secrets in clear
  std::string masked;  // the same with every secret replaced by kSecretMask
  std::vector<std::string> addresses;
  std::vector<std::string> allowedIPs;
  std::vector<std::string> dns;
  std::string endpoint;
  bool authRequired = false;
};

// Parses a configuration of generation 0 ("wireguard"), 2 ("amneziawg") or
// 3 ("amneziawgv3"). Every defect is "VPN_CONFIG_INVALID".
[[nodiscard]] base::Result<ParsedConfig> parseWG(std::string_view text, int generation);

// Puts the stored secrets back where the edited text has masks, by the
// rules of the transport's format.
[[nodiscard]] base::Result<std::string> restoreMaskedSecrets(std::string_view transport,
                                                             std::string_view edited,
                                                             std::string_view stored);
[[nodiscard]] base::Result<std::string> restoreWGMaskedSecrets(std::string_view edited,
                                                               std::string_view stored);

struct PublicConfig {
  std::vector<std::string> addresses;
  std::string endpoint;
  std::vector<std::string> allowedIPs;
};
// The public facts of a configuration file the manager does not own; the
// file must pass trustedConfig. Nothing is validated.
[[nodiscard]] base::Result<PublicConfig> publicConfig(const std::string& path);

// What every configuration text must be before its format is looked at:
// 1 to 262144 bytes of UTF-8 without a NUL.
bool acceptableConfigText(std::string_view text);

// "N" or "N-M" with M >= N, each 0 (when allowed) or 1 to 65535.
bool validUint16Range(std::string_view text, bool zeroAllowed);
// Comma-separated networks in prefix notation, trimmed; "VPN_CONFIG_INVALID"
// for a bare address, an empty piece or an empty text.
[[nodiscard]] base::Result<std::vector<std::string>> cidrs(std::string_view text);
// host:port with a non-empty host (IPv6 in brackets) and a port 1..65535.
bool validEndpoint(std::string_view text);

}  // namespace velmor::vpn
