/*
 * Exercises the control API of the gateway daemon in-process, without a socket: requests are built
 * by hand, passed to ControlApi::ServeHTTP, and the status, body and headers of the reply are
 * compared exactly. The fixture tests run against a real Service whose files lie in a temporary
 * directory and whose command runner is a fake. Other tests call failure and decode directly, to
 * pin down how error texts become public codes and which bodies are refused. The last one checks
 * what Service::New and Service::Init each do to the environment values and the state directory.
 */
#include "internal/awggateway/api.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "internal/awggateway/control_paths.hpp"
#include "internal/awggateway/service.hpp"
#include "internal/testing/service_fixture.hpp"
#include "internal/testing/fake_runner.hpp"

namespace velmor::awggateway {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::http::Request;
using base::http::Response;

Request request(std::string method, std::string target, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  // The length has to be read before the move on the next line empties `body`. An empty body
  // leaves contentLength unset, so it stands for a request that declares no length at all.
  if (!body.empty()) r.contentLength = body.size();
  r.body = std::move(body);
  return r;
}

std::string header(const Response& r, std::string_view name) {
  for (const auto& h : r.headers) {
    // The comparison is case-sensitive and the first match wins. A missing header yields "", which
    // fails any check against a non-empty value.
    if (h.name == name) return h.value;
  }
  return "";
}

// A service whose whole tree lies below `root`, with `env` as its
// environment.
ServiceOptions testOptions(const fs::path& root, testing::Env env = {}) {
  return testing::serviceOptions(root.string(), std::make_shared<velmor::testing::FakeRunner>(), std::move(env));
}

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-api-XXXXXX";
    // mkdtemp fills in the X's in place, so the template must be a writable array and not a string
    // literal.
    root_ = mkdtemp(tmpl);
    service_ = Service::New(testOptions(root_));
    api_ = std::make_unique<ControlApi>(*service_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string recovery() const { return base::Paths::under(root_).recoverySettings; }

  fs::path root_;
  std::unique_ptr<Service> service_;
  // Declared after service_, so it is destroyed before the service it was built on.
  std::unique_ptr<ControlApi> api_;
};

TEST_F(Api, DispatchRefusals) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // The expected order of refusals shows here. A query, even an empty one after "?", or a percent
  // escape gives 400 before the path is matched. Otherwise an unmatched POST is 404, while an
  // unmatched GET, HEAD or DELETE is 405, so GET /v1/status/ is 405 but POST
  // /v1/password-recovery/consume/ is 404.
  const Case cases[] = {
      {"GET", "/v1/status?x=1", 400, R"({"error":{"code":"BAD_REQUEST"}})"},
      {"POST", "/v1/password-recovery/consume?", 400, R"({"error":{"code":"BAD_REQUEST"}})"},
      {"POST", "/v1/password-recovery/%63onsume", 400, R"({"error":{"code":"BAD_REQUEST"}})"},
      {"POST", "/v1/password-recovery%2Fconsume", 400, R"({"error":{"code":"BAD_REQUEST"}})"},
      {"GET", "/v1/status/", 405, R"({"error":{"code":"METHOD_NOT_ALLOWED"}})"},
      {"DELETE", "/v1/reload", 405, R"({"error":{"code":"METHOD_NOT_ALLOWED"}})"},
      {"HEAD", "/v1/password-recovery/consume", 405, R"({"error":{"code":"METHOD_NOT_ALLOWED"}})"},
      {"GET", "/v1/password-recovery/consume", 405, R"({"error":{"code":"METHOD_NOT_ALLOWED"}})"},
      {"POST", "/v1/status", 404, R"({"error":{"code":"NOT_FOUND"}})"},
      {"POST", "/v1/password-recovery/consume/", 404, R"({"error":{"code":"NOT_FOUND"}})"},
      {"POST", "/v1/password-recovery", 404, R"({"error":{"code":"NOT_FOUND"}})"},
  };
  for (const auto& c : cases) {
    Response r = api_->ServeHTTP(request(c.method, c.target));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, std::string(c.body) + "\n") << c.method << " " << c.target;
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  }
  // No refused spelling of the consume path may have had an effect on disk.
  EXPECT_FALSE(fs::exists(recovery()));
}

