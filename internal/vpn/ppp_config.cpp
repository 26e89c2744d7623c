#include "internal/vpn/ppp_config.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "internal/base/json.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/base/text.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn {

using base::fail;
using base::trimSpace;
using base::json::Value;
using boost::json::object;

namespace {

constexpr std::string_view kInvalid = "VPN_CONFIG_INVALID";
constexpr std::array<std::string_view, 6> kKeys{"dns",           "endpoint", "password",
                                                "preshared_key", "routes",   "username"};

std::string_view view(const boost::json::string& s) { return {s.data(), s.size()}; }
boost::json::string_view jsonView(std::string_view s) { return {s.data(), s.size()}; }

base::Result<bool> isL2TP(std::string_view transport) {
  if (transport != "pptp" && transport != "l2tp") return fail("VPN_METHOD_NOT_ALLOWED");
  return transport == "l2tp";
}

// The string at `key`, or nullopt when it is absent or not a string.
std::optional<std::string_view> stringAt(const object& o, std::string_view key) {
  const Value* v = o.if_contains(jsonView(key));
  if (!v || !v->is_string()) return std::nullopt;
  return view(v->get_string());
}

base::Result<object> decodeLines(std::string_view text) {
  object o;
  for (const auto& raw : base::split(text, '\n')) {
    std::string_view line = trimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return fail(std::string(kInvalid));
    // A repeated key keeps its last value, as the JSON form does.
    o[jsonView(trimSpace(line.substr(0, eq)))] = jsonView(trimSpace(line.substr(eq + 1)));
  }
  return o;
}

// Either form of the text as one object; nothing beyond the syntax is
// checked.
base::Result<object> decodeText(std::string_view text) {
  if (!acceptableConfigText(text)) return fail(std::string(kInvalid));
  std::string_view body = trimSpace(text);
  if (body.empty() || body.front() != '{') return decodeLines(text);
  Value v;
  if (!base::json::decode(text, v) || !v.is_object()) return fail(std::string(kInvalid));
  return std::move(v.get_object());
}

bool ipv4AddressOrPrefix(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    auto ip = base::IPAddr::parse(text);
    return ip && ip->is4();
  }
  auto prefix = base::IPPrefix::parse(text);
  return prefix && prefix->addr().is4();
}

// A client profile that one gateway's PPP server issues is pasted as the
// uplink of another gateway. Its extra keys are checked against the
// transport and dropped (the address is the server's to assign, IKEv1 is
// the only mode), and its IPsec key is the preshared key.
base::Status foldProfileKeys(object& o, bool l2tp, std::string_view transport) {
  if (o.contains("protocol")) {
    if (stringAt(o, "protocol") != transport) return fail(std::string(kInvalid));
    o.erase("protocol");
  }
  if (const Value* v = o.if_contains("ipsec_ikev1")) {
    bool yes = v->is_bool() ? v->get_bool() : v->is_string() && v->get_string() == "true";
    if (!l2tp || !yes) return fail(std::string(kInvalid));
    o.erase("ipsec_ikev1");
  }
  if (o.contains("assigned_address")) {
    auto address = stringAt(o, "assigned_address");
    if (!address || !ipv4AddressOrPrefix(trimSpace(*address))) return fail(std::string(kInvalid));
    o.erase("assigned_address");
  }
  if (o.contains("ipsec_psk")) {
    auto psk = stringAt(o, "ipsec_psk");
    if (!l2tp || !psk) return fail(std::string(kInvalid));
    std::string value(*psk);
    if (o.contains("preshared_key")) {
      auto given = stringAt(o, "preshared_key");
      if (!given || trimSpace(*given) != trimSpace(value)) return fail(std::string(kInvalid));
    } else {
      o["preshared_key"] = jsonView(value);
    }
    o.erase("ipsec_psk");
  }
  return {};
}

// A credential or endpoint: a string, non-blank once trimmed. These values
// end up in line-based pppd and IPsec files, where a control character
// would end a line.
base::Result<std::string> requiredString(const object& o, std::string_view key) {
  auto value = stringAt(o, key);
  if (!value) return fail(std::string(kInvalid));
  std::string_view trimmed = trimSpace(*value);
  if (trimmed.empty() || base::hasControl(trimmed)) return fail(std::string(kInvalid));
  return std::string(trimmed);
}

