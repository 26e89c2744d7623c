// PPTP and L2TP/IPsec client configurations: the stored form (a JSON
// object with sorted keys), the key = value form people paste, credentials
// merged from the manual form, and the masking of the two secrets. Pure:
// touches no file and runs no program.
//
// Keys of the stored form: "dns" and "routes" (lists), "endpoint",
// "username", "password", and for "l2tp" "preshared_key". A PPP client
// profile issued by a gateway ("protocol", "assigned_address", "ipsec_psk",
// "ipsec_ikev1") is read as well.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/vpn/config.hpp"
#include "internal/vpn/input.hpp"

namespace velmor::vpn {

// Stands for a user name, password or preshared key not supplied yet. It
// is a valid value to parsePPP, so a preview can still be shown; creating
// an uplink from it is refused elsewhere.
inline constexpr std::string_view kPendingInput = "__VELMOR_PENDING__";

// Checks a configuration of transport "pptp" or "l2tp" (any other is
// "VPN_METHOD_NOT_ALLOWED") and renders it in the stored form: two-space
// indentation, sorted keys, lists always written as lists, a final line
// feed. masked has "password" and "preshared_key" replaced by kSecretMask.
// allowedIPs are the routes, dns the DNS servers; addresses stay empty and
// authRequired false. Every defect of the text is "VPN_CONFIG_INVALID".
[[nodiscard]] base::Result<ParsedConfig> parsePPP(std::string_view text,
                                                  std::string_view transport);

struct ResolvedPPP {
  std::string text;  // compact JSON, keys sorted
  // "username", "password" and (for "l2tp") "preshared_key", in this
  // order, for each one that neither the text nor the manual form gives.
  std::vector<std::string> requiredInputs;
};

// Merges the manual user name (trimmed), password and preshared key (as
// given) into the text, each replacing the text's value when non-empty;
// a credential still missing is set to kPendingInput and listed. The manual
// endpoint, routes and DNS are not merged (manualConfig already holds
// them). Errors: "VPN_CONFIG_INVALID" for a text that does not decode,
// "VPN_METHOD_NOT_ALLOWED" for another transport.
[[nodiscard]] base::Result<ResolvedPPP> resolvePPPInputs(std::string_view text,
                                                         std::string_view transport,
                                                         const Manual& manual);

// The configuration the manual form describes, as compact JSON with sorted
// keys; nothing is checked here (parsePPP does). "VPN_METHOD_NOT_ALLOWED"
// for a transport other than "pptp" and "l2tp".
[[nodiscard]] base::Result<std::string> manualConfig(std::string_view transport,
                                                     const Manual& manual);

// The edited JSON object with a "password" (and for "l2tp" a
// "preshared_key") of exactly kSecretMask replaced by the stored value,
// written in the stored form. "VPN_CONFIG_INVALID" when either text is not
// a JSON object or a mask has no non-blank stored string behind it.
[[nodiscard]] base::Result<std::string> restorePPPMaskedSecrets(std::string_view edited,
                                                                std::string_view stored,
                                                                std::string_view transport);

}  // namespace velmor::vpn
