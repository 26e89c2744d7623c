// The uplinks' part of the state tree, under the manager's state root:
//
//   tunnels/<transport>--<name>.json        the uplink's record
//   tunnels/<transport>--<name>.json.auth   where an OpenVPN uplink's unit
//                                           will read its credentials (the
//                                           record keeps them; nothing writes
//                                           this file until that transport)
//
// It names these files and reads records back with the checks every reader
// needs; writing them belongs to the uplink lifecycle, under the manager's
// mutex. (Each uplink's routes are kept by UplinkRoutes, routes.hpp.)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/vpn/record.hpp"

namespace velmor::vpn {

class UplinkStore {
 public:
  // `stateRoot` is the manager's <state-dir>/vpn; empty for none.
  explicit UplinkStore(std::string stateRoot = {}) : root_(std::move(stateRoot)) {}

  std::string recordsDir() const { return root_ + "/tunnels"; }
  std::string recordPath(std::string_view transport, std::string_view name) const;
  std::string authPath(const Record& record) const;

  // One record; transport and name are trimmed and the transport
  // lower-cased: "VPN_INVALID_NAME", "VPN_TUNNEL_NOT_FOUND",
  // "VPN_STATE_INVALID" (another schema, or a record of another uplink)
  // or the read's own error.
  [[nodiscard]] base::Result<Record> load(std::string_view transport, std::string_view name) const;
  // Every record sorted by transport and name: "VPN_STATE_INVALID" for one
  // of another schema or under another file name, a read's error as is.
  [[nodiscard]] base::Result<std::vector<Record>> records() const;

 private:
  std::string root_;
};

}  // namespace velmor::vpn
