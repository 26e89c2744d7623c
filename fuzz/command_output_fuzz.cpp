// What the router's own programs answer: `awg|wg show all dump`,
// `ip -j address show`, `ss -H` and `ip -j route show default`. A broken or
// unexpected answer (another version of a tool, a truncated pipe) must never
// crash the daemon or make it see what is not there: every peer belongs to
// an interface of the dump, every port is a port, an address counted as
// routable is an address of its link, and a public address is an IPv4
// address of the inventory.
//
// Input: one byte choosing the answer, then its text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/awggateway/uplinks.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/vpn/observe.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void dump(std::string_view text) {
  auto interfaces = velmor::vpn::parseDump(text);
  std::size_t lines = 1;
  for (char ch : text) lines += ch == '\n';
  std::size_t peers = 0;
  for (const auto& [name, iface] : interfaces) {
    check(!name.empty());
    check(iface.listenPort >= 0 && iface.listenPort <= 65535);
    peers += iface.peers.size();
  }
  check(interfaces.size() + peers <= lines);
}

void links(std::string_view text) {
  auto parsed = velmor::vpn::parseLinks(text);
  if (!parsed) return;
  for (const auto& [name, link] : *parsed) {
    if (link.routable) check(!link.addresses.empty());
  }
}

void sockets(std::string_view text) {
  for (int port : velmor::vpn::socketPorts(text)) check(port >= 1 && port <= 65535);
}

void inventoryAndPublicAddress(std::string_view text) {
  // The answer of `ip -j address show`, a NUL, that of `ip -j route show default`.
  auto nul = text.find('\0');
  std::string addresses(text.substr(0, nul));
  std::string_view routes = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  auto inventory = velmor::awggateway::interfaceInventory(std::optional(addresses), {});
  if (!inventory) {
    check(inventory.error().code() == "AWG_GATEWAY_INTERFACES_UNAVAILABLE");
    return;
  }
  const std::string address = velmor::awggateway::publicAddress(routes, *inventory);
  if (address.empty()) return;
  auto ip = velmor::base::IPAddr::parse(address);
  check(ip.has_value() && ip->is4());
  bool known = false;
  for (const auto& [name, iface] : *inventory) {
    for (const auto& a : iface.addresses) known = known || a.substr(0, a.find('/')) == address;
  }
  check(known);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: dump(text); break;
    case 1: links(text); break;
    case 2: sockets(text); break;
    default: inventoryAndPublicAddress(text); break;
  }
  return 0;
}