// The table the console derives its allow-list from names every row of
// the daemon, with its method, and nothing else.
TEST_F(Api, TheControlPathTableIsTheRowTable) {
  std::set<std::pair<std::string_view, std::string_view>> rows, listed;
  // A set would silently swallow a duplicate row, so the result of each insert is checked too.
  // Comparing sets also makes the order of the two tables irrelevant.
  for (const auto& row : api_->rows()) EXPECT_TRUE(rows.insert(row).second) << row.second << " twice";
  for (const auto& p : kControlPaths) EXPECT_TRUE(listed.insert({p.method, p.path}).second) << p.path << " twice";
  EXPECT_EQ(rows, listed);
}

TEST_F(Api, PasswordRecoveryConsume) {
  fs::create_directories(fs::path(recovery()).parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // first request.
  std::ofstream(recovery()) << "reset_password = true\n";
  Request oneByte = request("POST", "/v1/password-recovery/consume", "x");
  Request chunked = request("POST", "/v1/password-recovery/consume");
  // The body is empty and no length is set, so the transfer encoding alone must cause the refusal.
  chunked.hasTransferEncoding = true;
  for (const auto& refused : {oneByte, chunked}) {
    Response r = api_->ServeHTTP(refused);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":{\"code\":\"BAD_REQUEST\"}}\n");
  }
  // Both refusals must leave the pending reset untouched; only the accepted request below turns
  // true into false.
  std::ifstream before(recovery());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(before)), {}), "reset_password = true\n");

  Response ok = api_->ServeHTTP(request("POST", "/v1/password-recovery/consume"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  std::ifstream after(recovery());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), "reset_password = false\n");

  // A file that cannot be replaced is reported with the code, not the detail.
  ServiceOptions blocked = testOptions(root_);
  blocked.paths.recoverySettings = (root_ / "etc").string();
  auto service = Service::New(std::move(blocked));
  Response failed = ControlApi(*service).ServeHTTP(request("POST", "/v1/password-recovery/consume"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":{\"code\":\"PASSWORD_RECOVERY_CLEAR_FAILED\"}}\n");
}

// Only the system's own upper-case codes reach a reply: a system call's
// error with its path, a message or a name is "INTERNAL_ERROR".
TEST(Failure, CodeIsTheTextBeforeTheFirstColon) {
  struct Case {
    const char* text;
    const char* code;
  };
  // The text is cut at the first colon and the part before it must be a code as a whole.
  // "ACL_DOMAIN_LINE:7" gives ACL_DOMAIN_LINE, but "srv1:ACL_CIDR_LINE:1" gives "srv1", which is
  // lower-case and so becomes INTERNAL_ERROR. A trailing space, a leading underscore or an empty
  // part fails as well.
  const Case cases[] = {
      {"AWG_GATEWAY_ROUTE_FAILED: exit status 2", "AWG_GATEWAY_ROUTE_FAILED"},
      {"VPN_SERVER_NOT_FOUND", "VPN_SERVER_NOT_FOUND"},
      {"ACL_DOMAIN_LINE:7", "ACL_DOMAIN_LINE"},
      {"open /var/lib/x: permission denied", "INTERNAL_ERROR"},
      {"list interfaces: exit status 1", "INTERNAL_ERROR"},
      {"state file too large", "INTERNAL_ERROR"},
      {"srv1:ACL_CIDR_LINE:1", "INTERNAL_ERROR"},
      {"VPN_SERVER_NOT_FOUND ", "INTERNAL_ERROR"},
      {"_CODE", "INTERNAL_ERROR"},
      {"", "INTERNAL_ERROR"},
      {": detail", "INTERNAL_ERROR"},
  };
  for (const auto& c : cases) {
    Response r = failure(503, Error(c.text));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, std::string("{\"error\":{\"code\":\"") + c.code + "\"}}\n") << c.text;
  }
}

// Sample target for decode. jsonFields names the accepted keys, and a key absent from the body
// leaves its member at the default, which is why confirm starts as false.
struct NameConfirm {
  std::string name;
  bool confirm = false;
  std::vector<std::string> list;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("name", &NameConfirm::name),
                      base::json::field("confirm", &NameConfirm::confirm),
                      base::json::field("list", &NameConfirm::list)};
  }
};

