// The uplink record, <state-root>/tunnels/<transport>--<name>.json, and the
// reply of every uplink and server mutation.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json.hpp"

namespace velmor::vpn {

struct Record {
  int schema = 1;
  std::string name;
  std::string transport;
  std::string method;  // "vpn_url", "text" or "manual"
  std::string config;  // normalised, secrets in clear
  bool enabled = false;
  std::string createdAt;
  std::string updatedAt;
  // Preparing the routes of an uplink with this set fails with VPN_DEFAULT_CONFLICT while another
  // enabled uplink has it too.
  bool routeAllTraffic = false;
  std::string authUsername;
  std::string authPassword;
  std::string lastError;
  std::string lastErrorAt;

  bool operator==(const Record&) const = default;

  // Ties each member to its key in the file. A member needs an entry here to be stored, and a
  // renamed key would no longer match files already written. OmitEmpty leaves the key out while
  // the string is empty, so an uplink without credentials or a past error has none of those four
  // keys.
  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::OmitEmpty;
    return std::tuple{field("schema", &Record::schema),
                      field("name", &Record::name),
                      field("transport", &Record::transport),
                      field("method", &Record::method),
                      field("config", &Record::config),
                      field("enabled", &Record::enabled),
                      field("created_at", &Record::createdAt),
                      field("updated_at", &Record::updatedAt),
                      field("route_all_traffic", &Record::routeAllTraffic),
                      field("auth_username", &Record::authUsername, OmitEmpty),
                      field("auth_password", &Record::authPassword, OmitEmpty),
                      field("last_error", &Record::lastError, OmitEmpty),
                      field("last_error_at", &Record::lastErrorAt, OmitEmpty)};
  }
};

// "<transport>--<name>.json", the record's file name.
std::string recordFileName(std::string_view transport, std::string_view name);

struct MutationResult {
  std::string state;  // "created", "adopted", "updated", "deleted", "enabled", ...
  std::string name;
  std::string transport;
  bool active = false;
  bool autostart = false;

  static constexpr auto jsonFields() {
    using base::json::field;
    // No field is marked OmitEmpty, so a reply carries `active` and `autostart` even when they are
    // false.
    return std::tuple{field("state", &MutationResult::state), field("name", &MutationResult::name),
                      field("transport", &MutationResult::transport),
                      field("active", &MutationResult::active),
                      field("autostart", &MutationResult::autostart)};
  }
};

}  // namespace velmor::vpn
