// The server and client endpoints through the control API, on a modelled
// router with an enabled AWG3 uplink: routing, firewall and files follow
// every change, and every refusal or failure leaves them as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/awggateway/api.hpp"
#include "internal/awggateway/routing.hpp"
#include "internal/awggateway/service.hpp"
#include "internal/testing/gateway_world.hpp"
#include "internal/testing/service_fixture.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/testing/router_model.hpp"
#include "internal/testing/vpn_testdata.hpp"
#include "internal/testing/snapshot.hpp"

namespace velmor::awggateway {
namespace {

namespace fs = std::filesystem;
using base::http::Request;
using base::http::Response;


// A server body: the given fields over a valid client-mode AWG3 server on up1.
std::string server(const std::string& name, const std::string& extra = "") {
  std::string body = R"({"name":")" + name +
                     R"(","transport":"amneziawgv3","listen_port":51830,"server_address":"10.70.0.1/24",)"
                     R"("client_network":"10.70.0.0/24","published_endpoint":"203.0.113.2:51830",)"
                     R"("egress_interface":"up1")";
  if (!extra.empty()) body += "," + extra;
  return body + "}";
}

std::string error(const std::string& code) { return R"({"error":{"code":")" + code + R"("}})"; }

class ServerApi : public ::testing::Test, protected testing::GatewayWorld {
 protected:
  boost::json::object ok(const std::string& path, const std::string& body) {
    auto [status, reply] = call(path, body, path == "/v1/status" ? "GET" : "POST");
    EXPECT_EQ(status, 200) << path << " " << body << " -> " << reply;
    if (status != 200) return {};
    return boost::json::parse(reply).as_object();
  }

  // The router's rule of a table number, as one state line, or "".
  std::string rule(const std::string& table) const {
    for (const auto& line : base::split(model_->stateText(), '\n')) {
      if (line.starts_with("rule -4 " + table + ":")) return line;
    }
    return "";
  }

  std::string router(const std::string& command) {
    auto out = model_->Run(base::Context::background(), "ip", base::split(command, ' '));
    EXPECT_TRUE(out.ok()) << command;
    return out.output;
  }

  std::string stateText() const { return model_->stateText(); }
};

const std::string kToggleOn = R"({"name":"srv1","enabled":true})";
const std::string kToggleOff = R"({"name":"srv1","enabled":false})";
const std::string kClient = R"({"server_name":"srv1","transport":"amneziawgv3","client_name":"alice"})";

