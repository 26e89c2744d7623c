// What the router's own programs answer: `awg|wg show all dump`,
// `ip -j address show`, `ss -H` and `ip -j route show default`. A broken or
// unexpected answer (another version of a tool, a truncated pipe) must never
// crash the daemon or make it see what is not there: every interface of a
// dump is named, with a port that can be one, and a line gives at most one
// interface or one peer; the two readers of the address list agree on
// every link; and a public address is an IPv4 address of the inventory.
//
// Input: one byte choosing the answer, then its text.
#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <set>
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

bool repeatsALink(std::string_view text) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec || !parsed.is_array()) return false;
  std::set<std::string> seen;
  for (const auto& entry : parsed.as_array()) {
    const auto* o = entry.if_object();
    const auto* name = o ? o->if_contains("ifname") : nullptr;
    if (name && name->is_string() && !seen.insert(std::string(name->as_string())).second) return true;
  }
  return false;
}

// Two readers of `ip -j address show`: the observation of tunnels and the
// interface inventory of the status. They must see the same addresses on
// every link, or a tunnel would run with addresses the status does not
// show.
void links(std::string_view text) {
  auto observed = velmor::vpn::parseLinks(text);
  auto inventory = velmor::awggateway::interfaceInventory(std::optional(std::string(text)), {});
  check(observed.has_value() == inventory.has_value());
  // `ip` lists every link once; of an answer that repeats one, each reader
  // keeps what it keeps.
  if (!observed || repeatsALink(text)) return;
  for (const auto& [name, iface] : *inventory) {
    auto it = observed->find(name);
    check(it != observed->end() && it->second.addresses == iface.addresses);
  }
  for (const auto& [name, link] : *observed) {
    if (!name.empty()) check(inventory->contains(name));
  }
}

// Nothing to compare the ports with: only that no answer breaks the reader.
void sockets(std::string_view text) { (void)velmor::vpn::socketPorts(text); }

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