TEST(Decode, StrictBodies) {
  NameConfirm ok;
  // The space after the closing brace is deliberate: trailing whitespace is accepted, while a
  // second value after the first is refused below.
  ASSERT_TRUE(decode(request("POST", "/", R"({"name":"office","confirm":true} )"), ok));
  EXPECT_EQ(ok.name, "office");
  EXPECT_TRUE(ok.confirm);
  NameConfirm partial;
  ASSERT_TRUE(decode(request("POST", "/", R"({"name":"office"})"), partial));
  EXPECT_FALSE(partial.confirm);
  EXPECT_TRUE(partial.list.empty());

  Request chunked = request("POST", "/", R"({"name":"x"})");
  chunked.hasTransferEncoding = true;
  chunked.contentLength.reset();
  Request declaredTooLong = request("POST", "/", "{}");
  // The two-byte body is valid, so this is refused on the declared length alone, one byte over the
  // limit.
  declaredTooLong.contentLength = base::http::kMaxBody + 1;
  Request truncated = request("POST", "/", "{}");
  truncated.bodyTruncated = true;
  // The wrapper takes 11 bytes, 9 before the value and 2 after it, so the body is exactly kMaxBody
  // long and the limit is shown to be inclusive.
  std::string exactly = R"({"name":")" + std::string(base::http::kMaxBody - 11, 'a') + "\"}";
  ASSERT_EQ(exactly.size(), base::http::kMaxBody);
  NameConfirm big;
  ASSERT_TRUE(decode(request("POST", "/", exactly), big));

  const Request refused[] = {
      request("POST", "/"),
      request("POST", "/", R"({"name":"x","bogus":true})"),
      request("POST", "/", R"({"name":"x"}{"name":"y"})"),
      request("POST", "/", R"({"name":"x"} [])"),
      request("POST", "/", R"({"confirm":"yes"})"),
      request("POST", "/", "null x"),
      chunked,
      declaredTooLong,
      truncated,
  };
  for (const auto& r : refused) {
    NameConfirm out;
    auto st = decode(r, out);
    ASSERT_FALSE(st) << r.body.substr(0, 40);
    EXPECT_EQ(st.error().code(), "BAD_REQUEST");
    // The optional third argument replaces BAD_REQUEST as the code for the same refusals.
    auto confirm = decode(r, out, "VPN_DELETE_CONFIRMATION_REQUIRED");
    ASSERT_FALSE(confirm);
    EXPECT_EQ(confirm.error().code(), "VPN_DELETE_CONFIRMATION_REQUIRED");
  }
}

}  // namespace
}  // namespace velmor::awggateway

namespace velmor::awggateway {
namespace {

TEST(Service, NewTrimsTheUplinkEnvironmentAndInitBuildsTheStateTree) {
  char tmpl[] = "/tmp/velmor-service-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  ServiceOptions options =
      testOptions(root, {{"VELMOR_UPLINK_GATEWAY", "  203.0.113.1 \t"}, {"VELMOR_UPLINK_DEVICE", " wan0 "}});
  options.paths.stateDir = (root / "state").string();
  auto service = Service::New(std::move(options));
  EXPECT_EQ(service->uplinkGateway(), "203.0.113.1");
  EXPECT_EQ(service->uplinkDevice(), "wan0");
  EXPECT_EQ(service->vpn().endpointRouteGateway(), "203.0.113.1");
  EXPECT_EQ(service->vpn().endpointRouteDevice(), "wan0");
  EXPECT_EQ(service->statePath(), (root / "state/gateway.json").string());
  EXPECT_FALSE(fs::exists(root / "state"));  // New creates nothing

  ASSERT_TRUE(service->Init(base::Context::background()));
  // Exact equality, so the directory must be 0700 with no group or other bits.
  EXPECT_EQ(fs::status(root / "state").permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_directory(root / "state/vpn/tunnels"));
  // Widens the directory from owner-only to 0750. A repeated Init must then fail rather than
  // accept the existing tree or repair its mode.
  fs::permissions(root / "state/vpn", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto st = service->Init(base::Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "VPN_STATE_UNTRUSTED");
  fs::remove_all(root);
}

}  // namespace
}  // namespace velmor::awggateway
