// Every command of a server or client change failed in turn, each time on a
// fresh modelled router brought to the same starting state: the files and
// the router end exactly as they were, or exactly as the clean change
// leaves them; only an answer that admits a failed undo may leave anything
// else, and the next reload must then settle it on one of the two.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "internal/awggateway/api.hpp"
#include "internal/awggateway/service.hpp"
#include "internal/testing/gateway_world.hpp"
#include "internal/base/text.hpp"
#include "internal/testing/router_model.hpp"
#include "internal/testing/vpn_testdata.hpp"
#include "internal/testing/snapshot.hpp"

namespace velmor::awggateway {
namespace {

namespace fs = std::filesystem;
using base::http::Request;
using base::http::Response;

using Reply = std::pair<int, std::string>;


// A client-mode AWG3 server on up1 with the given fields added or replaced.
std::string server(const std::string& name, int port, int third, const std::string& extra = "") {
  std::string body = R"({"name":")" + name + R"(","transport":"amneziawgv3","listen_port":)" + std::to_string(port) +
                     R"(,"server_address":"10.)" + std::to_string(third) + R"(.0.1/24","client_network":"10.)" +
                     std::to_string(third) + R"(.0.0/24","published_endpoint":"203.0.113.2:)" +
                     std::to_string(port) + R"(","egress_interface":"up1")";
  if (!extra.empty()) body += "," + extra;
  return body + "}";
}

std::string error(const std::string& code) { return R"({"error":{"code":")" + code + R"("}})"; }

class World : public testing::GatewayWorld {
 public:
  void ok(const std::string& path, const std::string& body) {
    auto [status, reply] = call(path, body);
    EXPECT_EQ(status, 200) << path << " " << body << " -> " << reply;
  }

  velmor::testing::RouterModel& model() { return *model_; }
};

const std::string kToggleOn = R"({"name":"srv1","enabled":true})";
const std::string kToggleOff = R"({"name":"srv1","enabled":false})";
const std::string kEdit = R"("current_name":"srv1","current_transport":"amneziawgv3")";
const std::string kAlice = R"({"server_name":"srv1","transport":"amneziawgv3","client_name":"alice")";

// The starting states. Every one has a second server running beside srv1,
// so that a firewall or routing rebuild that forgets the other servers
// shows as a difference.
void otherServer(World& w) {
  w.ok("/v1/servers/create", server("srv2", 51840, 71));
  w.ok("/v1/servers/toggle", R"({"name":"srv2","enabled":true})");
}

void runningCorporate(World& w) {
  otherServer(w);
  w.ok("/v1/servers/create", server("srv1", 51830, 70, R"("access_mode":"corporate","push_routes":["0.0.0.0/0"])"));
  w.ok("/v1/servers/toggle", kToggleOn);
}

void runningWithClient(World& w) {
  otherServer(w);
  w.ok("/v1/servers/create", server("srv1", 51830, 70));
  w.ok("/v1/servers/toggle", kToggleOn);
  w.ok("/v1/clients/create", kAlice + "}");
  w.ok("/v1/clients/create", R"({"server_name":"srv1","transport":"amneziawgv3","client_name":"bob"})");
}

// The lines of one snapshot missing from the other (-) and added to it (+),
// for messages that show what a failure left behind.
std::string difference(const std::string& want, const std::string& got) {
  auto lines = [](const std::string& text) {
    auto v = base::split(text, '\n');
    std::sort(v.begin(), v.end());
    return v;
  };
  auto a = lines(want), b = lines(got);
  std::vector<std::string> gone, added;
  std::ranges::set_difference(a, b, std::back_inserter(gone));
  std::ranges::set_difference(b, a, std::back_inserter(added));
  std::string out;
  for (const auto& l : gone) out += "- " + l + "\n";
  for (const auto& l : added) out += "+ " + l + "\n";
  return out;
}

struct Change {
  std::string name;
  std::function<void(World&)> start;
  std::string path, body;
};

