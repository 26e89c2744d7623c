/*
 * Decodes a share link into tunnel configuration text. The link loses its scheme and white space,
 * is base64-decoded, and is then tried as a length-prefixed zlib stream, a bare zlib stream and
 * plain bytes, in that order. Whatever results must be an [Interface] text or a JSON object; JSON
 * yields either a ready configuration or fields from which one is built. The helpers signal "not
 * usable" by an empty string or nullopt, which lets decodeVPNURI go on to the next form.
 */
#include "internal/vpn/vpn_uri.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <charconv>

#include "internal/base/base64.hpp"
#include "internal/base/text.hpp"

namespace velmor::vpn {

namespace json = boost::json;
using base::fail;
using base::trimSpace;

namespace {

// Only `s` is lower-cased, so `prefix` has to be given in lower case.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::toLower(s.substr(0, prefix.size())) == prefix;
}

// Tries the URL alphabet on the text without its '=' signs first, then decode's default form on
// the text with them, so callers need not know which variant a link uses.
std::optional<std::string> decodeBase64(std::string padded) {
  std::string_view raw = padded;
  while (!raw.empty() && raw.back() == '=') raw.remove_suffix(1);
  if (auto url = base::base64::decode(raw, base::base64::Alphabet::Url, base::base64::Padding::Without)) {
    return url;
  }
  return base::base64::decode(padded);
}

// Fixed notation keeps exponents out of the configuration: 1e3 is held as a double and becomes
// "1000". The buffer has room for the longest finite double, about 309 digits before the point.
std::string number(const json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  std::array<char, 512> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v.get_double(), std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf.data(), end) : "";
}

// Whether every number in `v` is finite: 1e400 reads as infinity, which has
// no decimal form to write into a configuration.
bool allFinite(const json::value& v) {
  if (v.is_double()) return std::isfinite(v.get_double());
  if (v.is_array()) return std::ranges::all_of(v.get_array(), allFinite);
  if (v.is_object()) {
    return std::ranges::all_of(v.get_object(), [](const auto& kv) { return allFinite(kv.value()); });
  }
  return true;
}

// The JSON object in `text`, or nullopt.
std::optional<json::object> parseObject(std::string_view text) {
  json::parse_options options;
  // Bounds the nesting, and with it the recursion of allFinite over the parsed value.
  options.max_depth = kMaxJSONDepth;
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, options);
  if (ec || !v.is_object() || !allFinite(v)) return std::nullopt;
  return std::move(v.get_object());
}

// Returns null for an absent key. The pointer leads into `o`, so it is valid only while that
// object lives unchanged.
const json::value* member(const json::object& o, std::string_view key) {
  return o.if_contains(json::string_view(key.data(), key.size()));
}

// The container and last-configuration objects chosen from "containers";
// nullopt when the document holds no usable container.
struct Chosen {
  json::object container;
  json::object last;
};

std::optional<Chosen> chooseContainer(const json::object& root) {
  // Without a non-empty "containers" array the root itself serves as both objects, so a flat
  // document works too.
  Chosen c{root, root};
  const json::value* containers = member(root, "containers");
  if (!containers || !containers->is_array() || containers->get_array().empty()) return c;
  std::string wanted;
  if (const auto* d = member(root, "defaultContainer"); d && d->is_string()) {
    // Compared whole: a NUL must not cut the name short to another's.
    wanted.assign(d->get_string().data(), d->get_string().size());
    if (base::hasControl(wanted)) return std::nullopt;
  }
  const json::object* chosen = nullptr;
  for (const auto& element : containers->get_array()) {
    if (!element.is_object()) continue;
    // The first object is the fallback when no name matches defaultContainer; a match replaces it
    // and ends the search.
    if (!chosen) chosen = &element.get_object();
    const auto* name = member(element.get_object(), "container");
    if (!wanted.empty() && name && name->is_string() && name->get_string() == wanted) {
      chosen = &element.get_object();
      break;
    }
  }
  if (!chosen) return std::nullopt;
  // The choice is final: if the chosen container has no "awg" object, no other container is tried.
  const auto* awg = member(*chosen, "awg");
  if (!awg || !awg->is_object()) return std::nullopt;
  c.container = awg->get_object();
  const auto* last = member(c.container, "last_config");
  if (!last) {
    // Left empty instead of the root, so that later lookups fall back to the container's own
    // values.
    c.last = json::object();
  } else if (last->is_object()) {
    c.last = last->get_object();
  } else if (last->is_string()) {
    // last_config may also be JSON stored inside a string, which needs a second parse with the
    // same limits.
    auto parsed = parseObject(std::string_view(last->get_string().data(), last->get_string().size()));
    if (!parsed) return std::nullopt;
    c.last = std::move(*parsed);
  } else {
    return std::nullopt;
  }
  return c;
}

}  // namespace

