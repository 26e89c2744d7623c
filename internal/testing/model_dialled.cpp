// The tunnels of the modelled router that dial out (openvpn-client@,
// velmor-pptp-client@, velmor-l2tp-client@), openvpn's configuration check
// and the journal their units write, answering as the simulated router's
// units and journalctl do.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstring>

#include "internal/base/fs.hpp"
#include "internal/base/text.hpp"
#include "internal/testing/model_state.hpp"

namespace velmor::testing::model {

namespace {

void write(State& st, const std::string& unit, const std::string& text) {
  for (const auto& line : base::split(text, '\n')) {
    if (!line.empty()) st.journal.push_back({unit, st.options.now, line});
  }
}

// What openvpn itself refuses of a client file: no device, or a
// credential file it cannot read. `device` becomes the device it names.
std::optional<std::string> checkOpenVPN(const std::string& text, std::string& device) {
  for (const auto& raw : base::split(text, '\n')) {
    auto f = base::fields(raw);
    if (f.empty()) continue;
    if (f[0] == "dev" && f.size() == 2) device = f[1];
    if (f[0] == "auth-user-pass" && f.size() == 2) {
      auto auth = base::readFile(std::string(f[1]));
      auto lines = auth ? base::split(*auth, '\n') : std::vector<std::string>{};
      if (lines.size() < 2 || lines[0].empty() || lines[1].empty()) {
        return fmt::format("Options error: --auth-user-pass: cannot read {}", f[1]);
      }
    }
  }
  if (device.empty()) return "Options error: Please specify a --dev";
  return std::nullopt;
}

// What the provider program refuses of a PPP file.
std::optional<std::string> checkPPP(const std::string& text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  const auto* o = ec ? nullptr : v.if_object();
  if (o == nullptr) return "velmor-vpn-client-provider: the provider file is no JSON object";
  for (const char* key : {"endpoint", "username", "password"}) {
    const auto* x = o->if_contains(key);
    if (x == nullptr || !x->is_string() || x->as_string().empty()) {
      return fmt::format("velmor-vpn-client-provider: \"{}\" is missing", key);
    }
  }
  return std::nullopt;
}

}  // namespace

bool dialledTemplate(const std::string& templ) {
  return templ == "openvpn-client@" || templ == "velmor-pptp-client@" ||
         templ == "velmor-l2tp-client@";
}

std::optional<std::string> bringUpDialled(State& st, const std::string& templ,
                                          const std::string& name, const std::string& path) {
  auto text = base::readFile(path);
  if (!text) return fmt::format("{}: {}", path, std::strerror(text.error().sysErrno()));
  const std::string unit = templ + name + ".service";
  // A file of its own may name another device ("dev tun" is tun0).
  std::string device = name;
  auto refused = templ == "openvpn-client@" ? checkOpenVPN(*text, device) : checkPPP(*text);
  if (device == "tun") device = "tun0";
  if (refused) {
    write(st, unit, *refused);
    return refused;
  }
  // The unit runs from here on; whether the far end hands out an address
  // is the knob's to say (by default it does).
  auto it = st.dial.find(name);
  DialOutcome outcome = it != st.dial.end() ? it->second : DialOutcome{"10.77.0.2/24", ""};
  if (!outcome.address && outcome.failsStart) {
    write(st, unit, outcome.journal);
    return "the tunnel did not come up";
  }
  std::vector<Address> addrs;
  if (outcome.address) {
    auto p = base::IPPrefix::parse(*outcome.address);
    if (!p) return "bad address knob " + *outcome.address;
    addrs.push_back({p->addr(), p->bits(), "global"});
  }
  addTunnelLink(st, device, addrs);
  if (device != name) st.dialDevices[name] = device;
  write(st, unit, outcome.journal);
  if (outcome.address) {
    write(st, unit,
          templ == "openvpn-client@"
              ? "Initialization Sequence Completed"
              : "local IP address " + outcome.address->substr(0, outcome.address->find('/')));
  }
  return std::nullopt;
}

Reply runOpenVPN(State& st, const Args& args) {
  (void)st;
  if (args.size() != 3 || args[0] != "--config" || args[2] != "--show-tls")
    return unmodelled("openvpn arguments");
  if (!base::readFile(args[1]))
    return failed(
        1, fmt::format("Options error: In [CMD-LINE]:1: Error opening configuration file: {}\n",
                       args[1]));
  return ok("Available TLS Ciphers, listed in order of preference:\n\nTLS_AES_256_GCM_SHA384\n");
}

// `journalctl -u UNIT --since @S -n N --no-pager -o cat`: the unit's last N
// lines from S on.
Reply runJournalctl(State& st, const Args& args) {
  if (args.size() != 9 || args[0] != "-u" || args[2] != "--since" || !args[3].starts_with("@") ||
      args[4] != "-n" || args[6] != "--no-pager" || args[7] != "-o" || args[8] != "cat") {
    return unmodelled("journalctl arguments");
  }
  const std::int64_t since = std::stoll(args[3].substr(1));
  const std::size_t limit = std::stoul(args[5]);
  std::vector<std::string> lines;
  for (const auto& e : st.journal) {
    if (e.unit == args[1] && e.time >= since) lines.push_back(e.line);
  }
  if (lines.empty()) return ok("-- No entries --\n");
  if (lines.size() > limit)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(limit));
  return ok(base::join(lines, "\n") + "\n");
}

}  // namespace velmor::testing::model
