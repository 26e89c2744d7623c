// The tunnel inventory: every tunnel the router has, not only ours, joined
// with our records and the live state systemd and the tools report; and the
// read-only views of one uplink.
#include <algorithm>
#include <charconv>
#include <set>

#include "internal/base/text.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/vpn/config.hpp"
#include "internal/vpn/input.hpp"
#include "internal/vpn/manager.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn {

using base::fail;

namespace {

// The conversion to the clock's finer ticks overflows for seconds beyond its range, so callers
// bound the value first, as applyTool does.
std::string secondsTimestamp(std::int64_t unixSeconds) {
  return base::formatTimestamp(base::SystemTime(std::chrono::seconds(unixSeconds)));
}

// What the tool reports of a running tunnel: its first peer's live
// endpoint, the latest handshake of any peer and the traffic of all.
void applyTool(Tunnel& t, const ToolInterface& iface, base::SystemTime now) {
  // Without a peer, or with a first peer that has no endpoint yet, the endpoint from the
  // configuration file stays.
  if (!iface.peers.empty() && !iface.peers.front().endpoint.empty()) t.endpoint = iface.peers.front().endpoint;
  std::int64_t latest = 0;
  for (const auto& p : iface.peers) {
    latest = std::max(latest, p.latestHandshake);
    // The counters add to what the row already holds, so this must run once per row, on one whose
    // counters are still zero.
    t.rxBytes += p.rxBytes;
    t.txBytes += p.txBytes;
  }
  // Beyond what a time point holds (year 2262) a value is nonsense, not a
  // handshake.
  constexpr auto kLatestRepresentable =
      std::chrono::duration_cast<std::chrono::seconds>(base::SystemTime::duration::max()).count();
  // latest stays 0 when no peer reports a handshake. The timestamp and age are then left unset,
  // while the endpoint and the counters above are already applied.
  if (latest < 1 || latest > kLatestRepresentable) return;
  t.latestHandshakeAt = secondsTimestamp(latest);
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - latest;
  // A handshake stamped ahead of our clock would give a negative age: with now at 1000 and a
  // handshake at 1005 the difference is -5, shown as 0.
  t.handshakeAgeSeconds = std::max<std::int64_t>(age, 0);
}

}  // namespace

// What `Preview` says of a decoded configuration: a machine that has the
// transport's row can start it once nothing is missing.
void settleEnable(Preview& p, const Manager& m) {
  // This only ever raises the flag. When the transport has no row or an input is missing, the flag
  // and blocker that ParseInput set stay as they are.
  if (m.source(p.transport) && p.requiredInputs.empty()) {
    p.canEnable = true;
    p.enableBlocker.clear();
  }
}

// OpenVPN and PPP files are read as their uplinks are decoded. A file the
// administrator wrote that the decoder refuses (an OpenVPN client with its
// own up script, the usual way of setting DNS) is still their tunnel: it
// is listed, with why it cannot be enabled here, rather than ending the
// listing of every tunnel, and with it status and failover.
Result<Tunnel> Manager::readDecodedTunnel(const std::string& name, const std::string& path, const Source& src,
                                          const Observation& seen) const {
  VELMOR_ASSIGN_OR_RETURN(std::string text, trustedConfig(path));
  Input in;
  in.name = name;
  in.transport = src.transport;
  in.method = "text";
  in.configText = std::move(text);
  Tunnel t;
  t.name = name;
  t.transport = src.transport;
  if (auto parsed = ParseInput(in)) {
    t.canEnable = true;
    t.endpoint = parsed->preview.endpoint;
    t.allowedIPs = parsed->preview.allowedIPs;
  } else {
    t.enableBlocker = parsed.error().text();
  }
  Runtime rt = seen.unit(src.unitFor(name));
  if (pppTransport(src.transport)) {
    // Their units are active before the tunnel is: it runs once its
    // interface has an address beyond the link.
    const LinkState* link = seen.link(name);
    rt.active = rt.active && link != nullptr && link->routable;
  }
  t.active = rt.active;
  t.autostart = rt.enabled;
  return t;
}