TEST_F(ServerApi, ServerLifeThroughTheApi) {
  const std::string before = snapshot();
  auto preview = ok("/v1/servers/preview", server(" srv1 ", R"("access_mode":" Client ","push_routes":["10.0.0.0/8"])"));
  EXPECT_EQ(preview.at("egress_interface").as_string(), "up1");
  const auto& row = preview.at("server").as_object();
  EXPECT_EQ(row.at("name").as_string(), "srv1");
  EXPECT_TRUE(row.at("internet_access").as_bool());
  EXPECT_TRUE(row.at("can_enable").as_bool());
  EXPECT_EQ(snapshot(), before) << "a preview changes nothing";

  const std::size_t beforeCreate = model_->calls().size();
  EXPECT_EQ(call("/v1/servers/create", server(" srv1 ", R"("access_mode":"client")")),
            std::make_pair(200, std::string(R"({"state":"created","name":"srv1","transport":"amneziawgv3",)"
                                            R"("active":false,"autostart":false})")));
  // The create applies the check it made: the listening sockets are
  // listed once, not again by the manager.
  const auto calls = model_->calls();
  std::vector<std::string> listings;
  std::copy_if(calls.begin() + static_cast<std::ptrdiff_t>(beforeCreate), calls.end(), std::back_inserter(listings),
               [](const std::string& c) { return c.starts_with("ss "); });
  EXPECT_EQ(listings, (std::vector<std::string>{"ss -H -lun"}));
  auto state = loadStateFile(paths_.stateDir + "/gateway.json");
  ASSERT_TRUE(state);
  const ServerRoute& route = state->routes.at("srv1");
  EXPECT_EQ(route.egressInterface, "up1");
  EXPECT_EQ(route.preferredEgressInterface, "up1");
  EXPECT_EQ(route.pushRoutes, std::vector<std::string>{"0.0.0.0/0"});
  const std::string table = std::to_string(routePriority("srv1"));
  EXPECT_EQ(rule(table), "") << "a new server is disabled and unrouted";

  auto enabled = ok("/v1/servers/toggle", kToggleOn);
  EXPECT_TRUE(enabled.at("active").as_bool());
  EXPECT_TRUE(rule(table).starts_with("rule -4 " + table + ": from 10.70.0.0/24 lookup " + table)) << rule(table);
  std::string routes = router("-4 route show table " + table);
  EXPECT_NE(routes.find("default dev up1 proto 243"), std::string::npos) << routes;
  EXPECT_NE(routes.find("unreachable default proto 243 metric 32767"), std::string::npos) << routes;
  std::string text = stateText();
  EXPECT_NE(text.find(R"(iifname "srv1" oifname "up1" ip daddr 0.0.0.0/0 counter accept comment "velmor:srv1:egress")"),
            std::string::npos)
      << text;

  auto status = ok("/v1/status", "");
  ASSERT_EQ(status.at("servers").as_array().size(), 1u);
  EXPECT_TRUE(status.at("servers").as_array()[0].as_object().at("active").as_bool());
  EXPECT_EQ(status.at("routes").as_object().at("srv1").as_object().at("egress_interface").as_string(), "up1");

  // A client, handed out once.
  auto issued = ok("/v1/clients/create", kClient);
  const std::string token = std::string(issued.at("download_token").as_string());
  EXPECT_EQ(token.size(), 64u);
  auto exported = ok("/v1/clients/export", R"({"token":")" + token + R"("})");
  EXPECT_NE(std::string(exported.at("config").as_string()).find("Endpoint = 203.0.113.2:51830"), std::string::npos);
  std::vector<std::string> keys;
  for (const auto& kv : exported) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "qr_png", "vpn_uri"}));
  EXPECT_EQ(exported.at("vpn_uri").as_string().subview().substr(0, 6), "vpn://");
  EXPECT_EQ(call("/v1/clients/export", R"({"token":")" + token + R"("})"),
            std::make_pair(404, error("VPN_CLIENT_EXPORT_NOT_FOUND")));
  auto list = ok("/v1/clients", R"({"name":"srv1","transport":"amneziawgv3"})");
  EXPECT_EQ(list.at("clients").as_array().size(), 1u);
  EXPECT_EQ(call("/v1/clients/revoke", kClient), std::make_pair(400, error("VPN_DELETE_CONFIRMATION_REQUIRED")));
  auto revoked = ok("/v1/clients/revoke", R"({"server_name":"srv1","transport":"amneziawgv3","client_name":"alice",)"
                                          R"("confirm":true})");
  EXPECT_EQ(revoked.at("state").as_string(), "revoked");

  // An enabled server is refused before its routing or firewall is touched.
  const std::string running = snapshot();
  EXPECT_EQ(call("/v1/servers/delete", R"({"name":"srv1","confirm":true})"),
            std::make_pair(400, error("VPN_SERVER_ACTIVE")));
  EXPECT_EQ(snapshot(), running);

  EXPECT_EQ(ok("/v1/servers/toggle", kToggleOff).at("state").as_string(), "disabled");
  EXPECT_EQ(rule(table), "");
  EXPECT_EQ(stateText().find("velmor:srv1:"), std::string::npos);
  EXPECT_EQ(ok("/v1/servers/delete", R"({"name":"srv1","confirm":true})").at("state").as_string(), "deleted");
  state = loadStateFile(paths_.stateDir + "/gateway.json");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->routes.empty());
}

