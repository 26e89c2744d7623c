// Observing servers: whether each one really serves its stored
// configuration, the server list, and who holds which listening port.
// Nothing here changes the router; a command that fails only makes a
// server look inactive.
#include <map>
#include <set>
#include <utility>

#include "internal/base/text.hpp"
#include "internal/vpn/manager.hpp"

namespace velmor::vpn {

using base::fail;

namespace {

// The local address:port column of each `ss -H` row, as views into the
// output.
std::vector<std::string_view> localAddresses(std::string_view ssOutput) {
  std::vector<std::string_view> out;
  while (!ssOutput.empty()) {
    auto end = ssOutput.find('\n');
    auto f = base::fields(ssOutput.substr(0, end));
    if (f.size() >= 4) out.push_back(f[3]);
    ssOutput.remove_prefix(end == std::string_view::npos ? ssOutput.size() : end + 1);
  }
  return out;
}

bool outputIs(const base::CommandOutput& out, std::string_view want) {
  return out.ok() && base::trimSpace(out.output) == want;
}

}  // namespace

std::vector<int> socketPorts(std::string_view ssOutput) {
  std::set<int> ports;
  for (auto local : localAddresses(ssOutput)) {
    auto colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    auto port = base::parseUint16(base::trimSpace(local.substr(colon + 1)));
    if (port && *port >= 1) ports.insert(*port);
  }
  return {ports.begin(), ports.end()};
}

bool Manager::serverSocketListening(const Context& ctx, std::string_view flag, int port) {
  auto out = runner().Run(ctx, "ss", {"-H", std::string(flag)});
  if (!out.ok()) return false;
  const std::string suffix = ":" + std::to_string(port);
  for (auto local : localAddresses(out.output)) {
    if (local.ends_with(suffix)) return true;
  }
  return false;
}

Runtime Manager::serverRuntime(const Context& ctx, const ServerRecord& record) {
  const std::string unit = serverUnit(record);
  if (unit.empty()) return {};
  const auto& in = record.input;
  bool active = state(ctx, "is-active", unit) == "active";
  if (active && (peerServerTransport(in.transport) || in.transport == "openvpn")) {
    active = runner().Run(ctx, "ip", {"-j", "link", "show", "dev", in.name}).ok();
  }
  if (active && peerServerTransport(in.transport)) {
    // A unit still running an older file (or one edited by hand) does not
    // serve this server: the interface must carry the stored port and key.
    const std::string tool = in.transport == "wireguard" ? "wg" : "awg";
    auto port = runner().Run(ctx, tool, {"show", in.name, "listen-port"});
    auto key = runner().Run(ctx, tool, {"show", in.name, "public-key"});
    auto keys = loadPeerServerKeys(record);
    active =
        outputIs(port, std::to_string(in.listenPort)) && keys && outputIs(key, keys->publicKey);
  }
  if (active && in.transport == "openvpn")
    active = serverSocketListening(ctx, "-lun", in.listenPort);
  if (active && in.transport == "l2tp") {
    for (int port : {500, 4500, 1701}) {
      active = serverSocketListening(ctx, "-lun", port);
      if (!active) break;
    }
  }
  if (active && in.transport == "pptp") active = serverSocketListening(ctx, "-ltn", 1723);
  bool enabled = state(ctx, "is-enabled", unit) == "enabled";
  return Runtime{active, enabled};
}

namespace {

// The row of one server, its stored input checked again: a record edited
// by hand into something creation would refuse is not shown as if valid.
Result<Server> serverRow(Manager& m, const Context& ctx, const ServerRecord& record) {
  auto preview = normalizeServerInput(record.input);
  if (!preview) return fail("VPN_STATE_INVALID");
  Server row;
  static_cast<ServerPreview&>(row) = std::move(*preview);
  row.caExpiresAt = record.caExpiry;
  row.certExpiresAt = record.certExpiry;
  row.canEnable = m.serverAdapterAvailable(row.transport);
  row.enableBlocker = row.canEnable ? "" : "VPN_SERVER_ADAPTER_UNAVAILABLE";
  Runtime rt = m.serverRuntime(ctx, record);
  row.active = rt.active;
  row.autostart = rt.enabled;
  VELMOR_ASSIGN_OR_RETURN(auto clients, m.serverClients(record));
  row.clientsTotal = static_cast<std::int64_t>(clients.size());
  row.managed = true;
  return row;
}

}  // namespace

Result<Manager::ServerList> Manager::Servers(const Context& ctx) {
  std::lock_guard lock(mu);
  ServerList list;
  list.collectedAt = base::formatTimestamp(now());
  if (stateRoot().empty()) return list;
  VELMOR_ASSIGN_OR_RETURN(auto records, serverRecords());
  for (const auto& r : records) {
    VELMOR_ASSIGN_OR_RETURN(auto row, serverRow(*this, ctx, r));
    list.servers.push_back(std::move(row));
  }
  return list;
}

Result<Server> Manager::ServerDetails(const Context& ctx, std::string_view transport,
                                      std::string_view name) {
  std::lock_guard lock(mu);
  VELMOR_ASSIGN_OR_RETURN(auto record, loadServer(transport, name));
  return serverRow(*this, ctx, record);
}

Result<std::vector<ServerPortUse>> Manager::ServerPortUses(const Context& ctx) {
  std::lock_guard lock(mu);
  VELMOR_ASSIGN_OR_RETURN(auto records, serverRecords());
  // Keyed by (protocol, port): "tcp" sorts before "udp", then ports rise.
  std::map<std::pair<std::string, int>, ServerPortUse> uses;
  for (const auto& r : records) {
    std::string protocol = serverProtocol(r.input.transport);
    uses[{protocol, r.input.listenPort}] =
        ServerPortUse{protocol, r.input.listenPort, r.input.transport + "/" + r.input.name};
  }
  if (!serverPortInventory()) return fail("VPN_PORT_INVENTORY_UNAVAILABLE");
  for (const auto& [protocol, flag] : {std::pair{"udp", "-lun"}, std::pair{"tcp", "-ltn"}}) {
    auto out = runner().Run(ctx, "ss", {"-H", flag});
    if (!out.ok()) return fail("VPN_PORT_INVENTORY_UNAVAILABLE");
    for (int port : socketPorts(out.output)) {
      // A server's own socket keeps its server as the owner.
      uses.try_emplace({protocol, port}, ServerPortUse{protocol, port, "system"});
    }
  }
  std::vector<ServerPortUse> rows;
  for (auto& [key, use] : uses) rows.push_back(std::move(use));
  return rows;
}

Status Manager::serverPortAvailable(const Context& ctx, const ServerRecord* current,
                                    const vpn::ServerPreview& candidate) {
  if (!serverPortInventory()) return {};
  const std::string protocol = serverProtocol(candidate.transport);
  // The server being edited may well be listening on its own port.
  if (current != nullptr && current->input.listenPort == candidate.listenPort &&
      serverProtocol(current->input.transport) == protocol) {
    return {};
  }
  auto out = runner().Run(ctx, "ss", {"-H", protocol == "tcp" ? "-ltn" : "-lun"});
  if (!out.ok()) return fail("VPN_PORT_INVENTORY_UNAVAILABLE");
  for (int port : socketPorts(out.output)) {
    if (port == candidate.listenPort) return fail("VPN_SERVER_LISTEN_CONFLICT");
  }
  return {};
}

}  // namespace velmor::vpn