// Runs the change once cleanly to learn how many commands it runs and where
// it ends, then once per command on a fresh world with that command failed.
void failEachCommand(const Change& change) {
  SCOPED_TRACE(change.name);
  std::string before, after;
  std::size_t commands = 0;
  {
    World clean;
    change.start(clean);
    before = clean.snapshot();
    std::size_t first = clean.model().calls().size();
    auto [status, reply] = clean.call(change.path, change.body);
    ASSERT_EQ(status, 200) << reply;
    after = clean.snapshot();
    commands = clean.model().calls().size() - first;
  }
  ASSERT_NE(before, after) << "the change must change something";
  ASSERT_GT(commands, 0u);
  int refused = 0;
  for (std::size_t n = 1; n <= commands; ++n) {
    World w;
    change.start(w);
    ASSERT_EQ(w.snapshot(), before);
    std::size_t first = w.model().calls().size();
    w.model().failNthCall(static_cast<int>(n));
    auto [status, reply] = w.call(change.path, change.body);
    w.model().clearFailures();
    const auto calls = w.model().calls();
    ASSERT_GE(calls.size(), first + n);
    SCOPED_TRACE("failed command " + std::to_string(n) + ": " + calls[first + n - 1]);
    std::string now = w.snapshot();
    if (status == 200) {
      // A failed observation may still end in the wanted change; then it
      // must be exactly that change.
      EXPECT_TRUE(now == after) << reply << "\n" << difference(after, now);
      continue;
    }
    ++refused;
    if (now == before) continue;
    // Only an answer that admits a failed undo may leave anything behind.
    EXPECT_EQ(reply, error("VPN_ROLLBACK_FAILED")) << difference(before, now);
    auto [reloaded, text] = w.call("/v1/reload", "");
    EXPECT_EQ(reloaded, 200) << text;
    now = w.snapshot();
    EXPECT_TRUE(now == before || now == after) << reply << "\nafter a reload, against the state before:\n"
                                               << difference(before, now);
  }
  EXPECT_GT(refused, 0) << "no failed command was noticed";
}

TEST(ServerApiFailures, CreateLeavesNoServerBehind) {
  failEachCommand({"create", otherServer, "/v1/servers/create", server("srv1", 51830, 70)});
}

// The push routes change what the clients may reach, so the manager's
// configuration and firewall, the server's routing and the gateway
// firewall all move, and all must move back.
TEST(ServerApiFailures, UpdateOfARunningServerMovesEverythingOrNothing) {
  failEachCommand({"update", runningCorporate, "/v1/servers/update",
                   server("srv1", 51830, 70,
                          kEdit + R"(,"access_mode":"corporate","push_routes":["10.0.0.0/8","192.168.10.0/24"])")});
}

TEST(ServerApiFailures, DeleteOfADisabledServerKeepsItWhole) {
  auto start = [](World& w) {
    otherServer(w);
    w.ok("/v1/servers/create", server("srv1", 51830, 70));
    w.ok("/v1/servers/toggle", kToggleOn);
    w.ok("/v1/servers/toggle", kToggleOff);
  };
  failEachCommand({"delete", start, "/v1/servers/delete", R"({"name":"srv1","confirm":true})"});
}

TEST(ServerApiFailures, IssueToARunningServerAddsTheClientOrNothing) {
  auto start = [](World& w) {
    otherServer(w);
    w.ok("/v1/servers/create", server("srv1", 51830, 70));
    w.ok("/v1/servers/toggle", kToggleOn);
  };
  failEachCommand({"issue", start, "/v1/clients/create", kAlice + "}"});
}

TEST(ServerApiFailures, RevokeFromARunningServerRemovesTheClientOrNothing) {
  failEachCommand({"revoke", runningWithClient, "/v1/clients/revoke", kAlice + R"(,"confirm":true})"});
}

}  // namespace
}  // namespace velmor::awggateway