TEST_F(ServerApi, CorporateServerRoutesAndFirewall) {
  ASSERT_EQ(call("/v1/servers/create",
                 server("office", R"("access_mode":"corporate","push_routes":["0.0.0.0/0","192.168.10.0/25"])"))
                .first,
            200);
  ok("/v1/servers/toggle", R"({"name":"office","enabled":true})");
  const std::string table = std::to_string(routePriority("office"));
  EXPECT_EQ(table, "23747");
  std::string routes = router("-4 route show table " + table);
  EXPECT_NE(routes.find("throw 192.168.10.0/24 proto 243"), std::string::npos) << routes;
  EXPECT_NE(routes.find("throw 172.31.254.0/24 proto 243"), std::string::npos) << routes;
  std::string text = stateText();
  for (const char* net : {"192.168.10.0/24", "192.168.10.0/25", "172.31.254.0/24"}) {
    EXPECT_NE(text.find(std::string(R"(iifname "office" ip daddr )") + net + R"( counter accept comment "velmor:office:corporate")"),
              std::string::npos)
        << net << "\n"
        << text;
  }
}

// A corporate server's push routes as a JSON key: `n` distinct /32s.
std::string pushRoutes(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) {
    list += (i ? ",\"10." : "\"10.") + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1/32\"";
  }
  return R"("access_mode":"corporate","push_routes":[)" + list + "]";
}

