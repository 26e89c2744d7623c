/*
 * Writes the configuration of a PPTP or L2TP/IPsec server and issues its client profiles.
 * createSecrets stores the L2TP preshared key, issue allocates an address and stores a client
 * password, and write reads both secrets back to render the settings for pppd and for pptpd, or
 * for strongSwan and xl2tpd. For L2TP createSecrets has to come first, as issue and write fail
 * without the key file. issue does not store the client record it returns; the client enters
 * chap-secrets when write runs after the store lists it.
 */
#include "internal/vpn/ppp_server_files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/base64.hpp"
#include "internal/base/fs.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/base/text.hpp"
#include "internal/base/timestamp.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn {

using base::fail;

namespace {

std::string withoutLength(std::string_view address) {
  return std::string(address.substr(0, address.find('/')));
}

std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& l : items) out += l + "\n";
  return out;
}

base::Status writeFile(const std::string& path, const std::string& text) {
  if (!statefile::Bytes(path, text, 0600, kConfigReader)) return fail("VPN_STATE_WRITE_FAILED");
  return {};
}

std::uint32_t v4Number(const base::IPAddr& a) {
  auto b = a.bytes();
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

std::string v4Text(std::uint32_t n) {
  return base::IPAddr::v4({static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)})
      .toString();
}

}  // namespace

base::Result<std::vector<std::string>> mappableHosts(std::string_view prefix) {
  VELMOR_ASSIGN_OR_RETURN(base::IPPrefix p, base::IPPrefix::parse(prefix));
  if (!p.addr().is4() || p.bits() < 24 || p.bits() > 30) return fail("VPN_SERVER_NETWORK_INVALID");
  const std::uint32_t network = v4Number(p.masked().addr());
  const std::uint32_t size = std::uint32_t{1} << (32 - p.bits());
  std::vector<std::string> out;
  for (std::uint32_t i = 1; i + 1 < size; ++i) out.push_back(v4Text(network + i));
  return out;
}

base::Result<std::pair<std::string, std::string>> clientPoolRange(const ServerRecord& record) {
  VELMOR_ASSIGN_OR_RETURN(auto hosts, mappableHosts(record.input.clientNetwork));
  const std::string own = withoutLength(record.input.serverAddress);
  std::erase(hosts, own);
  if (hosts.size() < 2) return fail("VPN_SERVER_NETWORK_INVALID");
  return std::pair{hosts.front(), hosts.back()};
}

base::Result<std::string> pptpPoolRange(std::string_view first, std::string_view last) {
  auto a = base::IPAddr::parse(first);
  auto b = base::IPAddr::parse(last);
  if (!a || !b || !a->is4() || !b->is4() || (v4Number(*a) >> 8) != (v4Number(*b) >> 8)) {
    return fail("VPN_SERVER_NETWORK_INVALID");
  }
  return std::string(first) + "-" + std::to_string(v4Number(*b) & 0xff);
}

std::string PPPServerFiles::providerDir(const ServerRecord& r) const {
  return store_->secretDir(r.input.transport, r.input.name) + "/provider";
}

std::string PPPServerFiles::pskPath(const ServerRecord& r) const {
  return store_->secretDir(r.input.transport, r.input.name) + "/server.psk";
}

std::string PPPServerFiles::passwordPath(std::string_view client, const ServerRecord& r) const {
  return store_->secretDir(r.input.transport, r.input.name) + "/client-" + std::string(client) +
         ".password";
}

// PPTP has no server key and returns before any random bytes are drawn. The stored line ends in a
// line feed, which write and issue trim when they read it.
base::Status PPPServerFiles::createSecrets(const ServerRecord& r,
                                           const RandomSource& random) const {
  if (r.input.transport != "l2tp") return {};
  auto bytes = random(32);
  if (!bytes || bytes->size() != 32) return fail("VPN_SERVER_KEY_FAILED");
  if (!statefile::Bytes(pskPath(r), base::base64::encode(*bytes) + "\n", 0600, kConfigReader)) {
    return fail("VPN_SERVER_KEY_FAILED");
  }
  return {};
}

