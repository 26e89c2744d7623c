/*
 * Maps a stored server to its systemd unit and provider file, and judges from an observation
 * whether it is really serving. unit() ties the steps together: observation() uses it to say what
 * to look at, and runtime() uses it to find that unit in the result. The observation passed to
 * runtime() must therefore have been requested for the same record, or its unit and sockets may be
 * absent and the server looks stopped. The overload taking a context runs all the steps for one
 * record.
 */
#include "internal/vpn/server_units.hpp"

namespace velmor::vpn {

std::string ServerUnits::unit(const ServerRecord& record) const {
  const auto& t = record.input.transport;
  const auto& name = record.input.name;
  if (peerServerTransport(t)) {
    // The AWG2 row already knows whether the userspace unit is installed.
    const Source* src = findSource(*o_.sources, t);
    return src == nullptr ? std::string() : src->unitFor(name);
  }
  if (t == "openvpn") return "openvpn-server@" + name + ".service";
  if (t == "pptp") return "velmor-pptp-server@" + name + ".service";
  if (t == "l2tp") return "velmor-l2tp-server@" + name + ".service";
  return {};
}

std::string ServerUnits::providerPath(const ServerRecord& record) const {
  const auto& t = record.input.transport;
  if (peerServerTransport(t)) return o_.peers->configPath(record);
  if (t == "openvpn") return o_.openVPNDir + "/" + record.input.name + ".conf";
  return {};
}

ObservationRequest ServerUnits::observation(const std::vector<ServerRecord>& records) const {
  ObservationRequest request;
  for (const auto& r : records) {
    std::string u = unit(r);
    if (!u.empty()) request.units.push_back(std::move(u));
    const std::string& t = r.input.transport;
    if (peerServerTransport(t)) request.tools.insert(t == "wireguard" ? "wg" : "awg");
    // Once set, the flag stays set, so a single OpenVPN or L2TP record is enough to ask for the
    // UDP sockets.
    request.udpSockets = request.udpSockets || t == "openvpn" || t == "l2tp";
    request.tcpSockets = request.tcpSockets || t == "pptp";
  }
  return request;
}

Runtime ServerUnits::runtime(const ServerRecord& record, const Observation& seen) const {
  const std::string u = unit(record);
  if (u.empty()) return {};
  const auto& in = record.input;
  const Runtime rt = seen.unit(u);
  // Starts from what systemd reports; the checks below can turn it off but never on.
  bool active = rt.active;
  if (active && (peerServerTransport(in.transport) || in.transport == "openvpn")) {
    active = seen.link(in.name) != nullptr;
  }
  if (active && peerServerTransport(in.transport)) {
    // A unit still running an older file (or one edited by hand) does not
    // serve this server: the interface must carry the stored port and key.
    const ToolInterface* iface = seen.tunnel(in.transport == "wireguard" ? "wg" : "awg", in.name);
    auto keys = o_.peers->loadKeys(record);
    // The order matters: a missing interface or unreadable keys end the test before either is
    // dereferenced.
    active =
        iface && iface->listenPort == in.listenPort && keys && iface->publicKey == keys->publicKey;
  }
  auto listens = [&](std::string_view protocol, int port) {
    return seen.listening(protocol).contains(port);
  };
  if (active && in.transport == "openvpn") active = listens("udp", in.listenPort);
  if (active && in.transport == "l2tp")
    active = listens("udp", 500) && listens("udp", 4500) && listens("udp", 1701);
  if (active && in.transport == "pptp") active = listens("tcp", 1723);
  // The enabled state is passed on untouched, so a server judged stopped can still be set to start
  // at boot.
  return Runtime{active, rt.enabled};
}

Runtime ServerUnits::runtime(const base::Context& ctx, const ServerRecord& record) const {
  // A failed look makes the server look stopped, as it always has.
  auto seen = observe(ctx, *o_.runner, observation({record}));
  return seen ? runtime(record, *seen) : Runtime{};
}

}  // namespace velmor::vpn
