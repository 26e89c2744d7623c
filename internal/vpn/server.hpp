// Inbound servers of the VPN manager: the request and stored records, the
// listing rows and the client records. Their files are read by ServerStore
// (server_store.hpp), the peer servers' keys and configurations written by
// PeerServerFiles (peer_server_files.hpp), and the operations are methods
// of Manager (manager.hpp); what needs none of them lives here as free
// functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/timestamp.hpp"

namespace velmor::vpn {

// The most access destinations one server may have: each becomes a rule of
// the server firewall and an allowed network of every client profile, and a
// router carries a few hundred of them, not tens of thousands.
inline constexpr std::size_t kMaxAccessDestinations = 256;

// What the administrator asks for; also stored, normalised, in the record.
struct ServerInput {
  std::string name;
  std::string transport;
  std::string listenAddress;
  int listenPort = 0;
  std::vector<std::string> wanInterfaces = {};
  std::string serverAddress;
  std::string clientNetwork;
  std::vector<std::string> dns = {};
  std::string publishedEndpoint;
  std::vector<std::string> accessDestinations = {};
  bool internetAccess = false;
  bool clientIsolation = false;

  bool operator==(const ServerInput&) const = default;

  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::OmitEmpty;
    return std::tuple{field("name", &ServerInput::name),
                      field("transport", &ServerInput::transport),
                      field("listen_address", &ServerInput::listenAddress),
                      field("listen_port", &ServerInput::listenPort),
                      field("wan_interfaces", &ServerInput::wanInterfaces, OmitEmpty),
                      field("server_address", &ServerInput::serverAddress),
                      field("client_network", &ServerInput::clientNetwork),
                      field("dns", &ServerInput::dns, OmitEmpty),
                      field("published_endpoint", &ServerInput::publishedEndpoint, OmitEmpty),
                      field("access_destinations", &ServerInput::accessDestinations, OmitEmpty),
                      field("internet_access", &ServerInput::internetAccess),
                      field("client_isolation", &ServerInput::clientIsolation)};
  }
};

// servers/<transport>--<name>.json under the state root.
struct ServerRecord {
  int schema = 1;
  ServerInput input;
  bool enabled = false;
  std::string createdAt;
  std::string updatedAt;
  std::string caExpiry;
  std::string certExpiry;
  bool pptpAccepted = false;

  bool operator==(const ServerRecord&) const = default;

  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::OmitEmpty;
    return std::tuple{field("schema", &ServerRecord::schema),
                      field("input", &ServerRecord::input),
                      field("enabled", &ServerRecord::enabled),
                      field("created_at", &ServerRecord::createdAt),
                      field("updated_at", &ServerRecord::updatedAt),
                      field("ca_expiry", &ServerRecord::caExpiry, OmitEmpty),
                      field("cert_expiry", &ServerRecord::certExpiry, OmitEmpty),
                      field("pptp_risk_accepted", &ServerRecord::pptpAccepted, OmitEmpty)};
  }
};

// The result of validation: the normalised input, flattened, and whether
// the transport can be enabled here.
struct ServerPreview : ServerInput {
  bool canEnable = false;
  std::string enableBlocker;
  std::string caExpiresAt;
  std::string certExpiresAt;

  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::OmitEmpty;
    return std::tuple_cat(ServerInput::jsonFields(),
                          std::tuple{field("can_enable", &ServerPreview::canEnable),
                                     field("enable_blocker", &ServerPreview::enableBlocker, OmitEmpty),
                                     field("ca_expires_at", &ServerPreview::caExpiresAt, OmitEmpty),
                                     field("certificate_expires_at", &ServerPreview::certExpiresAt, OmitEmpty)});
  }
};

// One row of the server list.
struct Server : ServerPreview {
  bool active = false;
  bool autostart = false;
  bool managed = true;
  std::int64_t clientsTotal = 0;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple_cat(ServerPreview::jsonFields(),
                          std::tuple{field("active", &Server::active), field("autostart", &Server::autostart),
                                     field("managed", &Server::managed),
                                     field("clients_total", &Server::clientsTotal)});
  }
};

// One listening port of the router and who holds it.
struct ServerPortUse {
  std::string protocol;  // "tcp" or "udp"
  int port = 0;
  std::string owner;  // "<transport>/<name>" or "system"

  bool operator==(const ServerPortUse&) const = default;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("protocol", &ServerPortUse::protocol), field("port", &ServerPortUse::port),
                      field("owner", &ServerPortUse::owner)};
  }
};