Result<Tunnel> Manager::readTunnel(const std::string& name, const std::string& path, const Source& src,
                                   const Observation& seen) const {
  if (pppOrOpenVPN(src.transport)) return readDecodedTunnel(name, path, src, seen);
  VELMOR_ASSIGN_OR_RETURN(PublicConfig pub, publicConfig(path));
  Tunnel t;
  t.name = name;
  t.transport = src.transport;
  t.canEnable = true;
  t.addresses = std::move(pub.addresses);
  t.endpoint = std::move(pub.endpoint);
  t.allowedIPs = std::move(pub.allowedIPs);
  const Runtime rt = seen.unit(src.unitFor(name));
  t.active = rt.active;
  t.autostart = rt.enabled;
  if (!t.active) return t;
  if (const ToolInterface* iface = seen.tunnel(src.tool, name)) applyTool(t, *iface, now());
  return t;
}

namespace {

// Lays the stored facts over a row. The active and autostart flags, endpoint and counters are not
// touched, so a running managed tunnel keeps the values observed live.
void applyRecord(Tunnel& t, const Record& r, const Preview& p) {
  t.managed = true;
  t.routeAllTraffic = r.routeAllTraffic;
  t.lastError = r.lastError;
  t.lastErrorAt = r.lastErrorAt;
  t.canEnable = p.canEnable;
  t.enableBlocker = p.enableBlocker;
}

}  // namespace

// Servers keep their files in the same directories as uplinks, so the store's keys, in the form
// "transport/name", are read first and matching files are left out. Without a state root there are
// no records and nothing is left out for that reason.
Result<std::vector<Manager::TunnelFile>> Manager::tunnelFiles() const {
  std::set<std::string> servers;
  if (!stateRoot_.empty()) {
    VELMOR_ASSIGN_OR_RETURN(servers, store_.keys());
  }
  std::vector<TunnelFile> files;
  for (const auto& src : sources_) {
    auto entries = base::listDir(src.dir);
    if (!entries) {
      // A directory that does not exist means this transport has no tunnels. Any other failure
      // ends the listing, so that a partial list is not taken for a full one.
      if (entries.error().isNotExist()) continue;
      return fail(entries.error());
    }
    std::sort(entries->begin(), entries->end(), [](const base::DirEntry& a, const base::DirEntry& b) { return a.name < b.name; });
    for (const auto& e : *entries) {
      // The last dot decides: "old.conf.conf" yields the name "old.conf", while "home.conf.bak"
      // has the suffix ".bak" and is skipped.
      auto dot = e.name.rfind('.');
      if (e.isDir || dot == std::string::npos || e.name.substr(dot) != ".conf") continue;
      std::string name = e.name.substr(0, dot);
      if (!validName(name) || name != base::trimSpace(name) || servers.count(src.transport + "/" + name)) continue;
      // The entry points into sources_, so it must not outlive a change to that table.
      files.push_back({&src, name, src.dir + "/" + e.name});
    }
  }
  return files;
}

// Gathers the units and tools of all files into one request, so that a single observation serves
// every row. Only the WireGuard family has a tool to ask.
ObservationRequest Manager::tunnelObservation(const std::vector<TunnelFile>& files) const {
  ObservationRequest request;
  for (const auto& f : files) {
    request.units.push_back(f.source->unitFor(f.name));
    if (wireGuardFamily(f.source->transport)) request.tools.insert(f.source->tool);
  }
  return request;
}

Result<Inventory> Manager::Tunnels(const Context& ctx) {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(auto files, tunnelFiles());
  VELMOR_ASSIGN_OR_RETURN(Observation seen, observe(ctx, *runner_, tunnelObservation(files)));
  return inventory(files, seen);
}

Result<Manager::RouterView> Manager::View(const Context& ctx, bool withServers) {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(auto files, tunnelFiles());
  std::vector<ServerRecord> servers;
  if (withServers && !stateRoot_.empty()) {
    VELMOR_ASSIGN_OR_RETURN(servers, store_.records());
  }
  ObservationRequest request = tunnelObservation(files);
  // The servers' units join the same request, so both lists in the view rest on one observation.
  request.add(serverUnits_.observation(servers));
  VELMOR_ASSIGN_OR_RETURN(Observation seen, observe(ctx, *runner_, request));
  RouterView view;
  VELMOR_ASSIGN_OR_RETURN(view.tunnels, inventory(files, seen));
  VELMOR_ASSIGN_OR_RETURN(view.servers, serverList(servers, seen));
  // The field keeps its default when the links are not known, so a missing reading is not passed
  // off as a result.
  if (seen.linksKnown()) view.addresses = seen.addresses();
  return view;
}