// "routes" and "dns": absent, null, a list of strings, or one string of
// items separated by commas and spaces. Blank items are dropped.
base::Result<std::vector<std::string>> listAt(const object& o, std::string_view key) {
  std::vector<std::string> out;
  auto add = [&](std::string_view item) {
    if (std::string_view t = trimSpace(item); !t.empty()) out.emplace_back(t);
  };
  const Value* v = o.if_contains(jsonView(key));
  if (!v || v->is_null()) return out;
  if (v->is_string()) {
    for (const auto& byComma : base::split(view(v->get_string()), ',')) {
      for (const auto& item : base::split(byComma, ' ')) add(item);
    }
    return out;
  }
  if (!v->is_array()) return fail(std::string(kInvalid));
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return fail(std::string(kInvalid));
    add(view(item.get_string()));
  }
  return out;
}

bool validEndpointFor(std::string_view endpoint, bool l2tp) {
  if (!validEndpoint(endpoint)) return false;
  auto hp = base::splitHostPort(endpoint);
  return hp && hp->port == (l2tp ? "1701" : "1723");
}

struct PPPFields {
  std::string endpoint, username, password, presharedKey;
  std::vector<std::string> routes, dns;
};

base::Result<PPPFields> checkFields(const object& o, bool l2tp) {
  for (const auto& kv : o) {
    std::string_view key(kv.key().data(), kv.key().size());
    bool known = std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
    // A PPTP text may carry a preshared key (one written for L2TP, say);
    // PPTP has no use for it, and the rebuilt text leaves it out.
    if (!known) return fail(std::string(kInvalid));
  }
  PPPFields f;
  VELMOR_ASSIGN_OR_RETURN(f.endpoint, requiredString(o, "endpoint"));
  VELMOR_ASSIGN_OR_RETURN(f.username, requiredString(o, "username"));
  VELMOR_ASSIGN_OR_RETURN(f.password, requiredString(o, "password"));
  if (l2tp) {
    VELMOR_ASSIGN_OR_RETURN(f.presharedKey, requiredString(o, "preshared_key"));
  }
  if (!validEndpointFor(f.endpoint, l2tp)) return fail(std::string(kInvalid));
  VELMOR_ASSIGN_OR_RETURN(f.routes, listAt(o, "routes"));
  VELMOR_ASSIGN_OR_RETURN(f.dns, listAt(o, "dns"));
  for (const auto& route : f.routes) {
    if (!base::IPPrefix::parse(route)) return fail(std::string(kInvalid));
  }
  for (const auto& server : f.dns) {
    if (!base::IPAddr::parse(server)) return fail(std::string(kInvalid));
  }
  return f;
}

boost::json::array toArray(const std::vector<std::string>& items) {
  boost::json::array a;
  for (const auto& item : items) a.emplace_back(jsonView(item));
  return a;
}

// Empty lists are written as [] rather than null, so that every stored
// configuration has the same keys whatever the input gave.
object rebuild(const PPPFields& f, bool l2tp, bool masked) {
  auto secret = [&](const std::string& value) {
    return jsonView(masked ? kSecretMask : std::string_view(value));
  };
  object o;
  o["dns"] = toArray(f.dns);
  o["endpoint"] = jsonView(f.endpoint);
  o["password"] = secret(f.password);
  if (l2tp) o["preshared_key"] = secret(f.presharedKey);
  o["routes"] = toArray(f.routes);
  o["username"] = jsonView(f.username);
  return o;
}

void writeIndented(std::string& out, const Value& v, size_t depth) {
  const std::string inner((depth + 1) * 2, ' ');
  if (v.is_object() && !v.get_object().empty()) {
    std::vector<const boost::json::key_value_pair*> items;
    for (const auto& kv : v.get_object()) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    out += "{\n";
    for (size_t i = 0; i < items.size(); ++i) {
      out += inner + base::json::encode(Value(items[i]->key())) + ": ";
      writeIndented(out, items[i]->value(), depth + 1);
      out += i + 1 < items.size() ? ",\n" : "\n";
    }
    out += std::string(depth * 2, ' ') + "}";
  } else if (v.is_array() && !v.get_array().empty()) {
    const auto& a = v.get_array();
    out += "[\n";
    for (size_t i = 0; i < a.size(); ++i) {
      out += inner;
      writeIndented(out, a[i], depth + 1);
      out += i + 1 < a.size() ? ",\n" : "\n";
    }
    out += std::string(depth * 2, ' ') + "]";
  } else {
    out += base::json::encode(v);
  }
}

