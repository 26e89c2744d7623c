/*
 * Builds the table of file locations, either with the standard absolute paths or with that same
 * table moved below another root.
 */
#include "internal/base/paths.hpp"

namespace velmor::base {

Paths Paths::system(std::string stateDir) {
  return Paths{
      .stateDir = std::move(stateDir),
      .recoverySettings = "/etc/velmor/awg-gateway-web.conf",
      .gatewayRunDir = "/run/velmor-awg-gateway",
      .serverRunDir = "/run/velmor/vpn-servers",
      .unitDir = "/usr/lib/systemd/system",
      .wireguardDir = "/etc/wireguard",
      .amneziawgDir = "/etc/amnezia/amneziawg",
      .amneziawgV3Dir = "/etc/amnezia/amneziawg-v3",
      .openvpnClientDir = "/etc/openvpn/client",
      .openvpnServerDir = "/etc/openvpn/server",
  };
}

Paths Paths::under(const std::string& root) {
  Paths p = system(root + "/var/lib/velmor-awg-gateway");
  // The state directory is not in this list because it got the root in the call above and would be
  // prefixed twice. Another absolute path set in system() must be added here.
  for (std::string* path : {&p.recoverySettings, &p.gatewayRunDir, &p.serverRunDir, &p.unitDir, &p.wireguardDir,
                            &p.amneziawgDir, &p.amneziawgV3Dir, &p.openvpnClientDir, &p.openvpnServerDir}) {
    *path = root + *path;
  }
  return p;
}

}  // namespace velmor::base
