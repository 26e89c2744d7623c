/*
 * Turns pasted WireGuard-family text into a normalised copy, a masked copy and lists of its
 * addresses, networks and DNS servers. Text goes through readSections, which settles the grammar,
 * then validValues, which settles the values, and only then through render, once in clear and once
 * masked. Masks are no valid keys, so an edited text must have its secrets restored before it is
 * parsed again. publicConfig stands apart: it reads a file loosely, with its own line loop and
 * none of the strict checks.
 */
#include "internal/vpn/config.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "internal/base/base64.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/base/text.hpp"
#include "internal/vpn/openvpn_config.hpp"
#include "internal/vpn/ppp_config.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn {

using base::fail;
using base::trimSpace;

namespace {

// These key lists serve twice: keyAccepted matches against them, and render writes keys in their
// order. Moving an entry changes the normalised text.
constexpr std::array kCommonInterfaceKeys{"PrivateKey", "Address", "DNS", "MTU", "Table"};
constexpr std::array kAWGKeys{"Jc", "Jmin", "Jmax", "S1", "S2", "S3", "S4", "H1",
                              "H2", "H3", "H4", "I1", "I2", "I3", "I4", "I5"};
constexpr std::array kV3Keys{"HeaderProtectionKey", "RekeyAfterTime", "RekeyTimeout", "RejectAfterTime",
                             "KeepaliveTimeout", "MaxHandshakeAttempts", "RandomTrailers", "DisableCookies"};
constexpr std::array kPeerKeys{"PublicKey", "PresharedKey", "AllowedIPs", "Endpoint", "PersistentKeepalive"};
// Masking goes by key name alone. A new secret key has to be added here and to the names in
// restoreWGMaskedSecrets, or it would be shown in clear or could not be put back.
constexpr std::array kSecrets{"PrivateKey", "HeaderProtectionKey", "PresharedKey"};

template <size_t N>
bool among(const std::array<const char*, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Key names are matched with their exact case. Generation 0 takes the common interface keys, 2
// adds the Jc to I5 group, and 3 takes all three groups: Jc is refused at 0, HeaderProtectionKey
// at 0 and 2. Peer keys are the same for every generation.
bool keyAccepted(bool peer, std::string_view key, int generation) {
  if (peer) return among(kPeerKeys, key);
  if (among(kCommonInterfaceKeys, key)) return true;
  if (among(kAWGKeys, key)) return generation >= 2;
  return among(kV3Keys, key) && generation == 3;
}

// The interface keys in the order the normalised text writes them.
std::vector<const char*> interfaceOrder() {
  std::vector<const char*> order(kCommonInterfaceKeys.begin(), kCommonInterfaceKeys.end());
  order.insert(order.end(), kAWGKeys.begin(), kAWGKeys.end());
  order.insert(order.end(), kV3Keys.begin(), kV3Keys.end());
  return order;
}

// CRLF is replaced first so that it becomes one newline and not two; a lone CR left after that
// counts as a line end as well.
std::string normaliseLineEnds(std::string_view text) {
  return base::replaceAll(base::replaceAll(text, "\r\n", "\n"), "\r", "\n");
}

bool key32(const std::string& value) {
  auto raw = base::base64::decode(value);
  return raw && raw->size() == 32;
}

using Section = std::map<std::string, std::string, std::less<>>;

struct Sections {
  Section interface, peer;
};

// Accepts one [Interface] followed by one [Peer], with each key at most once per section and never
// with an empty value. Blank lines and lines starting with # or ; are dropped, so they do not
// reach the normalised text.
base::Result<Sections> readSections(std::string_view text, int generation) {
  // Line ends are the only controls a configuration has; any other (NUL,
  // NEL, U+2028) would end a line for some reader and not for another.
  if (text.empty() || text.size() > kMaxConfigFile || base::hasControl(text, "\t\n\r")) {
    return fail("VPN_CONFIG_INVALID");
  }
  Sections s;
  std::vector<std::string> opened;
  Section* current = nullptr;
  for (const auto& raw : base::split(normaliseLineEnds(text), '\n')) {
    std::string_view line = trimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // One character cannot be both brackets, so the line has at least two here and the size minus
    // 2 cannot wrap around.
    if (line.front() == '[' && line.back() == ']') {
      std::string name(trimSpace(line.substr(1, line.size() - 2)));
      if ((name != "Interface" && name != "Peer") ||
          std::find(opened.begin(), opened.end(), name) != opened.end()) {
        return fail("VPN_CONFIG_INVALID");
      }
      opened.push_back(name);
      current = name == "Interface" ? &s.interface : &s.peer;
      continue;
    }
    // Splits at the first equals sign only, which leaves the = padding at the end of a base64 key
    // in the value.
    auto eq = line.find('=');
    if (!current || eq == std::string_view::npos) return fail("VPN_CONFIG_INVALID");
    std::string key(trimSpace(line.substr(0, eq)));
    std::string value(trimSpace(line.substr(eq + 1)));
    if (!keyAccepted(current == &s.peer, key, generation) || value.empty() || current->count(key)) {
      return fail("VPN_CONFIG_INVALID");
    }
    (*current)[key] = value;
  }
  // Compares order as well as presence: a text with only [Interface], or with [Peer] first, fails
  // here.
  if (opened != std::vector<std::string>{"Interface", "Peer"}) return fail("VPN_CONFIG_INVALID");
  return s;
}

// Presence is tested before any at(), which would throw on a missing key. parseWG relies on this
// check for the keys it reads afterwards.
bool validValues(const Sections& s, int generation) {
  const auto& in = s.interface;
  const auto& peer = s.peer;
  for (const char* k : {"PrivateKey", "Address"}) {
    if (!in.count(k)) return false;
  }
  for (const char* k : {"PublicKey", "AllowedIPs", "Endpoint"}) {
    if (!peer.count(k)) return false;
  }
  if (!key32(in.at("PrivateKey")) || !key32(peer.at("PublicKey"))) return false;
  if (peer.count("PresharedKey") && !key32(peer.at("PresharedKey"))) return false;
  // Generation 3 has no defaults: all eight of its keys must be there. The five numeric ones take
  // N or N-M from 1 upwards, and the two switches exactly "on" or "off".
  if (generation == 3) {
    if (!in.count("HeaderProtectionKey") || !key32(in.at("HeaderProtectionKey"))) return false;
    for (const char* k : {"RekeyAfterTime", "RekeyTimeout", "RejectAfterTime", "KeepaliveTimeout",
                          "MaxHandshakeAttempts"}) {
      if (!in.count(k) || !validUint16Range(in.at(k), false)) return false;
    }
    for (const char* k : {"RandomTrailers", "DisableCookies"}) {
      if (!in.count(k) || (in.at(k) != "on" && in.at(k) != "off")) return false;
    }
  }
  if (!cidrs(in.at("Address")) || !cidrs(peer.at("AllowedIPs")) || !validEndpoint(peer.at("Endpoint"))) {
    return false;
  }
  if (auto it = peer.find("PersistentKeepalive"); it != peer.end()) {
    if (!validUint16Range(it->second, true)) return false;
    // validUint16Range also lets ranges through, so the dash needs its own test: "20-25" is good
    // for generation 3 only, "25" for all.
    if (generation != 3 && it->second.find('-') != std::string::npos) return false;
  }
  return true;
}

// Walks the fixed key order instead of the map's alphabetical one, so two inputs that differ only
// in key order give the same text, and parsing the result again leaves it unchanged.
std::string render(const Sections& s, bool masked) {
  auto line = [&](std::string& out, const char* key, const std::string& value) {
    bool secret = masked && among(kSecrets, key);
    out += std::string(key) + " = " + (secret ? std::string(kSecretMask) : value) + "\n";
  };
  std::string out = "[Interface]\n";
  for (const char* key : interfaceOrder()) {
    if (auto it = s.interface.find(key); it != s.interface.end()) line(out, key, it->second);
  }
  out += "\n[Peer]\n";
  for (const char* key : kPeerKeys) {
    if (auto it = s.peer.find(key); it != s.peer.end()) line(out, key, it->second);
  }
  return out;
}

std::vector<std::string> dnsServers(const Section& in) {
  std::vector<std::string> out;
  auto it = in.find("DNS");
  if (it == in.end()) return out;
  for (const auto& byComma : base::split(it->second, ',')) {
    for (const auto& piece : base::split(byComma, ' ')) {
      if (!piece.empty()) out.push_back(piece);
    }
  }
  return out;
}

void appendUnique(std::vector<std::string>& list, std::string_view value) {
  for (const auto& piece : base::split(value, ',')) {
    std::string trimmed(trimSpace(piece));
    if (!trimmed.empty() && std::find(list.begin(), list.end(), trimmed) == list.end()) {
      list.push_back(trimmed);
    }
  }
}

}  // namespace

// "20-25" splits into 20 and 25 and passes, "25-20" fails the last comparison, and "1-2-3" has too
// many pieces. A sign cannot get in, since "-5" leaves an empty first piece.
bool validUint16Range(std::string_view text, bool zeroAllowed) {
  auto pieces = base::split(text, '-');
  if (pieces.size() > 2) return false;
  long values[2] = {0, 0};
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto value = base::parseUint16(pieces[i]);
    if (!value || *value < (zeroAllowed ? 0 : 1)) return false;
    values[i] = *value;
  }
  return pieces.size() == 1 || values[1] >= values[0];
}

