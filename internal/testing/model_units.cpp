// systemctl, awg/wg, awg-quick/wg-quick and ss of the modelled router,
// answering as the simulated router's programs do (tools/simrouter).
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <tuple>
#include <variant>

#include "internal/base/base64.hpp"
#include "internal/base/fs.hpp"
#include "internal/base/text.hpp"
#include "internal/testing/model_state.hpp"

namespace velmor::testing::model {

namespace {

// ------------------------------------------------- configuration files --

struct Section {
  std::map<std::string, std::string> keys;  // lower-case key -> value
};

// Repeated Interface sections all write into the one iface, while each Peer header adds an entry
// to peers, in file order.
struct TunnelConfig {
  Section iface;
  std::vector<Section> peers;
};

// Gives the raw bytes of a base64 key, or nothing when the text does not decode to exactly 32
// bytes, the size of an X25519 key.
std::optional<std::string> decodeKey(const std::string& text) {
  auto raw = base::base64::decode(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  return raw;
}

// Derives the X25519 public key from the private one. The argument must already have passed
// decodeKey, because the result is dereferenced untested; checkConfig guarantees that for parsed
// files.
std::string publicKeyOf(const std::string& privateB64) {
  auto raw = decodeKey(privateB64);
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
  unsigned char pub[32];
  std::size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(pk, pub, &len);
  EVP_PKEY_free(pk);
  return base::base64::encode(std::string_view(reinterpret_cast<const char*>(pub), len));
}

std::vector<std::string> splitList(const std::string& v) {
  std::vector<std::string> out;
  for (const auto& piece : base::split(v, ',')) {
    auto t = std::string(base::trimSpace(piece));
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// A FwMark as the tools take it: "off", decimal or 0x hex; 0 when off.
std::optional<std::uint32_t> parseFwmark(const std::string& v) {
  if (v == "off") return 0;
  // The digit limits keep stoull from overflowing: at most 8 hex or 10 decimal digits reach it.
  static const std::regex markRe("^(0[xX][0-9a-fA-F]{1,8}|[0-9]{1,10})$");
  if (!std::regex_match(v, markRe)) return std::nullopt;
  bool hex = v.size() > 2 && (v[1] == 'x' || v[1] == 'X');
  auto mark = std::stoull(hex ? v.substr(2) : v, nullptr, hex ? 16 : 10);
  // Ten decimal digits can still exceed 32 bits: 4294967295 is accepted, 4294967296 is refused
  // here.
  if (mark > 0xFFFF'FFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(mark);
}

// Returns the text of the first problem, or nothing when the values are usable. bringUp relies on
// this having run: it converts the port, the mark and the private key without testing them again.
std::optional<std::string> checkConfig(const TunnelConfig& c) {
  auto pk = c.iface.keys.find("privatekey");
  if (pk == c.iface.keys.end() || !decodeKey(pk->second)) return "Interface needs a valid PrivateKey";
  if (auto port = c.iface.keys.find("listenport"); port != c.iface.keys.end()) {
    // The length test comes before stoi, so a long run of digits is refused without being
    // converted; 65536 passes the length test and is refused by value.
    if (!base::allDigits(port->second) || port->second.size() > 5 || std::stoi(port->second) > 65535) {
      return "invalid ListenPort " + port->second;
    }
  }
  if (auto mark = c.iface.keys.find("fwmark"); mark != c.iface.keys.end() && !parseFwmark(mark->second)) {
    return "invalid FwMark " + mark->second;
  }
  static const std::regex addrRe("^[0-9a-fA-F:.]+(/\\d{1,3})?$");
  auto addr = c.iface.keys.find("address");
  // A missing Address is no error; it gives an empty list and the tunnel comes up without
  // addresses.
  for (const auto& a : splitList(addr == c.iface.keys.end() ? "" : addr->second)) {
    if (!std::regex_match(a, addrRe)) return "invalid Address " + a;
  }
  for (const auto& p : c.peers) {
    auto k = p.keys.find("publickey");
    if (k == p.keys.end() || !decodeKey(k->second)) return "Peer needs a valid PublicKey";
  }
  return std::nullopt;
}

// WireGuard-family syntax, refusing what the tools refuse.
std::variant<TunnelConfig, std::string> parseConfig(const std::string& text) {
  static const std::regex keyRe("^[A-Za-z0-9_]+$");
  TunnelConfig c;
  // Points at the section that receives the next keys; null until the first header. It may point
  // into c.peers, whose elements can move when the vector grows, so it has to be set again after
  // every emplace_back.
  Section* target = nullptr;
  int number = 0;
  for (const auto& raw : base::split(text, '\n')) {
    // Blank and comment lines count too, so the number in an error matches the line in the file,
    // starting from 1.
    ++number;
    // Everything from the first '#' on is cut, also behind a value. Without a '#', find gives npos
    // and substr keeps the whole line.
    std::string line(base::trimSpace(raw.substr(0, raw.find('#'))));
    if (line.empty()) continue;
    if (line.front() == '[') {
      auto inner = line.substr(line.find_first_not_of("[]"));
      inner = inner.substr(0, inner.find_last_not_of("[]") + 1);
      // Section names ignore case and inner blanks: "[ Peer ]" becomes "peer".
      std::string name = base::toLower(base::trimSpace(inner));
      if (line.back() != ']' || (name != "interface" && name != "peer")) {
        return fmt::format("line {}: unknown section {}", number, line);
      }
      if (name == "peer") c.peers.emplace_back();
      target = name == "peer" ? &c.peers.back() : &c.iface;
      continue;
    }
    // Splits at the first '=' only, so the '=' padding at the end of a base64 key stays part of
    // the value.
    auto eq = line.find('=');
    std::string key(eq == std::string::npos ? "" : base::trimSpace(line.substr(0, eq)));
    if (eq == std::string::npos || !std::regex_match(key, keyRe)) {
      return fmt::format("line {}: not a key = value line", number);
    }
    if (target == nullptr) return fmt::format("line {}: key outside a section", number);
    // A key repeated within a section replaces the earlier value: of two Address lines the last
    // one counts. Several addresses have to share one line, separated by commas.
    target->keys[base::toLower(key)] = std::string(base::trimSpace(line.substr(eq + 1)));
  }
  // Values are checked once the whole text is read, so a syntax error on any line is reported
  // before a missing or bad key.
  if (auto err = checkConfig(c)) return *err;
  return c;
}

// An absent key and an empty value both read as "". The key must be given in lower case, as
// parseConfig stores it.
std::string value(const Section& s, const char* key) {
  auto it = s.keys.find(key);
  return it == s.keys.end() ? "" : it->second;
}

// Index 0 holds the file's text, index 1 the error message. Both alternatives have the same type,
// so callers must look at index(), and construction has to name the index.
std::variant<std::string, std::string> readConfigFile(const std::string& path) {
  auto text = base::readFile(path);
  if (!text) {
    int err = text.error().sysErrno();
    return std::variant<std::string, std::string>(
        std::in_place_index<1>, fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path));
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, *text);
}

// ------------------------------------------------------------- units --

struct UnitName {
  std::string templ, instance;
};

std::optional<UnitName> splitUnit(const std::string& unit) {
  static const std::regex re("^([A-Za-z0-9_.-]+@)([^/@]*)\\.service$");
  std::smatch m;
  if (!std::regex_match(unit, m, re)) return std::nullopt;
  return UnitName{m[1], m[2]};
}

bool unitInstalled(const State& st, const std::string& unit) {
  const auto& units = st.options.units;
  auto listed = [&](const std::string& n) { return std::find(units.begin(), units.end(), n) != units.end(); };
  // An instance counts as installed through its template, either by a configured directory or by
  // "name@.service" in the unit list. The instance part plays no role.
  if (auto n = splitUnit(unit)) return st.options.templates.count(n->templ) || listed(n->templ + ".service");
  return listed(unit);
}

// The directory with the template's configuration files, or null when the unit has none. start and
// stop take a non-null result to mean that the unit owns a tunnel, and then call splitUnit without
// testing it. The pointer refers into st.options.
const std::string* tunnelDir(const State& st, const std::string& unit) {
  auto n = splitUnit(unit);
  if (!n) return nullptr;
  auto it = st.options.templates.find(n->templ);
  return it == st.options.templates.end() ? nullptr : &it->second;
}

bool knobFails(const State& st, const std::string& unit, const char* action) {
  return st.unitFailures.count({unit, action}) > 0;
}

// Brings the interface of a tunnel up from its file; the error text otherwise.
std::optional<std::string> bringUp(State& st, const std::string& templ, const std::string& name,
                                   const std::string& path) {
  auto text = readConfigFile(path);
  if (text.index() == 1) return std::get<1>(text);
  auto parsed = parseConfig(std::get<0>(text));
  if (auto* err = std::get_if<std::string>(&parsed)) return *err;
  const auto& c = std::get<TunnelConfig>(parsed);
  std::vector<Address> addrs;
  for (const auto& a : splitList(value(c.iface, "address"))) {
    auto p = base::IPPrefix::parse(a.find('/') == std::string::npos
                                       ? a + (a.find(':') == std::string::npos ? "/32" : "/128")
                                       : a);
    if (!p) return fmt::format("Error: any valid prefix is expected rather than \"{}\".", a);
    addrs.push_back({p->addr(), p->bits(), "global"});
  }
  // Comes after all addresses are parsed, so a bad file or address returns its error before any
  // link is touched.
  addTunnelLink(st, name, addrs);
  Tunnel t;
  t.templ = templ;
  auto port = value(c.iface, "listenport");
  int sum = 0;
  for (unsigned char ch : name) sum += ch;
  // Without a ListenPort the port follows from the name, so it is the same on every run and lies
  // in 51820 to 52819. For "wg0" the characters add up to 119 + 103 + 48 = 270, which gives 52090.
  // Names made of the same characters get the same port.
  t.listenPort = port.empty() ? 51820 + sum % 1000 : std::stoi(port);
  t.privateKey = value(c.iface, "privatekey");
  t.publicKey = publicKeyOf(t.privateKey);
  auto mark = value(c.iface, "fwmark");
  // The dereference relies on checkConfig, which refuses any FwMark that parseFwmark cannot read.
  t.fwmark = mark.empty() ? 0 : *parseFwmark(mark);
  for (const auto& p : c.peers) {
    auto keepalive = value(p, "persistentkeepalive");
    // Both spellings of "off" are stored as an empty string, the form that dump turns back into
    // "off".
    if (keepalive == "0" || keepalive == "off") keepalive.clear();
    t.peers.push_back({value(p, "publickey"), value(p, "presharedkey"), value(p, "endpoint"),
                       value(p, "allowedips"), keepalive});
  }
  st.tunnels[name] = t;
  return std::nullopt;
}

// Undoes a tunnel whether its device carries the tunnel's own name or another one recorded in
// dialDevices. The recorded device is deleted before its entry is erased, since the name is read
// from that entry.
void tearDown(State& st, const std::string& name) {
  if (auto it = st.dialDevices.find(name); it != st.dialDevices.end()) {
    deleteLink(st, it->second);
    st.dialDevices.erase(it);
  }
  deleteLink(st, name);
  st.tunnels.erase(name);
}

Reply start(State& st, const std::string& unit) {
  auto& u = st.units[unit];
  // Starting an active unit changes nothing; an edited configuration file is read only after a
  // stop or through restart.
  if (u.active == "active") return ok();
  const std::string* dir = tunnelDir(st, unit);
  std::optional<std::string> err;
  // The knob is tested first, so a forced failure is reported without the configuration file being
  // read.
  if (knobFails(st, unit, "start")) {
    err = "start failure set by a knob";
  } else if (dir != nullptr) {
    auto n = *splitUnit(unit);
    std::string file = *dir + "/" + n.instance + ".conf";
    err = dialledTemplate(n.templ) ? bringUpDialled(st, n.templ, n.instance, file)
                                   : bringUp(st, n.templ, n.instance, file);
  }
  if (err) {
    // Clears whatever a failed start may have left, so that a failed unit keeps no link and no
    // tunnel entry under its name.
    if (dir != nullptr) tearDown(st, splitUnit(unit)->instance);
    u.active = "failed";
    return failed(1, fmt::format("Job for {} failed because the control process exited with error "
                                 "code. ({})\n", unit, *err));
  }
  u.active = "active";
  return ok();
}

Reply stop(State& st, const std::string& unit) {
  // A forced stop failure returns before any change: the tunnel stays up and the unit keeps its
  // state.
  if (knobFails(st, unit, "stop")) {
    return failed(1, fmt::format("Job for {} failed (stop failure set by a knob).\n", unit));
  }
  if (tunnelDir(st, unit) != nullptr) tearDown(st, splitUnit(unit)->instance);
  // Also turns a "failed" unit into "inactive", and works on a unit that was never started.
  st.units[unit].active = "inactive";
  return ok();
}

Reply restart(State& st, const std::string& unit) {
  // Tested before "restart-inactive", so a forced failure leaves the running tunnel alone and does
  // not use up the one-time knob.
  if (knobFails(st, unit, "restart")) {
    return failed(1, fmt::format("Job for {} failed (restart failure set by a knob).\n", unit));
  }
  if (knobFails(st, unit, "restart-inactive")) {
    // The job succeeded but the service exited right after: systemctl says
    // nothing, and the unit is found inactive afterwards. Once.
    st.unitFailures.erase({unit, "restart-inactive"});
    Reply r = stop(st, unit);
    return r.status != 0 ? r : ok();
  }
  // The stop is needed because start returns at once for an active unit and would not read the
  // file again. If the stop fails, nothing is started; if the start fails, the old tunnel is
  // already gone and the unit is left "failed".
  Reply r = stop(st, unit);
  return r.status != 0 ? r : start(st, unit);
}

bool isQuery(const std::string& verb) { return verb == "is-active" || verb == "is-enabled"; }

// The word is-active or is-enabled prints for one unit.
std::string answer(const State& st, const std::string& verb, const std::string& unit) {
  if (!unitInstalled(st, unit)) return "inactive";
  auto it = st.units.find(unit);
  // A unit that was never touched has no entry and answers with the defaults, inactive and
  // disabled. The state is const here, so asking adds no entry.
  Unit u = it == st.units.end() ? Unit{} : it->second;
  if (verb == "is-active") return u.active;
  return u.enabled ? "enabled" : "disabled";
}

// A line per unit in the order asked, all on standard output so that each
// unit keeps its line; success when any unit is in the state asked, as
// systemd answers. is-enabled stops at a unit that is not installed, with
// its message, as systemd 252 does.
Reply query(const State& st, const std::string& verb, const Args& units) {
  const bool active = verb == "is-active";
  std::string out;
  bool any = false;
  for (const auto& unit : units) {
    if (!active && !unitInstalled(st, unit)) {
      // The words of the units before this one stay in the output, ahead of the message.
      return failed(1, out + fmt::format("Failed to {} {}: Unit {} not found.\n", verb, unit, unit));
    }
    auto word = answer(st, verb, unit);
    any = any || word == (active ? "active" : "enabled");
    out += word + "\n";
  }
  // With one unit active and one failed, is-active prints "active" and "failed" and exits 0. When
  // none matches, is-active exits 3 and is-enabled 1.
  return Reply{out, any ? 0 : (active ? 3 : 1), false};
}

Reply verbOnUnit(State& st, const std::string& verb, const std::string& unit, bool now) {
  static const std::set<std::string> verbs{"is-active", "is-enabled", "enable", "disable",
                                           "start",     "stop",       "restart"};
  // An unknown verb is unmodelled even for a unit that is not installed, so this test comes before
  // the lookup.
  if (!verbs.count(verb)) return unmodelled("systemctl " + verb);
  if (!unitInstalled(st, unit)) {
    if (verb == "is-active") return failed(3, "inactive\n");
    // For a unit that is not installed, is-enabled exits 1 and the verbs that change state exit 5;
    // is-active was answered above with 3.
    return failed(verb == "is-enabled" ? 1 : 5,
                  fmt::format("Failed to {} {}: Unit {} not found.\n", verb, unit, unit));
  }
  if (isQuery(verb)) return query(st, verb, {unit});
  auto& u = st.units[unit];
  if (verb == "enable" || verb == "disable") {
    // The flag is set before the start or stop that --now asks for, and stays changed even when
    // that step fails.
    u.enabled = verb == "enable";
    if (!now) return ok();
    return u.enabled ? start(st, unit) : stop(st, unit);
  }
  if (verb == "start") return start(st, unit);
  if (verb == "stop") return stop(st, unit);
  // Only restart is left here, because the set above admits no other verb.
  return restart(st, unit);
}

}  // namespace

// Options may stand anywhere among the words. Only --now is known, and it matters just for enable
// and disable; the other verbs ignore it.
Reply runSystemctl(State& st, const Args& args) {
  bool now = false;
  Args words;
  for (const auto& a : args) {
    if (a == "--now") {
      now = true;
    } else if (a.starts_with("-")) {
      return unmodelled("option " + a);
    } else {
      words.push_back(a);
    }
  }
  if (words == Args{"daemon-reload"}) return ok();
  // Only the two queries take several units. "start a b" has three words and falls through to the
  // unmodelled answer below.
  if (words.size() > 2 && isQuery(words[0])) return query(st, words[0], Args(words.begin() + 1, words.end()));
  if (words.size() != 2) return unmodelled("systemctl arguments");
  return verbOnUnit(st, words[0], words[1], now);
}

// ---------------------------------------------------------- awg and wg --

namespace {

// The time of the last handshake, 0 for never. A peer with an endpoint defaults to an age of one
// second, one without to never. An entry for the peer's own key overrides that, and the "" entry
// applies only when the peer has none. With now = 1000 and an age of 30 the answer is 970.
std::int64_t handshakeAt(const State& st, const std::string& name, const Peer& p) {
  std::optional<std::int64_t> age = p.endpoint.empty() ? std::nullopt : std::optional<std::int64_t>(1);
  if (auto t = st.handshakes.find(name); t != st.handshakes.end()) {
    if (auto k = t->second.find(p.publicKey); k != t->second.end()) {
      age = k->second;
    } else if (auto all = t->second.find(""); all != t->second.end()) {
      age = all->second;
    }
  }
  return age ? st.options.now - *age : 0;
}

// Counters are kept per tunnel, not per peer, so every peer of a tunnel is shown with the same
// pair; a tunnel without an entry shows zeros.
std::pair<std::uint64_t, std::uint64_t> transferOf(const State& st, const std::string& name) {
  auto counters = st.transfer.find(name);
  return counters == st.transfer.end() ? std::pair<std::uint64_t, std::uint64_t>{0, 0} : counters->second;
}

std::string orNone(const std::string& v) { return v.empty() ? "(none)" : v; }

// The lines of `show dump` for one interface, in wg(8)'s fields; `prefix`
// is the interface's name and a tab when all interfaces are shown.
std::string dump(const State& st, const std::string& name, const Tunnel& t, const std::string& prefix) {
  // The mark is printed in hex with its prefix, so 51820 appears as 0xca6c; 0 means no mark and
  // prints "off".
  std::string out = prefix + fmt::format("{}\t{}\t{}\t{}\n", orNone(t.privateKey), t.publicKey, t.listenPort,
                                         t.fwmark == 0 ? "off" : fmt::format("{:#x}", t.fwmark));
  auto [rx, tx] = transferOf(st, name);
  for (const auto& p : t.peers) {
    out += prefix + fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", p.publicKey, orNone(p.presharedKey),
                                orNone(p.endpoint), orNone(base::join(splitList(p.allowedIps), ",")),
                                handshakeAt(st, name, p), rx, tx, p.keepalive.empty() ? "off" : p.keepalive);
  }
  return out;
}

// Each tool sees the tunnels of its own kernel module: wg those of
// wg-quick@, awg every other template's.
std::string allDump(const State& st, const std::string& program) {
  std::string out;
  for (const auto& [name, t] : st.tunnels) {
    // Compares two yes/no answers: the tunnel is listed when both are yes (wg-quick@ and wg) or
    // both are no.
    if ((t.templ == "wg-quick@") == (program == "wg")) out += dump(st, name, t, name + "\t");
  }
  return out;
}

}  // namespace

Reply runWgTool(State& st, const std::string& program, const Args& args) {
  if (args == Args{"show", "all", "dump"}) return ok(allDump(st, program));
  // "all" is accepted with dump only, which the line above has answered; with any other field it
  // is unmodelled, not looked up as an interface.
  if (args.size() != 3 || args[0] != "show" || args[1] == "all") {
    return unmodelled("only show <interface> <field> and show all dump");
  }
  const auto& name = args[1];
  const auto& what = args[2];
  static const std::set<std::string> fields{"public-key",        "listen-port", "endpoints",
                                            "latest-handshakes", "transfer",    "allowed-ips", "dump"};
  // Fields are checked before the interface, so an unknown field is unmodelled even when the
  // tunnel does not exist.
  if (!fields.count(what)) return unmodelled("show field " + what);
  auto it = st.tunnels.find(name);
  if (it == st.tunnels.end()) return failed(1, "Unable to access interface: No such device\n");
  const Tunnel& t = it->second;
  if (what == "public-key") return ok(t.publicKey + "\n");
  if (what == "listen-port") return ok(fmt::format("{}\n", t.listenPort));
  if (what == "dump") return ok(dump(st, name, t, ""));
  // The remaining fields print one line per peer, so a tunnel without peers gives empty output and
  // still succeeds.
  std::string out;
  auto [rx, tx] = transferOf(st, name);
  for (const auto& p : t.peers) {
    if (what == "endpoints") {
      out += fmt::format("{}\t{}\n", p.publicKey, orNone(p.endpoint));
    } else if (what == "latest-handshakes") {
      out += fmt::format("{}\t{}\n", p.publicKey, handshakeAt(st, name, p));
    } else if (what == "transfer") {
      out += fmt::format("{}\t{}\t{}\n", p.publicKey, rx, tx);
    } else {
      out += fmt::format("{}\t{}\n", p.publicKey, orNone(base::replaceAll(p.allowedIps, ",", " ")));
    }
  }
  return ok(out);
}

Reply runQuick(State& st, const std::string& program, const Args& args) {
  (void)st;
  if (args.size() != 2 || args[0] != "strip") return unmodelled("only strip FILE");
  const auto& conf = args[1];
  // Fifteen characters is the longest interface name Linux takes.
  static const std::regex nameRe("^[a-zA-Z0-9_=+.-]{1,15}$");
  std::string base = conf.substr(conf.rfind('/') + 1);
  // The path needs a slash; a bare "wg0.conf" is refused. The ending is tested before its five
  // characters are cut off, so the subtraction cannot go below zero.
  if (conf.find('/') == std::string::npos || !base.ends_with(".conf") ||
      !std::regex_match(base.substr(0, base.size() - 5), nameRe)) {
    return failed(1, program + ": The config file must be a valid interface name, followed by .conf\n");
  }
  auto text = readConfigFile(conf);
  if (text.index() == 1) return failed(1, program + ": " + std::get<1>(text) + "\n");
  // Parsed only to refuse a bad file. The output is built from the raw text, so comments, blank
  // lines and the order of keys survive.
  auto parsed = parseConfig(std::get<0>(text));
  if (auto* err = std::get_if<std::string>(&parsed)) return failed(1, program + ": " + *err + "\n");
  static const std::set<std::string> quickOnly{"address", "dns",    "mtu",      "table",     "preup",
                                               "postup",  "predown", "postdown", "saveconfig"};
  std::string out;
  auto lines = base::split(std::get<0>(text), '\n');
  // Text that ends in a newline splits into a last empty piece; left in, it would add a blank line
  // to the output.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (const auto& line : lines) {
    auto eq = line.find('=');
    // Drops these keys whatever section they stand in and however they are capitalised. A
    // commented-out "#DNS = ..." is kept, because its key reads "#dns".
    if (eq != std::string::npos && quickOnly.count(base::toLower(base::trimSpace(line.substr(0, eq))))) {
      continue;
    }
    out += line + "\n";
  }
  return ok(out);
}

// ------------------------------------------------------------------ ss --

Reply runSs(State& st, const Args& args) {
  if (args != Args{"-H", "-lun"} && args != Args{"-H", "-ltn"}) return unmodelled("ss arguments");
  std::string proto = args[1] == "-lun" ? "udp" : "tcp";
  // A set, so a configured listener that equals a tunnel's own socket is listed once.
  std::set<Listener> found;
  for (const auto& l : st.listeners) {
    if (l.protocol == proto) found.insert(l);
  }
  if (proto == "udp") {
    for (const auto& [name, t] : st.tunnels) {
      found.insert({"udp", "0.0.0.0", t.listenPort});
      found.insert({"udp", "[::]", t.listenPort});
    }
  }
  // IPv4 sockets first, then by port, as ss walks the kernel's tables.
  std::vector<Listener> rows(found.begin(), found.end());
  // "*" counts as IPv6 here, so such sockets sort after the IPv4 ones, together with the bracketed
  // addresses.
  auto v6 = [](const Listener& l) { return l.address == "*" || l.address.starts_with("["); };
  std::sort(rows.begin(), rows.end(), [&](const Listener& a, const Listener& b) {
    // false sorts before true, which puts IPv4 first; the address breaks ties so that the order is
    // fixed.
    return std::tuple(v6(a), a.port, a.address) < std::tuple(v6(b), b.port, b.address);
  });
  auto peerOf = [](const Listener& l) {
    if (l.address == "*") return std::string("*");
    return std::string(l.address.starts_with("[") ? "[::]" : "0.0.0.0");
  };
  // Widths of the widest address, port and peer, gathered over all rows before the first one is
  // printed, since every row is padded to them.
  std::size_t aw = 0, pw = 0, qw = 0;
  for (const auto& l : rows) {
    aw = std::max(aw, l.address.size());
    pw = std::max(pw, std::to_string(l.port).size());
    qw = std::max(qw, peerOf(l).size());
  }
  std::string out;
  for (const auto& l : rows) {
    out += fmt::format("{:<6} {:<6} {:<6} {:>{}}:{:<{}} {:>{}}:*\n", proto == "udp" ? "UNCONN" : "LISTEN",
                       0, proto == "udp" ? 0 : 128, l.address, aw, l.port, pw, peerOf(l), qw);
  }
  return ok(out);
}

void unitStateLines(const State& st, std::vector<std::string>& lines) {
  for (const auto& [name, u] : st.units) {
    // start, stop and enable create entries on first use. Skipping those back at the defaults
    // makes a unit that was started and stopped again read the same as one never touched.
    if (!u.enabled && u.active == "inactive") continue;
    lines.push_back(fmt::format("unit {} enabled={} active={}", name, u.enabled, u.active));
  }
  for (const auto& [name, t] : st.tunnels) {
    // The mark, the keepalive and the preshared keys are not part of the text, so a change in
    // those alone does not show in it.
    lines.push_back(fmt::format("tunnel {} listen-port {} public-key {}", name, t.listenPort, t.publicKey));
    for (const auto& p : t.peers) {
      lines.push_back(fmt::format("tunnel {} peer {} endpoint {} allowed-ips {}", name, p.publicKey,
                                  p.endpoint, p.allowedIps));
    }
  }
  // Only the configured listeners; the sockets that runSs derives from tunnels are covered by the
  // listen-port in the tunnel lines.
  for (const auto& l : st.listeners) {
    lines.push_back(fmt::format("listener {} {}:{}", l.protocol, l.address, l.port));
  }
}

}  // namespace velmor::testing::model
