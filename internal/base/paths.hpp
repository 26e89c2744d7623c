// Where the gateway's files live on a router. Production uses system();
// tests build the whole tree below a temporary root with under(), so that
// nothing a test runs can touch the machine's own files.
#pragma once

#include <string>

namespace velmor::base {

struct Paths {
  std::string stateDir;          // the daemon's persistent state
  std::string recoverySettings;  // the web console's recovery settings file
  std::string gatewayRunDir;     // run-time files of the gateway (control socket, firewall script)
  std::string serverRunDir;      // run-time files of the VPN servers
  std::string unitDir;           // systemd unit files
  std::string wireguardDir;      // provider configuration directories
  std::string amneziawgDir;
  std::string amneziawgV3Dir;
  std::string openvpnClientDir;
  std::string openvpnServerDir;

  // The standard paths, with the state directory given on the command line.
  static Paths system(std::string stateDir);
  // Every path below `root`, in the same shape as on a router.
  static Paths under(const std::string& root);
};

}  // namespace velmor::base