// Unpacks one complete zlib stream, or returns nullopt if it is damaged, cut short or longer than
// kMaxPayload. The size is checked after each block, so a small input that expands hugely stops at
// most one 16384-byte buffer beyond the limit.
std::optional<std::string> inflate(std::string_view bytes) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  // zlib's input pointer is not const here, but inflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  std::array<char, 16384> buf;
  int rc = Z_OK;
  while (rc == Z_OK && out.size() <= kMaxPayload) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    rc = ::inflate(&z, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // the stream stops short of its end
  }
  inflateEnd(&z);
  // Only Z_STREAM_END proves that the stream was whole and its checksum matched. Bytes after that
  // end are ignored.
  if (rc != Z_STREAM_END || out.size() > kMaxPayload) return std::nullopt;
  return out;
}

// The order of the list is the order of preference. Blank strings, absent keys and other types are
// passed over: null, "  " and 51820 give "51820".
std::string firstJSONText(std::initializer_list<const json::value*> values) {
  for (const json::value* v : values) {
    if (!v) continue;
    if (v->is_string()) {
      std::string_view s = trimSpace(std::string_view(v->get_string().data(), v->get_string().size()));
      if (!s.empty()) return std::string(s);
    } else if (v->is_number()) {
      return number(*v);
    }
  }
  return "";
}

std::string normalizeAWGConfig(std::string_view input, std::string_view dns1, std::string_view dns2) {
  // "\r\n" is replaced first; the other way round, each such pair would become two line breaks.
  std::string text = base::replaceAll(base::replaceAll(input, "\r\n", "\n"), "\r", "\n");
  // Written-out escapes are expanded only when the text has no real line break, so a normal
  // multi-line text keeps its backslashes.
  if (text.find('\n') == std::string::npos && text.find("\\n") != std::string::npos) {
    text = base::replaceAll(base::replaceAll(base::replaceAll(text, "\\r\\n", "\n"), "\\n", "\n"), "\\t", "\t");
  }
  for (auto [placeholder, value] : {std::pair{"$DNS1", dns1}, {"$PRIMARY_DNS", dns1}, {"$DNS2", dns2},
                                    {"$SECONDARY_DNS", dns2}}) {
    if (value.empty()) {
      text = base::replaceAll(text, std::string(", ") + placeholder, "");
      text = base::replaceAll(text, placeholder, "");
    } else {
      text = base::replaceAll(text, placeholder, value);
    }
  }
  std::vector<std::string> kept;
  for (auto& line : base::split(text, '\n')) {
    std::string_view trimmed = trimSpace(line);
    auto eq = trimmed.find('=');
    if (eq != std::string_view::npos && trimSpace(trimmed.substr(eq + 1)).empty()) {
      std::string_view key = trimSpace(trimmed.substr(0, eq));
      // Drops I1 to I5 when nothing follows the '='; other keys with empty values are kept.
      if (key.size() == 2 && key[0] == 'I' && key[1] >= '1' && key[1] <= '5') continue;
    }
    // For a blank line the search gives npos, and npos + 1 is 0, so the whole line is cleared but
    // still kept as a separator.
    line.erase(line.find_last_not_of(" \t") + 1);
    kept.push_back(line);
  }
  return std::string(trimSpace(base::join(kept, "\n"))) + "\n";
}