// A row of server-secrets/<transport>--<server>/clients.json.
struct ServerClientRecord {
  std::string name;
  std::string serial;
  std::string address;
  std::string publicKey;
  std::string createdAt;
  std::string expiresAt;

  bool operator==(const ServerClientRecord&) const = default;

  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::OmitEmpty;
    return std::tuple{field("name", &ServerClientRecord::name),
                      field("serial", &ServerClientRecord::serial),
                      field("address", &ServerClientRecord::address, OmitEmpty),
                      field("public_key", &ServerClientRecord::publicKey, OmitEmpty),
                      field("created_at", &ServerClientRecord::createdAt),
                      field("expires_at", &ServerClientRecord::expiresAt)};
  }
};

// A row of the client list reply.
struct ServerClient {
  std::string name;
  std::string address;
  std::string createdAt;
  std::string expiresAt;
  bool canDownload = false;

  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::OmitEmpty;
    return std::tuple{field("name", &ServerClient::name), field("address", &ServerClient::address, OmitEmpty),
                      field("created_at", &ServerClient::createdAt),
                      field("expires_at", &ServerClient::expiresAt, OmitEmpty),
                      field("can_download", &ServerClient::canDownload)};
  }
};

struct ServerClientList {
  std::string serverName;
  std::string transport;
  std::vector<ServerClient> clients = {};
  std::string collectedAt;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("server_name", &ServerClientList::serverName),
                      field("transport", &ServerClientList::transport),
                      field("clients", &ServerClientList::clients),
                      field("collected_at", &ServerClientList::collectedAt)};
  }
};

struct ClientIssueResult {
  std::string name;
  std::string certificateExpiresAt;
  std::string downloadToken;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("name", &ClientIssueResult::name),
                      field("certificate_expires_at", &ClientIssueResult::certificateExpiresAt),
                      field("download_token", &ClientIssueResult::downloadToken)};
  }
};

// A profile waiting for its one download; in memory only.
struct ServerExport {
  std::string owner;
  std::string transport;
  std::string serverName;
  std::string clientName;
  std::string certExpires;
  std::string config;
  base::SystemTime expiresAt;
};

inline constexpr int kServerSchema = 1;
// How long a download token lives.
inline constexpr auto kExportLifetime = std::chrono::seconds(300);

// The six transports a server may have, and their defaults.
bool serverTransport(std::string_view transport);
// "wireguard", "amneziawg" and "amneziawgv3".
bool peerServerTransport(std::string_view transport);
// "tcp" for pptp, "udp" for every other transport.
std::string serverProtocol(std::string_view transport);

// Checks and normalises a server input (trimming, defaults). On success the
// preview holds the normalised input with can_enable false and the blocker
// "VPN_SERVER_ADAPTER_UNAVAILABLE"; the first failing check's code
// otherwise.
[[nodiscard]] base::Result<ServerPreview> normalizeServerInput(ServerInput input);

// 10.8.0.1/24 -> 10.8.0.0/24; the text as given when it does not parse.
std::string networkString(std::string_view prefix);

// "<transport>--<name>", the stem of a server's record and secret directory.
std::string serverKey(std::string_view transport, std::string_view name);

// The file in a server's secret directory that marks a creation or
// deletion in progress: start-up removes a marked directory whose record
// is missing, and leaves every unmarked one alone.
std::string unfinishedMarker(std::string_view secretDir);

// Keys: base64 of 32 bytes from `random`, the private key clamped for
// X25519; "VPN_SERVER_KEY_FAILED" when the random source fails.
using RandomSource = std::function<base::Result<std::string>(std::size_t)>;
struct KeyPair {
  std::string privateKey;
  std::string publicKey;
};
[[nodiscard]] base::Result<KeyPair> generateWGKeypair(const RandomSource& random);
[[nodiscard]] base::Result<std::string> generatePSK(const RandomSource& random);
// The base64 public key of a base64 private key: "VPN_SERVER_KEY_INVALID"
// when it is not 32 bytes of base64.
[[nodiscard]] base::Result<std::string> wgPublicKey(std::string_view privateKey);

// The next free client address a.b.c.d/32 of the server's network.
[[nodiscard]] base::Result<std::string> allocateClientIPv4(const std::vector<ServerClientRecord>& clients,
                                                           const ServerRecord& server);
// The AllowedIPs of a client profile.
std::string peerClientAllowedIPs(const ServerRecord& server);

// The AmneziaWG obfuscation lines of a server or client configuration:
// AWG2 for "amneziawg", AWG3 ending with the header-protection key for
// "amneziawgv3", nothing for "wireguard".
std::string awgParameterSet(std::string_view transport, std::string_view headerProtectionKey);

}  // namespace velmor::vpn
