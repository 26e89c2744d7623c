// Per-server policy routing: a routing table and a source rule numbered
// from the server's name, holding a default route through the egress, a
// fail-closed unreachable default behind it and throw routes for the
// corporate networks; all with route protocol 243.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/awggateway/gateway_state.hpp"
#include "internal/base/command_runner.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace velmor::awggateway {

inline constexpr std::string_view kRouteProtocol = "243";

// 20000 + (first two bytes of SHA-256(name), big-endian) % 10000: the table
// number and the rule priority of the server.
int routePriority(std::string_view name);

// The IPv4 network of a CIDR text, host bits cleared (10.70.0.1/24 ->
// 10.70.0.0/24); "VPN_SERVER_NETWORK_INVALID" otherwise.
[[nodiscard]] base::Result<std::string> networkPrefix(std::string_view text);

// "@system" or "@system:<name>": the router's own routing, no table.
bool systemEgress(std::string_view egress);

// Removes the server's rule and table contents, then (when enabling on an
// interface egress) installs them afresh.
[[nodiscard]] base::Status reconcileRoute(const base::Context& ctx, base::CommandRunner& runner, bool enable,
                                          const ServerRoute& route);

// The servers' routing as the kernel holds it: the IPv4 rules and the
// routes of protocol 243 in every table, read in two commands whatever the
// number of servers, so that one pass repairs them all from one reading.
struct RoutingSnapshot {
  struct Route {
    std::string dst;
    std::string type;
    std::string dev;
    std::string gateway;
    std::int64_t metric = 0;
    base::json::Value table;  // absent for main

    static constexpr auto jsonFields() {
      using base::json::field;
      return std::tuple{field("dst", &Route::dst),         field("type", &Route::type),
                        field("dev", &Route::dev),         field("gateway", &Route::gateway),
                        field("metric", &Route::metric),   field("table", &Route::table)};
    }
  };
  struct Rule {
    std::int64_t priority = -1;
    std::string src;
    std::optional<std::int64_t> srclen;
    base::json::Value table;  // a name or number, as text or as a number
    std::string iif;
    base::json::Value fwmark;

    static constexpr auto jsonFields() {
      using base::json::field;
      return std::tuple{field("priority", &Rule::priority), field("src", &Rule::src),
                        field("srclen", &Rule::srclen),     field("table", &Rule::table),
                        field("iif", &Rule::iif),           field("fwmark", &Rule::fwmark)};
    }
  };
  std::map<std::string, std::vector<Route>> tables;  // by table number
  std::vector<Rule> rules;
};
[[nodiscard]] base::Result<RoutingSnapshot> readRouting(const base::Context& ctx, base::CommandRunner& runner);

// Corrects only what differs from the wanted setup of an enabled server,
// as `seen` shows it (read afresh without it); runs no command and logs
// nothing when it is all in place.
[[nodiscard]] base::Status repairRoute(const base::Context& ctx, base::CommandRunner& runner,
                                       const ServerRoute& route, const RoutingSnapshot& seen);
[[nodiscard]] base::Status repairRoute(const base::Context& ctx, base::CommandRunner& runner,
                                       const ServerRoute& route);

}  // namespace velmor::awggateway