base::Status PPPServerFiles::write(const ServerRecord& r) const {
  const ServerInput& in = r.input;
  if (in.transport != "pptp" && in.transport != "l2tp")
    return fail("VPN_SERVER_ADAPTER_UNAVAILABLE");
  const std::string dir = providerDir(r);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("VPN_STATE_WRITE_FAILED");
  VELMOR_TRY(ensureProviderDir(dir));
  VELMOR_ASSIGN_OR_RETURN(auto pool, clientPoolRange(r));
  VELMOR_ASSIGN_OR_RETURN(auto clients, store_->clients(r));

  std::string chap;
  for (const auto& c : clients) {
    auto password = trustedConfig(passwordPath(c.name, r));
    // One unreadable password stops the run before chap-secrets is replaced, so the old file stays
    // instead of a new one lacking that client.
    if (!password) return fail("VPN_SERVER_CREDENTIAL_INVALID");
    auto address = base::IPPrefix::parse(c.address);
    chap += c.name + " * " + std::string(base::trimSpace(*password)) + " " +
            (address ? address->addr().toString() : std::string("*")) + "\n";
  }
  VELMOR_TRY(writeFile(dir + "/chap-secrets", chap));

  // MPPE takes its keys from the MS-CHAP exchange, so the other authentication methods are
  // refused. The MTU of 1400 leaves 100 bytes of Ethernet's 1500 for the tunnel headers.
  std::vector<std::string> options{"name velmor-" + in.name,
                                   "auth",
                                   "require-mschap-v2",
                                   "require-mppe-128",
                                   "refuse-pap",
                                   "refuse-chap",
                                   "refuse-mschap",
                                   "refuse-eap",
                                   "nodefaultroute",
                                   "noipdefault",
                                   "mtu 1400",
                                   "mru 1400",
                                   "proxyarp"};
  if (in.transport == "pptp") options.emplace_back("lock");
  for (const auto& d : in.dns) options.push_back("ms-dns " + d);
  VELMOR_TRY(writeFile(dir + "/ppp-options", lines(options)));

  const std::string local = withoutLength(in.serverAddress);
  if (in.transport == "pptp") {
    VELMOR_ASSIGN_OR_RETURN(std::string range, pptpPoolRange(pool.first, pool.second));
    if (!statefile::Bytes(dir + "/pptpd.conf",
                          lines({"option " + dir + "/ppp-options", "localip " + local,
                                 "remoteip " + range, "listen " + in.listenAddress}),
                          0600, kConfigReader)) {
      return fail("VPN_STATE_WRITE_FAILED");
    }
    return {};
  }
  auto psk = trustedConfig(pskPath(r));
  if (!psk) return fail("VPN_SERVER_KEY_INVALID");
  const std::string left = in.listenAddress == "0.0.0.0" ? "%any" : in.listenAddress;
  // Transport mode is enough because L2TP already does the tunnelling and IPsec just protects its
  // UDP packets (protocol 17, port 1701). The client's port stays open, as NAT may change it.
  VELMOR_TRY(writeFile(
      dir + "/ipsec.conf",
      lines({"config setup", "  uniqueids=no", "conn velmor-" + in.name, "  type=transport",
             "  keyexchange=ikev1", "  authby=secret", "  left=" + left, "  leftprotoport=17/1701",
             "  right=%any", "  rightprotoport=17/%any",
             "  ike=aes256-sha256-modp2048,aes256-sha1-modp2048", "  esp=aes256-sha256,aes256-sha1",
             "  dpdaction=clear", "  auto=add"})));
  // No peer is named before PSK, so the key serves any client. The trim keeps the key file's line
  // feed out of the quotes.
  VELMOR_TRY(
      writeFile(dir + "/ipsec.secrets", ": PSK \"" + std::string(base::trimSpace(*psk)) + "\"\n"));
  VELMOR_TRY(writeFile(dir + "/strongswan.conf",
                       lines({"charon {", "  load_modular = yes", "  plugins {",
                              "    include /etc/strongswan.d/charon/*.conf", "    stroke {",
                              "      secrets_file = " + dir + "/ipsec.secrets", "    }", "  }", "}",
                              "include /etc/strongswan.d/*.conf"})));
  // xl2tpd gets both ends of the range in full, so pptpPoolRange is not needed here.
  return statefile::Bytes(
      dir + "/xl2tpd.conf",
      lines({"[global]", "port = " + std::to_string(in.listenPort), "access control = no",
             "[lns default]", "ip range = " + pool.first + "-" + pool.second, "local ip = " + local,
             "require authentication = yes", "require chap = yes", "refuse pap = yes",
             "pppoptfile = " + dir + "/ppp-options", "length bit = yes"}),
      0600, kConfigReader);
}

base::Result<IssuedPPPClient> PPPServerFiles::issue(std::string_view client,
                                                    const std::vector<ServerClientRecord>& existing,
                                                    const ServerRecord& r,
                                                    const RandomSource& random,
                                                    base::SystemTime now) const {
  VELMOR_ASSIGN_OR_RETURN(std::string address, allocateClientIPv4(existing, r));
  auto bytes = random(24);
  if (!bytes || bytes->size() != 24) return fail("VPN_SERVER_KEY_FAILED");
  // 24 bytes make 32 characters of base64. The URL alphabet has no space, quote or "#", so the
  // password can stand unquoted in chap-secrets and after "password=" in the profile.
  const std::string password =
      base::base64::encode(*bytes, base::base64::Alphabet::Url, base::base64::Padding::Without);
  const std::string path = passwordPath(client, r);
  // Written before the preshared key is read, which is why the L2TP branch removes this file again
  // when that read fails: the client was not issued and its password has no use.
  VELMOR_TRY(writeFile(path, password + "\n"));
  const ServerInput& in = r.input;
  std::vector<std::string> profile{"protocol=" + in.transport, "endpoint=" + in.publishedEndpoint,
                                   "username=" + std::string(client), "password=" + password,
                                   "assigned_address=" + withoutLength(address) + "/32"};
  if (in.transport == "l2tp") {
    auto psk = trustedConfig(pskPath(r));
    if (!psk) {
      (void)base::removeFileAndSync(path);
      return fail("VPN_SERVER_KEY_INVALID");
    }
    profile.push_back("ipsec_psk=" + std::string(base::trimSpace(*psk)));
    profile.emplace_back("ipsec_ikev1=true");
  }
  IssuedPPPClient out;
  out.profile = lines(profile);
  out.record.name = std::string(client);
  out.record.address = address;
  out.record.createdAt = base::formatTimestamp(now);
  return out;
}

}  // namespace velmor::vpn