TEST_F(ServerApi, RefusalsChangeNothing) {
  struct Case {
    std::string path, body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"/v1/servers/create", server("srv1", R"("colour":"red")"), 400, "BAD_REQUEST"},
      {"/v1/servers/create", R"({"name":"srv1","transport":"wireguard","egress_interface":"up1"})", 400,
       "AWG_GATEWAY_SERVER_PROTOCOL_INVALID"},
      {"/v1/servers/create", server("srv1", R"("access_mode":"office")"), 400, "AWG_GATEWAY_ACCESS_MODE_INVALID"},
      {"/v1/servers/create", server("srv1", R"("access_mode":"corporate","push_routes":["10.0.0.0/8","10.0.0.1/8"])"),
       400, "AWG_GATEWAY_PUSH_ROUTE_INVALID"},
      {"/v1/servers/create", server("srv1", R"("access_mode":"corporate","push_routes":["nope"])"), 400,
       "AWG_GATEWAY_PUSH_ROUTE_INVALID"},
      {"/v1/servers/create", server("srv1", pushRoutes(257)), 400, "AWG_GATEWAY_PUSH_ROUTE_INVALID"},
      {"/v1/servers/create", server("srv1", R"("published_endpoint":"vpn.example :51830")"), 400,
       "VPN_SERVER_ENDPOINT_REQUIRED"},
      {"/v1/servers/create", server("srv1", R"("published_endpoint":"vpn.example:51830")"), 400,
       "VPN_SERVER_ENDPOINT_REQUIRED"},
      {"/v1/servers/create", server("srv1", R"("dns":["1.1.1.1 "])"), 400, "VPN_CONFIG_INVALID"},
      {"/v1/servers/create", server("-h"), 400, "VPN_INVALID_NAME"},
      {"/v1/servers/preview", server("--all"), 400, "VPN_INVALID_NAME"},
      {"/v1/servers/create",
       R"({"name":"srv1","transport":"amneziawgv3","server_address":"10.70.0.1/24","client_network":"10.70.0.0/24","egress_interface":"wan0"})",
       400, "AWG_GATEWAY_EGRESS_INVALID"},
      {"/v1/servers/create",
       R"({"name":"srv1","transport":"amneziawgv3","server_address":"10.70.0.1/24","client_network":"10.70.0.0/24","egress_interface":"@system:none"})",
       400, "AWG_GATEWAY_EGRESS_INVALID"},
      {"/v1/servers/create",
       R"({"name":"srv1","transport":"amneziawgv3","server_address":"192.168.10.5/24","client_network":"192.168.10.0/24","egress_interface":"up1"})",
       400, "VPN_SERVER_NETWORK_OVERLAP"},
      {"/v1/servers/create",
       R"({"name":"srv1","transport":"amneziawgv3","server_address":"10.70.0.1/24","client_network":"fd00::/64","egress_interface":"up1"})",
       400, "VPN_SERVER_NETWORK_INVALID"},
      {"/v1/servers/create", server("srv1", R"("listen_address":"198.51.100.99")"), 400, "VPN_SERVER_LISTEN_INVALID"},
      {"/v1/servers/create", server("srv1", R"("current_name":"srv2","current_transport":"amneziawgv3")"), 400,
       "VPN_IDENTITY_IMMUTABLE"},
      {"/v1/servers/create", server("srv1", R"("current_name":"srv1","current_transport":"amneziawgv3")"), 400,
       "VPN_SERVER_NOT_FOUND"},
      {"/v1/servers/create", server("a234567890123456"), 400, "VPN_INVALID_NAME"},
      {"/v1/servers/create", server("srv1", R"("listen_port":70000)"), 400, "VPN_SERVER_LISTEN_INVALID"},
      {"/v1/servers/create", server("srv1", R"("dns":["resolver.example"])"), 400, "VPN_CONFIG_INVALID"},
      {"/v1/servers/update", server("srv1", R"("current_name":"srv1","current_transport":"amneziawgv3")"), 404,
       "VPN_SERVER_NOT_FOUND"},
      {"/v1/servers/update", server("srv1"), 400, "VPN_IDENTITY_IMMUTABLE"},
      {"/v1/servers/toggle", kToggleOn, 404, "VPN_SERVER_NOT_FOUND"},
      {"/v1/servers/toggle", R"({"name":"srv1","enabled":"yes"})", 400, "BAD_REQUEST"},
      {"/v1/servers/delete", R"({"name":"srv1"})", 400, "VPN_DELETE_CONFIRMATION_REQUIRED"},
      {"/v1/servers/delete", R"({"name":"srv1","confirm":true})", 404, "VPN_SERVER_NOT_FOUND"},
      {"/v1/servers/configuration", R"({"name":"srv1","transport":"wireguard"})", 400,
       "AWG_GATEWAY_SERVER_PROTOCOL_INVALID"},
      {"/v1/servers/configuration", R"({"name":"srv1","transport":"amneziawgv3"})", 400, "VPN_SERVER_NOT_FOUND"},
      {"/v1/clients", R"({"name":"srv1","transport":"amneziawg2"})", 400, "AWG_GATEWAY_SERVER_PROTOCOL_INVALID"},
      {"/v1/clients/create", kClient, 400, "VPN_SERVER_NOT_FOUND"},
      {"/v1/clients/export", R"({"token":"00"})", 404, "VPN_CLIENT_EXPORT_NOT_FOUND"},
      {"/v1/clients/export", R"({"token":1})", 400, "BAD_REQUEST"},
      {"/v1/clients/revoke", "nonsense", 400, "VPN_DELETE_CONFIRMATION_REQUIRED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    std::string before = snapshot();
    EXPECT_EQ(call(c.path, c.body), std::make_pair(c.status, error(c.code)));
    EXPECT_EQ(snapshot(), before);
  }

  // As many push routes as a server may have are accepted.
  EXPECT_EQ(call("/v1/servers/preview", server("srv1", pushRoutes(256))).first, 200);

  ASSERT_EQ(call("/v1/servers/create", server("srv1")).first, 200);
  // A second name whose table number is taken.
  std::string twin;
  for (int i = 0; twin.empty(); ++i) {
    std::string candidate = "s" + std::to_string(i);
    if (routePriority(candidate) == routePriority("srv1")) twin = candidate;
  }
  std::string before = snapshot();
  EXPECT_EQ(call("/v1/servers/create", server(twin, R"("listen_port":51840,"server_address":"10.71.0.1/24","client_network":"10.71.0.0/24")")),
            std::make_pair(409, error("AWG_GATEWAY_ROUTE_CONFLICT")));
  EXPECT_EQ(call("/v1/servers/create", server("srv1")), std::make_pair(400, error("VPN_SERVER_LISTEN_CONFLICT")));
  EXPECT_EQ(call("/v1/servers/create", server("srv2", R"("listen_port":51841)")),
            std::make_pair(400, error("VPN_SERVER_NETWORK_OVERLAP")));
  EXPECT_EQ(snapshot(), before);
}

