/*
 * Turns the JSON answers of `ip` into a map of the router's network devices, and searches that map
 * for an IPv4 address to show to the outside. The inventory comes first, joining the address
 * listing with the known tunnels; the search then follows the default routes into it. Each half
 * has an overload that runs `ip` and passes the text to one that only parses, so the parsing needs
 * no router. An unreadable listing is an error, whereas an address that cannot be found is just an
 * empty string.
 */
#include <boost/json.hpp>

#include <algorithm>

#include "internal/awggateway/uplinks.hpp"
#include "internal/base/netaddr.hpp"

namespace velmor::awggateway {

namespace {

// A missing key and a value that is not a string both come back empty, so callers need to test
// only for emptiness.
std::string stringOf(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Compares whole flags, so the LOWER_UP that ip prints for a present carrier does not count as UP.
bool adminUp(const boost::json::object& link) {
  const auto* flags = link.if_contains("flags");
  if (!flags || !flags->is_array()) return false;
  for (const auto& f : flags->as_array()) {
    if (f.is_string() && f.as_string() == "UP") return true;
  }
  return false;
}

// Keeps ip's order, on which publicAddress relies when it takes the first usable entry. Host bits
// stay: these are addresses with their prefix length, not networks.
std::vector<std::string> addressesOf(const boost::json::object& link) {
  std::vector<std::string> out;
  const auto* infos = link.if_contains("addr_info");
  if (!infos || !infos->is_array()) return out;
  for (const auto& info : infos->as_array()) {
    if (!info.is_object()) continue;
    const auto& o = info.as_object();
    std::string local = stringOf(o, "local");
    const auto* bits = o.if_contains("prefixlen");
    if (local.empty() || !bits || !bits->is_int64()) continue;
    out.push_back(local + "/" + std::to_string(bits->as_int64()));
  }
  return out;
}

// One tunnel entry must meet every condition itself; an unmanaged tunnel or one that does not
// start at boot leaves its interface listed, but not as a tunnel.
bool runningUplink(const std::vector<vpn::Tunnel>& tunnels, const std::string& name) {
  for (const auto& t : tunnels) {
    if (t.name == name && uplinkTransport(t.transport) && t.managed && t.active && t.autostart) return true;
  }
  return false;
}

}  // namespace

base::Result<std::map<std::string, Interface>> interfaceInventory(const base::Context& ctx,
                                                                   base::CommandRunner& runner,
                                                                   const std::vector<vpn::Tunnel>& tunnels) {
  auto out = runner.Run(ctx, "ip", {"-j", "address", "show"});
  if (out.error) return base::fail("AWG_GATEWAY_INTERFACES_UNAVAILABLE: " + out.error->text());
  return interfaceInventory(std::optional(std::move(out.output)), tunnels);
}

base::Result<std::map<std::string, Interface>> interfaceInventory(const std::optional<std::string>& addressJSON,
                                                                   const std::vector<vpn::Tunnel>& tunnels) {
  // No value means ip gave no answer, which is kept apart from an unreadable one; an empty JSON
  // list is neither and yields an empty map.
  if (!addressJSON) return base::fail("AWG_GATEWAY_INTERFACES_UNAVAILABLE: ip did not answer");
  boost::system::error_code ec;
  auto parsed = boost::json::parse(*addressJSON, ec);
  if (ec || !parsed.is_array()) return base::fail("AWG_GATEWAY_INTERFACES_UNAVAILABLE: unreadable answer of ip");
  std::map<std::string, Interface> interfaces;
  for (const auto& entry : parsed.as_array()) {
    if (!entry.is_object()) continue;
    const auto& link = entry.as_object();
    Interface i;
    i.name = stringOf(link, "ifname");
    if (i.name.empty()) continue;
    i.addresses = addressesOf(link);
    i.up = adminUp(link);
    i.tunnel = runningUplink(tunnels, i.name);
    // std::move is only a cast here, so i.name is still whole when it serves as the key. A
    // repeated name replaces the earlier entry.
    interfaces[i.name] = std::move(i);
  }
  return interfaces;
}

std::vector<Interface> sortedInterfaces(const std::map<std::string, Interface>& interfaces) {
  std::vector<Interface> out;
  for (const auto& [name, i] : interfaces) out.push_back(i);
  return out;
}

namespace {

// The devices of the default routes that forward, lowest metric first;
// an unreachable or prohibit default leads nowhere.
std::vector<std::string> defaultDevices(std::string_view routeJSON) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(boost::json::string_view(routeJSON.data(), routeJSON.size()), ec);
  if (ec || !parsed.is_array()) return {};
  std::vector<std::pair<std::int64_t, std::string>> found;
  for (const auto& entry : parsed.as_array()) {
    if (!entry.is_object()) continue;
    const auto& route = entry.as_object();
    std::string dev = stringOf(route, "dev");
    std::string type = stringOf(route, "type");
    if (dev.empty() || stringOf(route, "dst") != "default" || !(type.empty() || type == "unicast")) continue;
    // ip leaves the metric out when it is zero.
    const auto* m = route.if_contains("metric");
    found.emplace_back(m && m->is_int64() ? m->as_int64() : 0, std::move(dev));
  }
  // Stable, so routes of equal metric stay in ip's order: metrics 100, none, 0 become none, 0,
  // 100.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> devices;
  for (auto& [metric, dev] : found) devices.push_back(std::move(dev));
  return devices;
}

// Rules out IPv6, loopback, link-local and the unspecified address only. Private ranges pass, so
// behind another router the result is a private address.
bool reachableFromOutside(const base::IPAddr& ip) {
  auto b = ip.bytes();
  return ip.is4() && b[0] != 127 && !(b[0] == 169 && b[1] == 254) && !ip.isUnspecified();
}

}  // namespace

std::string publicAddress(std::string_view routeJSON, const std::map<std::string, Interface>& interfaces) {
  for (const auto& device : defaultDevices(routeJSON)) {
    auto it = interfaces.find(device);
    // A device missing from the inventory, or one without a usable address, does not end the
    // search; the next default route gets its turn.
    if (it == interfaces.end()) continue;
    for (const auto& address : it->second.addresses) {
      auto prefix = base::IPPrefix::parse(address);
      if (prefix && reachableFromOutside(prefix->addr())) return prefix->addr().toString();
    }
  }
  return "";
}

std::string publicAddress(const base::Context& ctx, base::CommandRunner& runner,
                          const std::map<std::string, Interface>& interfaces) {
  auto out = runner.Run(ctx, "ip", {"-j", "route", "show", "default"});
  // A failed command looks to the caller just like a router without a default route.
  if (out.error) return "";
  return publicAddress(out.output, interfaces);
}

}  // namespace velmor::awggateway