Result<Inventory> Manager::inventory(const std::vector<TunnelFile>& files, const Observation& seen) const {
  Inventory inv;
  inv.collectedAt = base::formatTimestamp(now());
  for (const auto& f : files) {
    auto t = readTunnel(f.name, f.path, *f.source, seen);
    // One bad file fails the whole inventory. The tunnel's name goes in front of the code, as in
    // "loose: UNTRUSTED_VPN_CONFIG", to show which file to mend.
    if (!t) return fail(f.name + ": " + t.error().text());
    inv.tunnels.push_back(std::move(*t));
  }
  if (!stateRoot_.empty()) {
    VELMOR_ASSIGN_OR_RETURN(auto recs, uplinks_.records());
    for (const auto& r : recs) {
      auto parsed = ParseInput(recordInput(r));
      if (!parsed) return fail(parsed.error());
      settleEnable(parsed->preview, *this);
      // The name alone is not enough: wireguard/home and amneziawg/home can exist side by side.
      auto found = std::find_if(inv.tunnels.begin(), inv.tunnels.end(), [&](const Tunnel& t) {
        return t.transport == r.transport && t.name == r.name;
      });
      if (found != inv.tunnels.end()) {
        applyRecord(*found, r, parsed->preview);
        continue;
      }
      // The record has no file in the transport's directory. The row is built from the stored
      // configuration and stays inactive, so the tunnel remains visible.
      Tunnel t;
      t.name = r.name;
      t.transport = r.transport;
      t.addresses = parsed->preview.addresses;
      t.endpoint = parsed->preview.endpoint;
      t.allowedIPs = parsed->preview.allowedIPs;
      applyRecord(t, r, parsed->preview);
      inv.tunnels.push_back(std::move(t));
    }
  }
  // Rows built from records were appended after the files' rows, so the order by transport, then
  // name, has to be made here.
  std::sort(inv.tunnels.begin(), inv.tunnels.end(), [](const Tunnel& a, const Tunnel& b) {
    return std::tie(a.transport, a.name) < std::tie(b.transport, b.name);
  });
  return inv;
}

Result<Preview> Manager::PreviewInput(const Input& raw) {
  Input input = raw;
  // Only an edit reads a stored record and takes the lock. It is declared outside the block so
  // that it is held until the preview is done.
  std::unique_lock<std::mutex> lock;
  if (!input.currentName.empty() || !input.currentTransport.empty()) {
    lock = std::unique_lock(mu_);
    auto old = uplinks_.load(input.currentTransport, input.currentName);
    if (!old) return fail(old.error());
    if (input.name != old->name || input.transport != old->transport) {
      return fail("VPN_IDENTITY_IMMUTABLE");
    }
    // completeEdit merges the stored record into the form: it resolves the method "current" and
    // puts stored secrets back where the text still has masks. It must come before ParseInput,
    // which refuses "current".
    VELMOR_ASSIGN_OR_RETURN(input, completeEdit(*old, std::move(input)));
  }
  VELMOR_ASSIGN_OR_RETURN(ParsedInput parsed, ParseInput(input));
  settleEnable(parsed.preview, *this);
  return std::move(parsed.preview);
}

Result<Details> Manager::GetDetails(const Context& ctx, std::string_view transport, std::string_view name) {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(Record r, uplinks_.load(transport, name));
  Input in = recordInput(r);
  in.routeAllTraffic = r.routeAllTraffic;
  VELMOR_ASSIGN_OR_RETURN(ParsedInput parsed, ParseInput(in));
  Details d;
  d.preview = std::move(parsed.preview);
  // The record is parsed as pasted text, so the preview would say "text". The stored method is put
  // back for manual records and for links of the two Amnezia transports; otherwise the parsed
  // method stands.
  if (r.method == "manual") {
    d.preview.method = "manual";
  } else if (r.method == "vpn_url" && (r.transport == "amneziawg" || r.transport == "amneziawgv3")) {
    d.preview.method = "vpn_url";
  }
  settleEnable(d.preview, *this);
  Runtime rt = uplinkLife_.runtime(ctx, r);
  d.active = rt.active;
  d.autostart = rt.enabled;
  d.lastError = r.lastError;
  d.lastErrorAt = r.lastErrorAt;
  return d;
}

// Returns the stored text with its secrets unmasked, unlike GetDetails, so callers must not show
// or log it as if it were a preview.
Result<std::string> Manager::Configuration(std::string_view transport, std::string_view name) {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(Record r, uplinks_.load(transport, name));
  return r.config;
}

}  // namespace velmor::vpn
