// Decoding of vpn:// share links (the format the client export writes) and
// of the AmneziaVPN-style JSON documents they may carry.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace velmor::vpn {

inline constexpr std::size_t kMaxLinkChars = 524288;
inline constexpr std::size_t kMaxPayload = 262144;
// How deep arrays and objects of a link's JSON documents may nest (the
// root object is level 1); deeper documents are refused as unusable.
inline constexpr unsigned kMaxJSONDepth = 64;

// The configuration text a link carries, or "VPN_URI_INVALID".
[[nodiscard]] base::Result<std::string> decodeVPNURI(std::string_view link);

// A zlib stream's content when it ends properly within kMaxPayload bytes.
std::optional<std::string> inflate(std::string_view bytes);

// The configuration in a decoded payload: a JSON document or a text that
// begins with "[Interface]"; empty when there is none, or when the JSON
// document nests deeper than kMaxJSONDepth, holds a number beyond the
// range of a double, or names a default container with a control
// character in it.
std::string configFromPayload(std::string_view bytes);
std::string configFromAmneziaJSON(const boost::json::object& root);
std::string configFromAmneziaFields(const boost::json::object& root, const boost::json::object& fields);
std::string normalizeAWGConfig(std::string_view text, std::string_view dns1, std::string_view dns2);
// The first of `values` that is a non-empty string (trimmed) or a number
// (plain decimal, no exponent); empty when none is.
std::string firstJSONText(std::initializer_list<const boost::json::value*> values);

}  // namespace velmor::vpn
