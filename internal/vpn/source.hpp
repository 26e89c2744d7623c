// The transport source table: for each transport this machine can run as
// an uplink, where its provider files live, which tools drive it and which
// systemd unit template starts one tunnel. The manager builds it once from
// what it finds on the machine; everything else only looks rows up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor::vpn {

// One row of the transport source table.
struct Source {
  std::string transport;
  std::string dir;    // provider configuration files, <dir>/<name>.conf
  std::string tool;   // "wg", "awg", "openvpn" or empty
  std::string quick;  // "wg-quick", "awg-quick" or empty
  std::string unit;   // unit template prefix ending in "@"

  // "<unit><name>.service", the systemd unit that runs tunnel `name`.
  std::string unitFor(std::string_view name) const { return unit + std::string(name) + ".service"; }
  // "<dir>/<name>.conf", the provider file of tunnel `name`.
  std::string fileFor(std::string_view name) const {
    return dir + "/" + std::string(name) + ".conf";
  }
};

// The row of a transport (compared after trimming and lower-casing), or
// null when this machine has none.
const Source* findSource(const std::vector<Source>& sources, std::string_view transport);

// "wireguard", "amneziawg" and "amneziawgv3": one file format, one tool
// family.
inline bool wireGuardFamily(std::string_view transport) {
  return transport == "wireguard" || transport == "amneziawg" || transport == "amneziawgv3";
}
// OpenVPN, PPTP and L2TP: a started unit is running only once its
// interface has an address, which takes a while.
inline bool pppOrOpenVPN(std::string_view transport) {
  return transport == "openvpn" || transport == "pptp" || transport == "l2tp";
}
// PPTP and L2TP: one configuration format, read by our own provider.
inline bool pppTransport(std::string_view transport) { return transport == "pptp" || transport == "l2tp"; }

}  // namespace velmor::vpn
