// Inbound servers: what a server is (its input, validated), the rules that
// keep two servers apart, and the manager's check of a new or changed one.
#include <algorithm>
#include <array>
#include <chrono>
#include <tuple>

#include "internal/base/netaddr.hpp"
#include "internal/base/text.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/vpn/manager.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn {

using base::fail;

namespace {

// A request passes through normalizeServerInput, which trims it, fills defaults from the transport
// table and runs the check helpers in turn; the first failure's code is what the caller sees. The
// helpers edit the input in place, so what is checked is also what ends up in the preview.
// Manager::ServerPreview then compares that normalised preview with the stored records and the
// router's ports while holding mu_. The conflict check relies on normalised ports and transport
// names, so it has to come second.
struct ServerTransportRow {
  std::string_view transport;
  int defaultPort;
  bool fixedPort;  // the port is part of the protocol, not a choice
};

// A transport is accepted only if it has a row here. A new row is also treated as UDP unless
// serverProtocol is changed with it.
constexpr std::array<ServerTransportRow, 6> kServerTransports{{
    {"wireguard", 51820, false},
    {"amneziawg", 51821, false},
    {"amneziawgv3", 51822, false},
    {"openvpn", 1194, false},
    {"l2tp", 1701, true},
    {"pptp", 1723, true},
}};

// The match is exact, so callers lower-case first. The pointer refers to the static table and
// stays valid; null means an unknown transport.
const ServerTransportRow* serverTransportRow(std::string_view transport) {
  for (const auto& row : kServerTransports) {
    if (row.transport == transport) return &row;
  }
  return nullptr;
}

std::string trimmed(std::string_view s) { return std::string(base::trimSpace(s)); }

// Also accepts an IPv4 address written in IPv6-mapped form, which ipv4Prefix refuses.
bool ipv4Address(std::string_view text) {
  auto ip = base::IPAddr::parse(text);
  return ip && (ip->is4() || ip->is4In6());
}

// An IPv4 prefix in CIDR notation.
base::Result<base::IPPrefix> ipv4Prefix(std::string_view text) {
  auto prefix = base::IPPrefix::parse(text);
  if (!prefix || !prefix->addr().is4()) return fail("not an IPv4 prefix");
  return *prefix;
}

base::Status checkListen(ServerInput& in, const ServerTransportRow& row) {
  // The default goes in before the fixed-port test: l2tp with port 0 becomes 1701 and passes,
  // while l2tp with 1702 fails.
  if (in.listenPort == 0) in.listenPort = row.defaultPort;
  if (row.fixedPort && in.listenPort != row.defaultPort) return fail("VPN_SERVER_LISTEN_INVALID");
  if (in.listenPort < 1 || in.listenPort > 65535) return fail("VPN_SERVER_LISTEN_INVALID");
  if (in.listenAddress.empty()) in.listenAddress = "0.0.0.0";
  if (!ipv4Address(in.listenAddress)) return fail("VPN_SERVER_LISTEN_INVALID");
  return {};
}

base::Status checkNetworks(const ServerInput& in) {
  auto server = ipv4Prefix(in.serverAddress);
  if (!server || server->addr().isUnspecified()) return fail("VPN_SERVER_NETWORK_INVALID");
  auto clients = ipv4Prefix(in.clientNetwork);
  if (!clients || clients->masked() != server->masked()) return fail("VPN_SERVER_NETWORK_INVALID");
  return {};
}

base::Status checkLists(ServerInput& in) {
  // DNS entries are kept as typed; only their meaning is checked, and that
  // nothing around the address could break the profile line they land in.
  for (const auto& dns : in.dns) {
    // The control check reads the untrimmed text, because a trailing line break that trimming
    // hides from the parser would still be stored.
    if (!base::IPAddr::parse(base::trimSpace(dns)) || base::hasControl(dns)) return fail("VPN_CONFIG_INVALID");
  }
  for (auto& wan : in.wanInterfaces) {
    wan = trimmed(wan);
    if (!validName(wan)) return fail("VPN_CONFIG_INVALID");
  }
  return {};
}

bool validPort(std::string_view text) {
  auto port = base::parseUint16(text);
  return port && *port >= 1;
}

base::Status checkEndpoint(const ServerInput& in) {
  // An endpoint is optional here; only one that is given must be a valid host and port.
  if (in.publishedEndpoint.empty()) return {};
  auto hp = base::splitHostPort(in.publishedEndpoint);
  // The endpoint becomes a line of every client profile: a line break in
  // it, of any kind a reader might honour, would let the text add keys of
  // its own (PostUp runs commands on the client) to configurations handed
  // to users.
  if (!hp || base::trimSpace(hp->host).empty() || !validPort(hp->port) ||
      base::hasControl(in.publishedEndpoint)) {
    return fail("VPN_SERVER_ENDPOINT_REQUIRED");
  }
  return {};
}

base::Status checkDestinations(ServerInput& in) {
  // Exactly 256 entries pass; the 257th fails before any is parsed.
  if (in.accessDestinations.size() > kMaxAccessDestinations) return fail("VPN_CONFIG_INVALID");
  for (auto& dest : in.accessDestinations) {
    dest = trimmed(dest);
    if (!ipv4Prefix(dest)) return fail("VPN_CONFIG_INVALID");
  }
  return {};
}

// Calendar years, as a certificate's validity is counted; 29 February moves
// on to 1 March in a year without one.
base::SystemTime addYears(base::SystemTime t, int years) {
  using namespace std::chrono;
  // The time of day is set aside so that the year is added to the date alone, then put back.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  ymd = year_month_day{ymd.year() + std::chrono::years(years), ymd.month(), ymd.day()};
  // sys_days counts an invalid 29 February as 28 days after the 1st: 2024-02-29 plus 50 years
  // gives 2074-03-01.
  return sys_days(ymd) + (t - day);
}

std::string secondsTimestamp(base::SystemTime t) {
  return base::formatTimestamp(std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

bool serverTransport(std::string_view transport) {
  return serverTransportRow(transport) != nullptr;
}

bool peerServerTransport(std::string_view transport) { return wireGuardFamily(transport); }

std::string serverProtocol(std::string_view transport) {
  return transport == "pptp" ? "tcp" : "udp";
}

std::string serverKey(std::string_view transport, std::string_view name) {
  return std::string(transport) + "--" + std::string(name);
}

// Not limited to IPv4, unlike the checks above.
std::string networkString(std::string_view text) {
  auto prefix = base::IPPrefix::parse(text);
  if (!prefix) return std::string(text);
  return prefix->masked().toString();
}

base::Result<ServerPreview> normalizeServerInput(ServerInput in) {
  in.name = trimmed(in.name);
  in.transport = base::toLower(base::trimSpace(in.transport));
  in.listenAddress = trimmed(in.listenAddress);
  in.serverAddress = trimmed(in.serverAddress);
  in.clientNetwork = trimmed(in.clientNetwork);
  in.publishedEndpoint = trimmed(in.publishedEndpoint);
  if (!validName(in.name)) return fail("VPN_INVALID_NAME");
  const ServerTransportRow* row = serverTransportRow(in.transport);
  if (row == nullptr) return fail("VPN_METHOD_NOT_ALLOWED");
  VELMOR_TRY(checkListen(in, *row));
  VELMOR_TRY(checkNetworks(in));
  VELMOR_TRY(checkLists(in));
  VELMOR_TRY(checkEndpoint(in));
  VELMOR_TRY(checkDestinations(in));
  ServerPreview preview;
  // Moves only the ServerInput part of the preview. It must follow every check, since they read
  // and edit the input that is emptied here.
  static_cast<ServerInput&>(preview) = std::move(in);
  preview.canEnable = false;
  preview.enableBlocker = "VPN_SERVER_ADAPTER_UNAVAILABLE";
  return preview;
}

// Compares against every stored record, enabled or not, leaving out the server being changed; a
// null current leaves out none. The type is written vpn::ServerPreview because Manager has a
// method of that name.
Status Manager::validateServerConflicts(const ServerRecord* current,
                                        const vpn::ServerPreview& candidate) const {
  VELMOR_ASSIGN_OR_RETURN(auto all, store_.records());
  std::vector<ServerRecord> others;
  for (auto& r : all) {
    bool self = current != nullptr && r.input.transport == current->input.transport &&
                r.input.name == current->input.name;
    if (!self) others.push_back(std::move(r));
  }
  const std::string protocol = serverProtocol(candidate.transport);
  for (const auto& r : others) {
    // One L2TP server at most: IPsec and xl2tpd serve the whole router.
    if (candidate.transport == "l2tp" && r.input.transport == "l2tp")
      return fail("VPN_SERVER_LISTEN_CONFLICT");
    // The listen address plays no part: the same port on two addresses still conflicts. UDP 1723
    // does not clash with pptp, which uses TCP.
    if (serverProtocol(r.input.transport) == protocol &&
        r.input.listenPort == candidate.listenPort) {
      return fail("VPN_SERVER_LISTEN_CONFLICT");
    }
  }
  auto mine = ipv4Prefix(candidate.clientNetwork);
  if (!mine) return fail("VPN_SERVER_NETWORK_INVALID");
  const base::IPPrefix a = mine->masked();
  for (const auto& r : others) {
    auto theirs = ipv4Prefix(r.input.clientNetwork);
    // A stored network that does not parse is reported as bad state, not as a fault in the
    // candidate.
    if (!theirs) return fail("VPN_STATE_INVALID");
    const base::IPPrefix b = theirs->masked();
    if (a.contains(b.addr()) || b.contains(a.addr())) return fail("VPN_SERVER_NETWORK_OVERLAP");
  }
  return {};
}

Result<CheckedServer> Manager::ServerPreview(const Context& ctx,
                                                  std::string_view currentTransport,
                                                  std::string_view currentName,
                                                  const ServerInput& input) {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(auto preview, normalizeServerInput(input));
  std::optional<ServerRecord> current;
  // A blank current name means a new server, and only then must the name pass validNewName.
  // Otherwise the record must load.
  if (!base::trimSpace(currentName).empty()) {
    VELMOR_ASSIGN_OR_RETURN(current, store_.load(currentTransport, currentName));
  } else if (!validNewName(preview.name)) {
    return fail("VPN_INVALID_NAME");
  }
  // Points into current, which has to outlive both checks below.
  const ServerRecord* cur = current ? &*current : nullptr;
  VELMOR_TRY(validateServerConflicts(cur, preview));
  VELMOR_TRY(serverPortAvailable(ctx, cur, preview));
  // Lifts the blocker that normalizeServerInput sets on every preview.
  if (serverAdapterAvailable(preview.transport)) {
    preview.canEnable = true;
    preview.enableBlocker.clear();
  }
  // Expiry dates are counted from the moment of the preview. Other transports leave them empty,
  // which drops them from the JSON.
  if (preview.transport == "openvpn") {
    preview.caExpiresAt = secondsTimestamp(addYears(now(), 100));
    preview.certExpiresAt = secondsTimestamp(addYears(now(), 50));
  }
  return CheckedServer(std::move(preview));
}

Result<std::string> Manager::ServerConfiguration(std::string_view transport,
                                                 std::string_view name) {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(auto record, store_.load(transport, name));
  const std::string path = serverUnits_.providerPath(record);
  // An empty path means there is no configuration file to show for this server.
  if (path.empty()) return fail("VPN_METHOD_NOT_ALLOWED");
  auto text = trustedConfig(path);
  if (!text) return fail("VPN_CONFIG_INVALID");
  return *text;
}

}  // namespace velmor::vpn
