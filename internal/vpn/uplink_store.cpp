/*
 * Turns a transport and name into file paths and reads records back, refusing a record whose
 * contents disagree with its file name. A single lookup starts from the requested name and a
 * listing starts from the directory entries, but both rebuild the expected identity and stop at
 * the first error.
 */
#include "internal/vpn/uplink_store.hpp"

#include <algorithm>
#include <tuple>

#include "internal/base/fs.hpp"
#include "internal/base/text.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn {

using base::fail;
using base::Result;

std::string UplinkStore::recordPath(std::string_view transport, std::string_view name) const {
  return recordsDir() + "/" + recordFileName(transport, name);
}

std::string UplinkStore::authPath(const Record& r) const {
  return recordPath(r.transport, r.name) + ".auth";
}

Result<Record> UplinkStore::load(std::string_view rawTransport, std::string_view rawName) const {
  std::string transport = base::toLower(base::trimSpace(rawTransport));
  std::string name(base::trimSpace(rawName));
  // Checked before a path is built, so a rejected name never reaches the file system.
  if (!validName(name)) return fail("VPN_INVALID_NAME");
  Record r;
  if (auto st = statefile::Read(recordPath(transport, name), r); !st) {
    if (st.error().isNotExist()) return fail("VPN_TUNNEL_NOT_FOUND");
    return fail(st.error());
  }
  if (r.schema != 1 || r.name != name || r.transport != transport) return fail("VPN_STATE_INVALID");
  return r;
}

Result<std::vector<Record>> UplinkStore::records() const {
  const std::string dir = recordsDir();
  VELMOR_ASSIGN_OR_RETURN(auto entries, base::listDir(dir));
  std::vector<Record> out;
  for (const auto& e : entries) {
    // This also skips credential files: "x.json.auth" does not end in ".json".
    if (e.isDir || !e.name.ends_with(".json")) continue;
    Record r;
    VELMOR_TRY(statefile::Read(dir + "/" + e.name, r));
    if (r.schema != 1 || e.name != recordFileName(r.transport, r.name))
      return fail("VPN_STATE_INVALID");
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    // The transport decides first, so "amneziawg" with "z" precedes "amneziawgv3" with "b".
    return std::tie(a.transport, a.name) < std::tie(b.transport, b.name);
  });
  return out;
}

}  // namespace velmor::vpn