// A server's or uplink's name becomes an interface: one that the router
// already has, or that another uplink or server of any transport owns, is
// refused before anything is written, as is one a tool would take for an
// option.
TEST_F(ServerApi, NamesOfTheRouterAndOfOtherTunnelsAreNotTaken) {
  // up1 runs (its interface exists); up9, an AWG2 uplink, is stored but
  // disabled.
  std::string second = testing::gatewayUplinkConfig();
  second.replace(second.find("198.51.100.10"), 13, "198.51.100.20");
  std::string awg2 = vpn::testdata::awg2();
  awg2.replace(awg2.find("vpn.example.test:443"), 20, "198.51.100.20:51820");
  boost::json::object up9{{"name", "up9"}, {"transport", "amneziawg"}, {"method", "text"}, {"config_text", awg2}};
  ASSERT_EQ(call("/v1/uplinks/create", boost::json::serialize(up9)).first, 200);
  ASSERT_EQ(call("/v1/servers/create", server("srv1")).first, 200);
  auto uplink = [&](const std::string& name) {
    boost::json::object o{{"name", name}, {"transport", "amneziawgv3"}, {"method", "text"}, {"config_text", second}};
    return boost::json::serialize(o);
  };
  const std::string other = R"("listen_port":51840,"server_address":"10.71.0.1/24","client_network":"10.71.0.0/24")";
  struct Case {
    std::string path, body, code;
  };
  const std::vector<Case> cases = {
      {"/v1/servers/create", server("lan0", other), "VPN_SERVER_EXISTS"},
      {"/v1/servers/create", server("wan0", other), "VPN_SERVER_EXISTS"},
      {"/v1/servers/create", server("lo", other), "VPN_SERVER_EXISTS"},
      {"/v1/servers/create", server("up1", other + R"(,"transport":"amneziawg")"), "VPN_SERVER_EXISTS"},
      {"/v1/servers/create", server("up9", other), "VPN_SERVER_EXISTS"},
      {"/v1/servers/create", server("-h", other), "VPN_INVALID_NAME"},
      {"/v1/uplinks/create", uplink("srv1"), "VPN_TUNNEL_EXISTS"},
      {"/v1/uplinks/create", uplink("lan0"), "VPN_TUNNEL_EXISTS"},
      {"/v1/uplinks/create", uplink("up9"), "VPN_TUNNEL_EXISTS"},
      {"/v1/uplinks/create", uplink("--all"), "VPN_INVALID_NAME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    const std::string before = snapshot();
    EXPECT_EQ(call(c.path, c.body), std::make_pair(400, error(c.code)));
    EXPECT_EQ(snapshot(), before);
  }
  // The router's own interfaces are still there after all of it.
  EXPECT_NE(model_->stateText().find("link lan0 veth peer lan0p up"), std::string::npos);
  EXPECT_NE(model_->stateText().find("link wan0 veth peer wan0p up"), std::string::npos);
}

TEST_F(ServerApi, UpdateMovesRoutingAndKeepsClientsAddresses) {
  ASSERT_EQ(call("/v1/servers/create", server("srv1")).first, 200);
  ok("/v1/servers/toggle", kToggleOn);
  ok("/v1/clients/create", kClient);
  const std::string edit = R"("current_name":"srv1","current_transport":"amneziawgv3")";
  EXPECT_EQ(call("/v1/servers/update",
                 server("srv1", edit + R"(,"server_address":"10.72.0.1/24","client_network":"10.72.0.0/24")")),
            std::make_pair(400, error("VPN_SERVER_CLIENT_NETWORK_CONFLICT")));
  auto updated = ok("/v1/servers/update", server("srv1", edit + R"(,"access_mode":"corporate","push_routes":["10.0.0.0/8"])"));
  EXPECT_EQ(updated.at("state").as_string(), "updated");
  auto state = loadStateFile(paths_.stateDir + "/gateway.json");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->routes.at("srv1").accessMode, "corporate");
  EXPECT_EQ(state->routes.at("srv1").pushRoutes, std::vector<std::string>{"10.0.0.0/8"});
  std::string text = stateText();
  EXPECT_NE(text.find(R"(iifname "srv1" oifname "up1" ip daddr 10.0.0.0/8 counter accept comment "velmor:srv1:egress")"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("ip daddr 0.0.0.0/0 counter accept comment \"velmor:srv1:egress\""), std::string::npos);
}

// Every command of a server change failed in turn: the router and the files
// end as they were, or the answer says that the undo failed too. A disable
// is the exception the endpoint allows: once the server has stopped, the
// disable stands and says so, and the routing or firewall block it could
// not remove is removed by the next failover pass.
TEST_F(ServerApi, EveryFailedCommandLeavesTheRouterAsItWas) {
  ASSERT_EQ(call("/v1/servers/create", server("srv1")).first, 200);
  struct Step {
    std::string name, body, undo;
    bool reloadCompletes;
  };
  const std::vector<Step> steps = {
      {"enable", kToggleOn, kToggleOff, false},
      {"disable", kToggleOff, kToggleOn, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string before = snapshot();
    std::size_t start = model_->calls().size();
    ASSERT_EQ(call("/v1/servers/toggle", step.body).first, 200);
    const std::string after = snapshot();
    std::size_t commands = model_->calls().size() - start;
    ASSERT_EQ(call("/v1/servers/toggle", step.undo).first, 200);
    for (std::size_t n = 1; n <= commands; ++n) {
      SCOPED_TRACE(n);
      ASSERT_EQ(snapshot(), before);
      model_->failNthCall(static_cast<int>(n));
      auto [status, reply] = call("/v1/servers/toggle", step.body);
      model_->clearFailures();
      std::string now = snapshot();
      if (status == 200) {
        if (now != after && step.reloadCompletes) {
          EXPECT_TRUE(service_->routingStale()) << "a disable that left pieces behind must leave them to the pass";
          auto lock = service_->exclusive();
          EXPECT_TRUE(service_->reconcileFailover(base::Context::background()));
          EXPECT_FALSE(service_->routingStale());
          now = snapshot();
        }
        // A failed read that only made an observation differ may still end
        // in the wanted state; then it must be exactly that state.
        EXPECT_EQ(now, after) << reply;
      } else if (now != before) {
        ASSERT_EQ(call("/v1/reload", "").first, 200);
        now = snapshot();
        bool allowed = reply == error("VPN_ROLLBACK_FAILED") || step.reloadCompletes;
        EXPECT_TRUE(allowed && (now == before || now == after)) << reply << "\n" << now;
      }
      if (now != before) {
        ASSERT_EQ(call("/v1/servers/toggle", step.undo).first, 200);
      }
    }
    ASSERT_EQ(call("/v1/servers/toggle", step.body).first, 200);
  }
}

// A failed interface listing is answered with the system's code, never
// with the words of the step that failed.
TEST_F(ServerApi, AFailedInterfaceListingAnswersItsCode) {
  for (const char* path : {"/v1/servers/preview", "/v1/servers/create"}) {
    const std::string before = snapshot();
    model_->failOnce("ip", {"-j", "address", "show"});
    EXPECT_EQ(call(path, server("srv1")), std::make_pair(503, error("AWG_GATEWAY_INTERFACES_UNAVAILABLE"))) << path;
    EXPECT_EQ(snapshot(), before);
  }
}

// A disable whose firewall rebuild fails has still stopped the server and
// recorded it disabled: the reply says so instead of a failure, and the
// block left in the gateway table goes with the next failover pass.
TEST_F(ServerApi, ADisableThatCannotRebuildTheFirewallStandsAndThePassFinishesIt) {
  ASSERT_EQ(call("/v1/servers/create", server("srv1")).first, 200);
  ok("/v1/servers/toggle", kToggleOn);
  ok("/v1/servers/toggle", kToggleOff);
  const std::string disabled = snapshot();
  ok("/v1/servers/toggle", kToggleOn);

  model_->failOnce("nft", {"--file"});
  auto reply = ok("/v1/servers/toggle", kToggleOff);
  EXPECT_EQ(reply.at("state").as_string(), "disabled");
  EXPECT_FALSE(reply.at("active").as_bool());
  EXPECT_NE(model_->stateText().find("velmor:srv1:egress"), std::string::npos) << "the block could not go yet";
  EXPECT_TRUE(service_->routingStale());
  {
    auto lock = service_->exclusive();
    ASSERT_TRUE(service_->reconcileFailover(base::Context::background()));
  }
  EXPECT_FALSE(service_->routingStale());
  EXPECT_EQ(snapshot(), disabled);
}

TEST_F(ServerApi, ReloadRepairsOnlyWhatDrifted) {
  ASSERT_EQ(call("/v1/servers/create", server("srv1")).first, 200);
  ok("/v1/servers/toggle", kToggleOn);
  std::vector<std::string> logged;
  auto previous = base::setLogSink([&](std::string_view line) { logged.emplace_back(line); });
  const std::string table = std::to_string(routePriority("srv1"));
  const std::string good = stateText();

  EXPECT_EQ(call("/v1/reload", ""), std::make_pair(200, std::string(R"({"ok":true})")));
  EXPECT_EQ(logged, std::vector<std::string>{"awg gateway reload completed"}) << "nothing to repair";
  EXPECT_EQ(stateText(), good);

  const std::vector<std::string> breakages = {
      "ip -4 rule del priority " + table,
      "ip -4 rule add priority " + table + " from 10.99.0.0/24 lookup " + table,
      "ip -4 route flush table " + table,
  };
  for (const auto& breakage : breakages) {
    SCOPED_TRACE(breakage);
    logged.clear();
    ASSERT_TRUE(model_->run(breakage));
    ASSERT_NE(stateText(), good);
    EXPECT_EQ(call("/v1/reload", "").first, 200);
    EXPECT_EQ(stateText(), good);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_TRUE(logged[0].starts_with("awg route repaired: server=srv1 entries=")) << logged[0];
  }
  base::setLogSink(std::move(previous));
}

// Failover passes on the modelled router: srv1 on up1, with up2 beside it.
class FailoverPass : public ServerApi {
 protected:
  FailoverPass() {
    std::string text = testing::gatewayUplinkConfig();
    text.replace(text.find("198.51.100.10"), 13, "198.51.100.11");
    boost::json::object o{{"name", "up2"}, {"transport", "amneziawgv3"}, {"method", "text"}, {"config_text", text}};
    EXPECT_EQ(call("/v1/uplinks/create", boost::json::serialize(o)).first, 200);
    EXPECT_EQ(call("/v1/uplinks/toggle", R"({"name":"up2","transport":"amneziawgv3","enabled":true})").first, 200);
    EXPECT_EQ(call("/v1/servers/create", server("srv1")).first, 200);
    ok("/v1/servers/toggle", kToggleOn);
  }

  Status pass() {
    auto lock = service_->exclusive();
    return service_->reconcileFailover(base::Context::background());
  }

  // The egress gateway.json records now and the preferred one.
  std::pair<std::string, std::string> egress() {
    auto state = loadStateFile(paths_.stateDir + "/gateway.json");
    EXPECT_TRUE(state);
    if (!state) return {};
    const ServerRoute& r = state->routes.at("srv1");
    return {r.egressInterface, r.preferredEgressInterface};
  }

  std::string kernelRoutes() { return router("-4 route show table " + std::to_string(routePriority("srv1"))); }
};

TEST_F(FailoverPass, MovesOnTheThirdFailedPassAndReturnsAsSoonAsThePreferredIsReady) {
  model_->setHandshakeAge("up1", 181);
  for (int strike = 1; strike <= 2; ++strike) {
    ASSERT_TRUE(pass());
    EXPECT_EQ(service_->failCounts().at("up1"), strike);
    EXPECT_EQ(egress(), std::make_pair(std::string("up1"), std::string("up1"))) << strike;
  }
  ASSERT_TRUE(pass());
  EXPECT_EQ(egress(), std::make_pair(std::string("up2"), std::string("up1")));
  EXPECT_NE(kernelRoutes().find("default dev up2 proto 243"), std::string::npos) << kernelRoutes();
  EXPECT_NE(stateText().find(R"(iifname "srv1" oifname "up2")"), std::string::npos) << "the firewall follows";
  auto status = ok("/v1/status", "");
  EXPECT_EQ(status.at("routes").at("srv1").at("egress_interface").as_string(), "up2");

  // Exactly 180 seconds is ready again: back at once, whatever up2 does.
  model_->setHandshakeAge("up1", 180);
  model_->setHandshakeAge("up2", std::nullopt);
  ASSERT_TRUE(pass());
  EXPECT_EQ(egress(), std::make_pair(std::string("up1"), std::string("up1")));
  EXPECT_EQ(service_->failCounts().at("up1"), 0);
  EXPECT_EQ(service_->failCounts().at("up2"), 1);
  EXPECT_NE(kernelRoutes().find("default dev up1 proto 243"), std::string::npos) << kernelRoutes();
}

TEST_F(FailoverPass, WithoutAReadyAlternativeOrWhenDisabledNothingMoves) {
  model_->setHandshakeAge("up1", std::nullopt);
  model_->setHandshakeAge("up2", 181);
  const std::string before = snapshot();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pass());
  EXPECT_EQ(service_->failCounts().at("up1"), 4);
  EXPECT_EQ(snapshot(), before) << "the server stays on its failing uplink, fail-closed";

  // A disabled server is neither moved nor repaired.
  ok("/v1/servers/toggle", kToggleOff);
  model_->setHandshakeAge("up2", 1);
  const std::string off = snapshot();
  ASSERT_TRUE(pass());
  EXPECT_EQ(snapshot(), off);
}

TEST_F(FailoverPass, AStoppedUplinkKeepsItsCountAndAFailedMoveIsUndone) {
  model_->setHandshakeAge("up1", 200);
  model_->setHandshakeAge("up2", std::nullopt);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pass());
  EXPECT_EQ(call("/v1/uplinks/toggle", R"({"name":"up2","transport":"amneziawgv3","enabled":false})").first, 200);
  ASSERT_TRUE(pass());
  EXPECT_EQ(service_->failCounts().at("up1"), 3);
  EXPECT_EQ(service_->failCounts().at("up2"), 2) << "a stopped uplink is no candidate: its count stays";
  EXPECT_EQ(egress().first, "up1") << "no candidate is ready";
  EXPECT_EQ(call("/v1/uplinks/toggle", R"({"name":"up2","transport":"amneziawgv3","enabled":true})").first, 200);
  model_->setHandshakeAge("up2", 1);
  const std::string before = snapshot();
  model_->failOnce("ip", {"-4", "route", "replace", "default", "dev", "up2"});
  EXPECT_FALSE(pass());
  EXPECT_EQ(snapshot(), before) << "the kernel and the file still agree on up1";
  ASSERT_TRUE(pass());
  EXPECT_EQ(egress().first, "up2");
}

TEST_F(ServerApi, StatusListsServersAndPortsSuggestNetworks) {
  ASSERT_EQ(call("/v1/servers/create", server("srv1")).first, 200);
  auto ports = ok("/v1/servers/ports", "");
  bool owned = false;
  for (const auto& p : ports.at("ports").as_array()) {
    owned = owned || p.as_object().at("owner").as_string() == "amneziawgv3/srv1";
  }
  EXPECT_TRUE(owned) << boost::json::serialize(ports);
  const auto& networks = ports.at("networks").as_array();
  ASSERT_FALSE(networks.empty());
  EXPECT_EQ(networks[0].as_string(), "10.70.0.0/24");
  EXPECT_EQ(ports.at("public_address").as_string(), "203.0.113.2") << "wan0 carries the default route";
  auto status = ok("/v1/status", "");
  const auto& row = status.at("servers").as_array().at(0).as_object();
  EXPECT_FALSE(row.at("active").as_bool());
  EXPECT_EQ(row.at("clients_total").as_int64(), 0);
}

}  // namespace
}  // namespace velmor::awggateway
