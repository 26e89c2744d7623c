// One gateway on its own modelled router behind its control API: a WAN, a
// LAN and an enabled AWG3 uplink up1, every path below a private root. Keys
// and tokens differ from draw to draw, but two worlds draw the same
// sequence, so that two worlds driven alike end in the same files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "internal/awggateway/api.hpp"
#include "internal/awggateway/service.hpp"
#include "internal/testing/router_model.hpp"
#include "internal/testing/service_fixture.hpp"
#include "internal/testing/snapshot.hpp"
#include "internal/testing/vpn_testdata.hpp"

namespace velmor::awggateway::testing {

// The AWG3 test configuration with an IPv4 endpoint the modelled router
// reaches through its WAN.
inline std::string gatewayUplinkConfig() {
  std::string text = vpn::testdata::awg3();
  return text.replace(text.find("[2001:db8::1]:51820"), 19, "198.51.100.10:51820");
}

// One request to the control API: the status and the body without its
// final newline.
inline std::pair<int, std::string> apiCall(ControlApi& api, const std::string& path, const std::string& body,
                                           const char* method = "POST") {
  base::http::Request r;
  r.method = method;
  r.target = path;
  r.contentLength = body.size();
  r.body = body;
  base::http::Response out = api.ServeHTTP(r);
  std::string text = out.body;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return {out.status, text};
}

class GatewayWorld {
 public:
  GatewayWorld() {
    char tmpl[] = "/tmp/velmor-gateway-world-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    paths_ = base::Paths::under(root_.string());
    model_ = awgRouter(paths_, 1780000000);
    service_ = Service::New(awgRouterOptions(root_.string(), paths_, model_));
    EXPECT_TRUE(service_->Init(base::Context::background()));
    api_ = std::make_unique<ControlApi>(*service_);
    boost::json::object uplink{{"name", "up1"}, {"transport", "amneziawgv3"}, {"method", "text"},
                               {"config_text", gatewayUplinkConfig()}};
    auto made = call("/v1/uplinks/create", boost::json::serialize(uplink));
    EXPECT_EQ(made.first, 200) << made.second;
    made = call("/v1/uplinks/toggle", R"({"name":"up1","transport":"amneziawgv3","enabled":true})");
    EXPECT_EQ(made.first, 200) << made.second;
  }
  ~GatewayWorld() { std::filesystem::remove_all(root_); }
  GatewayWorld(const GatewayWorld&) = delete;
  GatewayWorld& operator=(const GatewayWorld&) = delete;

  std::pair<int, std::string> call(const std::string& path, const std::string& body, const char* method = "POST") {
    return apiCall(*api_, path, body, method);
  }

  // Every file below the root with its bytes, and the router, with the
  // root written as ROOT so that two worlds compare. The last firewall
  // script stays in the run directory by design, and a routing table once
  // made stays in the kernel however empty.
  std::string snapshot() const {
    const std::string run = paths_.gatewayRunDir;
    auto inRun = [&](const std::filesystem::path& p) { return p.string().starts_with(run); };
    std::string text = velmor::testing::treeText(root_.string(), {.skip = inRun}) + "---\n" +
                       velmor::testing::withoutServerTables(model_->stateText());
    const std::string root = root_.string();
    for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at)) {
      text.replace(at, root.size(), "ROOT");
    }
    return text;
  }

 protected:
  std::filesystem::path root_;
  base::Paths paths_;
  std::shared_ptr<velmor::testing::RouterModel> model_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<ControlApi> api_;
};

}  // namespace velmor::awggateway::testing