// One bad piece fails the whole list. The pieces are returned as written, apart from trimming, and
// not in a canonical form.
base::Result<std::vector<std::string>> cidrs(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& piece : base::split(text, ',')) {
    std::string trimmed(trimSpace(piece));
    if (!base::IPPrefix::parse(trimmed)) return fail("VPN_CONFIG_INVALID");
    out.push_back(std::move(trimmed));
  }
  return out;
}

bool validEndpoint(std::string_view text) {
  auto hp = base::splitHostPort(text);
  if (!hp || hp->host.empty()) return false;
  auto port = base::parseUint16(hp->port);
  return port && *port >= 1;
}

base::Result<ParsedConfig> parseWG(std::string_view text, int generation) {
  VELMOR_ASSIGN_OR_RETURN(Sections s, readSections(text, generation));
  // The manager routes uplinks itself, so the tools must install no routes.
  s.interface["Table"] = "off";
  // Must come before the lines below: they dereference the cidrs results and call at() without
  // looking, which holds only once these values have passed.
  if (!validValues(s, generation)) return fail("VPN_CONFIG_INVALID");
  ParsedConfig p;
  p.config = render(s, false);
  p.masked = render(s, true);
  p.addresses = *cidrs(s.interface.at("Address"));
  p.allowedIPs = *cidrs(s.peer.at("AllowedIPs"));
  p.dns = dnsServers(s.interface);
  p.endpoint = s.peer.at("Endpoint");
  return p;
}

