#include "internal/vpn/observe.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>

#include "internal/base/text.hpp"

namespace velmor::vpn {

using base::fail;

namespace {

template <class T>
T decimal(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  return ec == std::errc() && end == text.data() + text.size() ? v : T{};
}

std::string_view noneIsEmpty(std::string_view v) { return v == "(none)" ? std::string_view() : v; }

bool stateWord(std::string_view line) {
  return !line.empty() && std::ranges::all_of(line, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// The state words of an answer, in order. The output has standard error in
// it too, whose sentences (a warning of a changed unit file, a unit
// systemd does not know) are no state words.
std::vector<std::string> stateWords(const std::string& output) {
  std::vector<std::string> words;
  for (const auto& line : base::split(output, '\n')) {
    std::string_view word = base::trimSpace(line);
    if (stateWord(word)) words.emplace_back(word);
  }
  return words;
}

// Asks one question of all units at once. is-active answers a word for
// every unit; is-enabled stops at the first unit without a unit file and
// names it: that unit is neither, and the rest are asked again. An answer
// that stops without naming the next unit, or with more words than units,
// is no answer.
base::Status askUnits(const base::Context& ctx, base::CommandRunner& runner, const std::string& verb,
                      const std::vector<std::string>& units, std::map<std::string, Runtime, std::less<>>& out) {
  std::size_t next = 0;
  while (next < units.size()) {
    std::vector<std::string> args{verb};
    args.insert(args.end(), units.begin() + static_cast<std::ptrdiff_t>(next), units.end());
    auto answer = runner.Run(ctx, "systemctl", args);
    // An answer cut short by the deadline is no word about any unit.
    VELMOR_TRY(ctx.check());
    auto words = stateWords(answer.output);
    if (words.size() > units.size() - next) return fail("VPN_STATE_UNAVAILABLE: systemctl " + verb);
    for (const auto& word : words) {
      Runtime& rt = out[units[next++]];
      if (verb == "is-active") {
        rt.active = word == "active";
      } else {
        rt.enabled = word == "enabled";
      }
    }
    if (next == units.size()) break;
    if (answer.ok() || answer.output.find(units[next]) == std::string::npos) {
      return fail("VPN_STATE_UNAVAILABLE: systemctl " + verb);
    }
    out[units[next++]];
  }
  return {};
}

base::Status observeUnits(const base::Context& ctx, base::CommandRunner& runner, const std::vector<std::string>& units,
                          std::map<std::string, Runtime, std::less<>>& out) {
  // A unit that is not active (enabled) makes the exit status non-zero
  // when none is; the words say it for each.
  for (const char* verb : {"is-active", "is-enabled"}) VELMOR_TRY(askUnits(ctx, runner, verb, units, out));
  return {};
}

std::set<int> listeningPorts(const base::Context& ctx, base::CommandRunner& runner, const char* flag) {
  auto out = runner.Run(ctx, "ss", {"-H", flag});
  if (!out.ok()) return {};
  auto ports = socketPorts(out.output);
  return {ports.begin(), ports.end()};
}

}  // namespace

std::map<std::string, ToolInterface, std::less<>> parseDump(std::string_view text) {
  std::map<std::string, ToolInterface, std::less<>> out;
  std::string current;
  for (const auto& line : base::split(text, '\n')) {
    auto f = base::split(line, '\t');
    // Every line names its interface first; one that names none is no line of a dump.
    if (f.size() < 4 || f[0].empty()) continue;
    // The first line of an interface describes it; its peers follow.
    if (f[0] != current) {
      current = f[0];
      ToolInterface& i = out[current];
      i.publicKey = noneIsEmpty(f[2]);
      // A number no port can be is read as no port at all.
      i.listenPort = decimal<int>(f[3]);
      if (i.listenPort < 0 || i.listenPort > 65535) i.listenPort = 0;
      continue;
    }
    if (f.size() < 9) continue;
    PeerState p;
    p.publicKey = f[1];
    p.endpoint = noneIsEmpty(f[3]);
    p.latestHandshake = decimal<std::int64_t>(f[5]);
    p.rxBytes = decimal<std::uint64_t>(f[6]);
    p.txBytes = decimal<std::uint64_t>(f[7]);
    out[current].peers.push_back(std::move(p));
  }
  return out;
}

std::optional<std::map<std::string, LinkState, std::less<>>> parseLinks(std::string_view json) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(boost::json::string_view(json.data(), json.size()), ec);
  if (ec || !parsed.is_array()) return std::nullopt;
  std::map<std::string, LinkState, std::less<>> links;
  for (const auto& entry : parsed.get_array()) {
    const auto* link = entry.if_object();
    const auto* name = link ? link->if_contains("ifname") : nullptr;
    if (!name || !name->is_string()) continue;
    LinkState& state = links[std::string(name->get_string())];
    const auto* infos = link->if_contains("addr_info");
    if (!infos || !infos->is_array()) continue;
    for (const auto& info : infos->get_array()) {
      const auto* o = info.if_object();
      const auto* local = o ? o->if_contains("local") : nullptr;
      const auto* bits = o ? o->if_contains("prefixlen") : nullptr;
      if (!local || !local->is_string() || local->get_string().empty() || !bits || !bits->is_int64()) continue;
      state.addresses.push_back(std::string(local->get_string()) + "/" + std::to_string(bits->get_int64()));
      const auto* scope = o->if_contains("scope");
      if (!(scope && scope->is_string() && scope->get_string() == "link")) state.routable = true;
    }
  }
  return links;
}

std::vector<int> socketPorts(std::string_view ssOutput) {
  std::set<int> ports;
  for (const auto& row : base::split(ssOutput, '\n')) {
    auto f = base::fields(row);
    if (f.size() < 4) continue;
    // The local address:port column.
    auto colon = f[3].rfind(':');
    if (colon == std::string_view::npos) continue;
    auto port = base::parseUint16(base::trimSpace(f[3].substr(colon + 1)));
    if (port && *port >= 1) ports.insert(*port);
  }
  return {ports.begin(), ports.end()};
}

base::Result<Observation> observe(const base::Context& ctx, base::CommandRunner& runner,
                                  const ObservationRequest& request) {
  Observation o;
  VELMOR_TRY(observeUnits(ctx, runner, request.units, o.units_));
  auto addresses = runner.Run(ctx, "ip", {"-j", "address", "show"});
  if (auto links = addresses.ok() ? parseLinks(addresses.output) : std::nullopt) {
    o.links_ = std::move(*links);
    o.addressJSON_ = std::move(addresses.output);
    o.linksKnown_ = true;
  }
  for (const auto& tool : request.tools) {
    // Secrets are in the dump (private and preshared keys): it is parsed
    // here and goes nowhere else.
    auto dump = runner.Run(ctx, tool, {"show", "all", "dump"});
    if (dump.ok()) o.tools_[tool] = parseDump(dump.output);
  }
  if (request.udpSockets) o.udp_ = listeningPorts(ctx, runner, "-lun");
  if (request.tcpSockets) o.tcp_ = listeningPorts(ctx, runner, "-ltn");
  return o;
}

void ObservationRequest::add(const ObservationRequest& other) {
  units.insert(units.end(), other.units.begin(), other.units.end());
  tools.insert(other.tools.begin(), other.tools.end());
  udpSockets = udpSockets || other.udpSockets;
  tcpSockets = tcpSockets || other.tcpSockets;
}

Runtime Observation::unit(std::string_view unit) const {
  auto it = units_.find(unit);
  return it == units_.end() ? Runtime{} : it->second;
}

const LinkState* Observation::link(std::string_view name) const {
  auto it = links_.find(name);
  return it == links_.end() ? nullptr : &it->second;
}

const ToolInterface* Observation::tunnel(std::string_view tool, std::string_view name) const {
  auto t = tools_.find(tool);
  if (t == tools_.end()) return nullptr;
  auto it = t->second.find(name);
  return it == t->second.end() ? nullptr : &it->second;
}

const std::set<int>& Observation::listening(std::string_view protocol) const {
  return protocol == "tcp" ? tcp_ : udp_;
}

}  // namespace velmor::vpn
