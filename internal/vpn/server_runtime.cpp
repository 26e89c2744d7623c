// Listing servers: the server list with each server's observed state
// (server_units.hpp decides whether one runs), and who holds which
// listening port. Nothing here changes the router; a command that fails
// only makes a server look inactive.
#include <map>
#include <set>
#include <utility>

#include "internal/base/text.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/vpn/manager.hpp"

namespace velmor::vpn {

using base::fail;

namespace {

// The row of one server, its stored input checked again: a record edited
// by hand into something creation would refuse is not shown as if valid.
Result<Server> serverRow(const Manager& m, const Observation& seen, const ServerRecord& record) {
  auto preview = normalizeServerInput(record.input);
  if (!preview) return fail("VPN_STATE_INVALID");
  Server row;
  static_cast<ServerPreview&>(row) = std::move(*preview);
  row.caExpiresAt = record.caExpiry;
  row.certExpiresAt = record.certExpiry;
  row.canEnable = m.serverAdapterAvailable(row.transport);
  row.enableBlocker = row.canEnable ? "" : "VPN_SERVER_ADAPTER_UNAVAILABLE";
  Runtime rt = m.serverUnits().runtime(record, seen);
  row.active = rt.active;
  row.autostart = rt.enabled;
  VELMOR_ASSIGN_OR_RETURN(row.clientsTotal, m.serverStore().clientCount(record));
  row.managed = true;
  return row;
}

}  // namespace

Result<Manager::ServerList> Manager::serverList(const std::vector<ServerRecord>& records,
                                                const Observation& seen) const {
  ServerList list;
  list.collectedAt = base::formatTimestamp(now());
  for (const auto& r : records) {
    VELMOR_ASSIGN_OR_RETURN(auto row, serverRow(*this, seen, r));
    list.servers.push_back(std::move(row));
  }
  return list;
}

Result<Manager::ServerList> Manager::Servers(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (stateRoot().empty()) return serverList({}, Observation{});
  VELMOR_ASSIGN_OR_RETURN(auto records, store_.records());
  VELMOR_ASSIGN_OR_RETURN(Observation seen, observe(ctx, *runner_, serverUnits_.observation(records)));
  return serverList(records, seen);
}

Result<Server> Manager::ServerDetails(const Context& ctx, std::string_view transport,
                                      std::string_view name) {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(auto record, store_.load(transport, name));
  VELMOR_ASSIGN_OR_RETURN(Observation seen, observe(ctx, *runner_, serverUnits_.observation({record})));
  return serverRow(*this, seen, record);
}

Result<std::vector<ServerPortUse>> Manager::ServerPortUses(const Context& ctx) {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(auto records, store_.records());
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

Result<std::vector<std::string>> Manager::ServerClientNetworks() {
  std::lock_guard lock(mu_);
  std::vector<std::string> networks;
  if (stateRoot().empty()) return networks;
  VELMOR_ASSIGN_OR_RETURN(auto records, store_.records());
  for (const auto& r : records) {
    // As the server list shows it: normalised, refused when edited by hand
    // into something creation would refuse.
    auto preview = normalizeServerInput(r.input);
    if (!preview) return fail("VPN_STATE_INVALID");
    networks.push_back(preview->clientNetwork);
  }
  return networks;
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

Result<std::set<std::string>> Manager::EnabledServerNames() {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(auto records, store_.records());
  std::set<std::string> names;
  for (const auto& r : records) {
    if (r.enabled) names.insert(r.input.name);
  }
  return names;
}

}  // namespace velmor::vpn