// Works on lines and key names without regard to sections, and ignores the case of the names. The
// result is not validated here.
base::Result<std::string> restoreWGMaskedSecrets(std::string_view edited, std::string_view stored) {
  std::map<std::string, std::string> secrets;
  for (const auto& line : base::split(stored, '\n')) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = base::toLower(trimSpace(std::string_view(line).substr(0, eq)));
    if (key == "privatekey" || key == "presharedkey" || key == "headerprotectionkey") {
      secrets[key] = std::string(trimSpace(std::string_view(line).substr(eq + 1)));
    }
  }
  auto lines = base::split(edited, '\n');
  for (auto& line : lines) {
    auto eq = line.find('=');
    // Only a value that is exactly the mask is replaced; a newly typed secret passes through
    // untouched.
    if (eq == std::string::npos || trimSpace(std::string_view(line).substr(eq + 1)) != kSecretMask) continue;
    std::string key = base::toLower(trimSpace(std::string_view(line).substr(0, eq)));
    auto it = secrets.find(key);
    // A mask on a key that is no secret, such as Address, or on a secret the stored text lacks, is
    // an error, so no asterisks are left behind as a value.
    if (it == secrets.end() || it->second.empty()) return fail("VPN_CONFIG_INVALID");
    line = line.substr(0, eq + 1) + " " + it->second;
  }
  return base::join(lines, "\n");
}

base::Result<std::string> restoreMaskedSecrets(std::string_view transport, std::string_view edited,
                                               std::string_view stored) {
  if (transport == "amneziawg" || transport == "wireguard" || transport == "amneziawgv3") {
    return restoreWGMaskedSecrets(edited, stored);
  }
  if (transport == "openvpn") return restoreOpenVPNMaskedSecrets(edited, stored);
  if (transport == "pptp" || transport == "l2tp") return restorePPPMaskedSecrets(edited, stored, transport);
  return fail("VPN_METHOD_NOT_ALLOWED");
}

// A NUL is valid UTF-8, so it needs a test of its own.
bool acceptableConfigText(std::string_view text) {
  return !text.empty() && text.size() <= kMaxConfigFile && base::isValidUtf8(text) &&
         text.find('\0') == std::string_view::npos;
}

// Section and key names are matched in any case, and several [Peer] sections are merged into one
// result: networks accumulate without duplicates, while the first non-empty endpoint stays.
base::Result<PublicConfig> publicConfig(const std::string& path) {
  VELMOR_ASSIGN_OR_RETURN(std::string data, trustedConfig(path));
  PublicConfig out;
  std::string section;
  for (const auto& raw : base::split(data, '\n')) {
    std::string_view line = trimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = base::toLower(trimSpace(line.substr(1, line.size() - 2)));
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = base::toLower(trimSpace(line.substr(0, eq)));
    std::string_view value = trimSpace(line.substr(eq + 1));
    if (section == "interface" && key == "address") {
      appendUnique(out.addresses, value);
    } else if (section == "peer" && key == "endpoint" && out.endpoint.empty()) {
      out.endpoint = value;
    } else if (section == "peer" && key == "allowedips") {
      appendUnique(out.allowedIPs, value);
    }
  }
  return out;
}

}  // namespace velmor::vpn