// Builds a configuration from single values in `f`; `root` is consulted only for DNS servers. Each
// value may come under several keys, and the first usable one wins.
std::string configFromAmneziaFields(const json::object& root, const json::object& f) {
  auto m = [&](std::string_view key) { return member(f, key); };
  auto r = [&](std::string_view key) { return member(root, key); };
  std::string out = "[Interface]\n";
  auto line = [&](std::string_view key, const std::string& value) {
    // A missing value leaves its line out altogether.
    if (!value.empty()) out += std::string(key) + " = " + value + "\n";
  };
  line("PrivateKey", firstJSONText({m("client_priv_key_wg"), m("client_priv_key"), m("PrivateKey")}));
  std::string address = firstJSONText({m("client_ip"), m("Address")});
  if (!address.empty() && address.find('/') == std::string::npos) address += "/32";
  line("Address", address);
  std::string dns = firstJSONText({m("client_dns"), m("DNS")});
  // Separate server values count only when no combined DNS value exists.
  if (dns.empty()) {
    std::vector<std::string> servers;
    for (auto s : {firstJSONText({r("dns1"), m("dns1"), m("DNS1")}),
                   firstJSONText({r("dns2"), m("dns2"), m("DNS2"), m("secondary_dns")})}) {
      if (!s.empty()) servers.push_back(s);
    }
    dns = base::join(servers, ", ");
  }
  line("DNS", dns);
  line("MTU", firstJSONText({m("mtu"), m("MTU")}));
  for (const char* key : {"Jc", "Jmin", "Jmax", "S1", "S2", "S3", "S4", "H1", "H2", "H3", "H4", "I1", "I2", "I3",
                          "I4", "I5"}) {
    line(key, firstJSONText({m(key)}));
  }
  out += "\n[Peer]\n";
  line("PublicKey", firstJSONText({m("server_pub_key_wg"), m("server_pub_key"), m("PublicKey")}));
  line("PresharedKey", firstJSONText({m("psk_key"), m("PresharedKey")}));
  std::string host = firstJSONText({m("hostName"), m("Endpoint")});
  std::string port = firstJSONText({m("port"), m("Port")});
  // The port is added only to a host with no colon or opening bracket: "host" and "51820" give
  // "host:51820", while "host:443" stays as it is.
  bool bare = !host.empty() && host[0] != '[' && host.find(':') == std::string::npos;
  line("Endpoint", !port.empty() && bare ? host + ":" + port : host);
  std::string allowed;
  if (const auto* list = m("allowed_ips"); list && list->is_array()) {
    std::vector<std::string> pieces;
    for (const auto& v : list->get_array()) {
      if (auto t = firstJSONText({&v}); !t.empty()) pieces.push_back(t);
    }
    allowed = base::join(pieces, ", ");
  } else {
    allowed = firstJSONText({m("allowed_ips"), m("AllowedIPs")});
  }
  // With no usable entry, an empty list included, all IPv4 traffic is allowed through the peer.
  line("AllowedIPs", allowed.empty() ? "0.0.0.0/0" : allowed);
  line("PersistentKeepalive", firstJSONText({m("persistent_keep_alive"), m("PersistentKeepalive")}));
  return out;
}

std::string configFromAmneziaJSON(const json::object& root) {
  auto chosen = chooseContainer(root);
  if (!chosen) return "";
  const auto& [container, last] = *chosen;
  std::string dns1 = firstJSONText({member(root, "dns1"), member(last, "DNS1"), member(container, "DNS1")});
  std::string dns2 = firstJSONText({member(root, "dns2"), member(last, "DNS2"), member(container, "DNS2")});
  std::string text = firstJSONText({member(last, "config"), member(container, "config")});
  // A ready configuration text wins over single fields, which are then not looked at.
  if (!text.empty()) return normalizeAWGConfig(text, dns1, dns2);
  json::object fields = container;
  // Values of the last configuration replace the container's under the same key.
  for (const auto& kv : last) fields[kv.key()] = kv.value();
  return configFromAmneziaFields(root, fields);
}

std::string configFromPayload(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxPayload || !base::isValidUtf8(bytes)) return "";
  // The UTF-8 byte order mark has to go before the first character is examined below.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::string_view text = trimSpace(bytes);
  if (!text.empty() && text[0] == '{') {
    auto root = parseObject(text);
    return root ? configFromAmneziaJSON(*root) : "";
  }
  // The section header must come first and in exactly this case; a text that opens with a comment
  // line is not accepted.
  if (text.substr(0, 11) == "[Interface]") return normalizeAWGConfig(text, "", "");
  return "";
}

base::Result<std::string> decodeVPNURI(std::string_view link) {
  std::string_view rest = trimSpace(link);
  bool known = false;
  for (std::string_view prefix : {"vpn://", "awg://", "amnezia://"}) {
    if (startsWithFold(rest, prefix)) {
      rest.remove_prefix(prefix.size());
      known = true;
      break;
    }
  }
  if (!known) return fail("VPN_URI_INVALID");
  // Links arrive broken over lines and with spaces, Unicode ones included
  // (a chat client's no-break space).
  std::string compact = base::removeSpace(rest);
  if (compact.empty() || compact.size() > kMaxLinkChars) return fail("VPN_URI_INVALID");
  // Fills up to a multiple of four: 10 characters get two '=' signs, 8 get none.
  compact.append((4 - compact.size() % 4) % 4, '=');
  auto decoded = decodeBase64(compact);
  if (!decoded) return fail("VPN_URI_INVALID");
  // First form: a four-byte big-endian length before the stream, so 00 00 01 00 announces 256
  // bytes.
  if (decoded->size() > 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(decoded->data());
    std::uint32_t stated = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    if (auto inflated = inflate(std::string_view(*decoded).substr(4))) {
      // A stream that unpacks but misses its stated length ends the attempt; one that does not
      // unpack merely leads on to the next form.
      if (inflated->size() != stated) return fail("VPN_URI_INVALID");
      if (auto text = configFromPayload(*inflated); !text.empty()) return text;
    }
  }
  if (auto inflated = inflate(*decoded)) {
    if (auto text = configFromPayload(*inflated); !text.empty()) return text;
  }
  if (auto text = configFromPayload(*decoded); !text.empty()) return text;
  return fail("VPN_URI_INVALID");
}

}  // namespace velmor::vpn