// The stored form: two-space indentation, keys sorted, a final line feed.
std::string indented(const Value& v) {
  std::string out;
  writeIndented(out, v, 0);
  return out + "\n";
}

}  // namespace

base::Result<ParsedConfig> parsePPP(std::string_view text, std::string_view transport) {
  VELMOR_ASSIGN_OR_RETURN(bool l2tp, isL2TP(transport));
  VELMOR_ASSIGN_OR_RETURN(object o, decodeText(text));
  VELMOR_TRY(foldProfileKeys(o, l2tp, transport));
  VELMOR_ASSIGN_OR_RETURN(PPPFields f, checkFields(o, l2tp));
  ParsedConfig p;
  p.config = indented(rebuild(f, l2tp, false));
  p.masked = indented(rebuild(f, l2tp, true));
  p.endpoint = f.endpoint;
  p.allowedIPs = std::move(f.routes);
  p.dns = std::move(f.dns);
  return p;
}

base::Result<ResolvedPPP> resolvePPPInputs(std::string_view text, std::string_view transport,
                                           const Manual& manual) {
  VELMOR_ASSIGN_OR_RETURN(bool l2tp, isL2TP(transport));
  VELMOR_ASSIGN_OR_RETURN(object o, decodeText(text));
  VELMOR_TRY(foldProfileKeys(o, l2tp, transport));
  ResolvedPPP out;
  auto merge = [&](std::string_view key, std::string_view manualValue) {
    if (!manualValue.empty()) {
      o[jsonView(key)] = jsonView(manualValue);
      return;
    }
    // Anything else than a string stays for parsePPP to refuse.
    const Value* v = o.if_contains(jsonView(key));
    // The placeholder itself, pasted back from a preview, is still missing.
    auto missing = [](std::string_view s) { return trimSpace(s).empty() || s == kPendingInput; };
    if (v && !v->is_null() && !(v->is_string() && missing(view(v->get_string())))) return;
    o[jsonView(key)] = jsonView(kPendingInput);
    out.requiredInputs.emplace_back(key);
  };
  merge("username", trimSpace(manual.username));
  merge("password", manual.password);
  if (l2tp) merge("preshared_key", manual.presharedKey);
  out.text = base::json::encode(Value(std::move(o)));
  return out;
}

base::Result<std::string> manualConfig(std::string_view transport, const Manual& manual) {
  VELMOR_ASSIGN_OR_RETURN(bool l2tp, isL2TP(transport));
  object o;
  o["dns"] = toArray(manual.dns);
  o["endpoint"] = jsonView(trimSpace(manual.endpoint));
  o["password"] = jsonView(manual.password);
  if (l2tp) o["preshared_key"] = jsonView(manual.presharedKey);
  o["routes"] = toArray(manual.routes);
  o["username"] = jsonView(trimSpace(manual.username));
  return base::json::encode(Value(std::move(o)));
}

base::Result<std::string> restorePPPMaskedSecrets(std::string_view edited, std::string_view stored,
                                                  std::string_view transport) {
  VELMOR_ASSIGN_OR_RETURN(bool l2tp, isL2TP(transport));
  Value e, s;
  if (!base::json::decode(edited, e) || !e.is_object() || !base::json::decode(stored, s) ||
      !s.is_object()) {
    return fail(std::string(kInvalid));
  }
  std::vector<std::string_view> secrets{"password"};
  if (l2tp) secrets.push_back("preshared_key");
  for (std::string_view key : secrets) {
    Value* v = e.get_object().if_contains(jsonView(key));
    if (!v || !v->is_string() || view(v->get_string()) != kSecretMask) continue;
    auto kept = stringAt(s.get_object(), key);
    if (!kept || trimSpace(*kept).empty()) return fail(std::string(kInvalid));
    *v = jsonView(*kept);
  }
  return indented(e);
}

}  // namespace velmor::vpn
