// A server client's profile in the three forms the console hands out: the
// configuration text, a vpn:// share link that AmneziaVPN-style clients
// import, and a PNG image of a QR code of the text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::awggateway {

inline constexpr std::string_view kQrTooLarge = "client_qr_too_large";

// The reply object of a client download: "config" always; "vpn_uri" when
// the text has a usable Endpoint; then "qr_png" (standard Base64 of the
// image) or "qr_error". Never fails.
std::map<std::string, std::string> clientExport(std::string_view text);

// A comma-separated field: its parts without surrounding white space, empty
// ones dropped.
std::vector<std::string> splitValues(std::string_view text);

// The share link of a configuration whose endpoint is `host`:`port`; the
// document is the gateway's one-container AmneziaWG description.
std::string clientShareLink(std::string_view text, std::string_view host, std::string_view port);

// The QR code of `text` (8-bit mode, level M, smallest version) as a PNG of
// 5-pixel modules with a 4-module quiet zone; empty when it does not fit.
std::string clientQrPng(std::string_view text);

}  // namespace velmor::awggateway
