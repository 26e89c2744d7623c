// Which names a new uplink or server may take. The name becomes a network
// interface, a systemd instance and an argument of `ip`, `awg` and
// `systemctl`, so it must be nobody else's on the router.
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cerrno>
#include <set>

#include "internal/vpn/manager.hpp"

namespace velmor::vpn {

using base::fail;

namespace {

// The names in `ip -j link show`; nullopt when the answer is not a list.
std::optional<std::set<std::string>> linkNames(std::string_view json) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(boost::json::string_view(json.data(), json.size()), ec);
  if (ec || !parsed.is_array()) return std::nullopt;
  std::set<std::string> names;
  for (const auto& link : parsed.get_array()) {
    const auto* o = link.if_object();
    const auto* name = o ? o->if_contains("ifname") : nullptr;
    if (name && name->is_string()) names.emplace(name->get_string());
  }
  return names;
}

}  // namespace

Status Manager::nameAvailable(const Context& ctx, const std::string& name, std::string_view transport,
                              NewName kind) const {
  const bool server = kind == NewName::Server;
  const char* taken = server ? "VPN_SERVER_EXISTS" : "VPN_TUNNEL_EXISTS";
  VELMOR_ASSIGN_OR_RETURN(auto uplinks, uplinks_.records());
  for (const auto& r : uplinks) {
    if (r.name == name) return fail(taken);
  }
  VELMOR_ASSIGN_OR_RETURN(auto servers, store_.records());
  for (const auto& s : servers) {
    if (s.input.name == name) return fail(taken);
  }
  // A provider file is a tunnel of the router's own, managed or not, that
  // runs under this name whenever its unit starts. An adopted tunnel's own
  // file is what is taken over.
  std::set<std::string> dirs;
  for (const auto& src : sources_) dirs.insert(src.dir);
  for (std::string_view t : {"wireguard", "amneziawg", "amneziawgv3"}) dirs.insert(peers_.dir(t));
  if (kind == NewName::AdoptedUplink) {
    if (const Source* own = source(transport)) dirs.erase(own->dir);
  }
  for (const auto& dir : dirs) {
    struct stat st;
    const std::string path = dir + "/" + name + ".conf";
    if (::lstat(path.c_str(), &st) == 0) return fail(taken);
    if (errno != ENOENT) return fail(base::Error::fromErrno("stat", path, errno));
  }
  // An adopted tunnel runs already: its interface is its own.
  if (kind == NewName::AdoptedUplink) return {};
  auto out = runner_->Run(ctx, "ip", {"-j", "link", "show"});
  auto links = out.ok() ? linkNames(out.output) : std::nullopt;
  if (!links) return fail(server ? "VPN_SERVER_LIFECYCLE_FAILED" : "VPN_LIFECYCLE_FAILED");
  if (links->contains(name)) return fail(taken);
  return {};
}

}  // namespace velmor::vpn
