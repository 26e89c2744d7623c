// What a browser, or anyone who reaches the console's port, sends it: the
// request line, headers (cookies, Origin, Host, Accept-Encoding) and body.
// The console must answer every one without crashing, with its security
// headers, an error envelope that names one code whenever it refuses, and
// a cookie only where signing in or out sets one. The credential store's
// key derivation is a quick stand-in, so that sign-ins cost no 600000
// rounds, and its clock stands still; the daemon's socket is absent, so
// proxied calls end at the console.
//
// Input: "METHOD TARGET", header lines "Name: value", an empty line, the
// body. "@TOKEN@" in a header stands for the session that the harness
// signed in with the initial password.
#include <openssl/sha.h>

#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/awggatewayweb/web.hpp"
#include "internal/base/text.hpp"

namespace {

namespace web = velmor::awggatewayweb;
using velmor::base::http::Request;
using velmor::base::http::Response;

void check(bool ok) {
  if (!ok) std::abort();
}

velmor::base::Result<std::string> quickDerive(std::string_view password, std::string_view salt) {
  std::string both = std::string(salt) + std::string(password);
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(both.data()), both.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// Every input meets the same console: a fresh credential with the initial
// password and one session of it, at the same moment, so that an input
// found does the same when it runs again.
struct Console {
  std::filesystem::path dir;
  std::unique_ptr<web::Gateway> gateway;
  std::string token;

  ~Console() {
    gateway.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  void reset() {
    gateway.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    char tmpl[] = "/dev/shm/velmor-console-fuzz-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr);
    dir = tmpl;
    web::AuthStore::Seams seams;
    seams.derive = quickDerive;
    seams.now = [] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); };
    auto made = web::Gateway::New((dir / "state").string(), (dir / "web.conf").string(),
                                  (dir / "no-daemon.sock").string(), std::move(seams));
    check(made.has_value());
    gateway = std::move(*made);
    auto signedIn = gateway->auth().login("plinth");
    check(signedIn.has_value());
    token = *signedIn;
  }
};

Console& console() {
  static Console c;
  return c;
}

Request parse(std::string_view input, const std::string& token) {
  Request r;
  auto lineEnd = input.find('\n');
  std::string_view first = input.substr(0, lineEnd);
  auto space = first.find(' ');
  r.method = std::string(first.substr(0, space));
  r.target = space == std::string_view::npos ? "/" : std::string(first.substr(space + 1));
  input = lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);
  while (!input.empty()) {
    lineEnd = input.find('\n');
    std::string_view line = input.substr(0, lineEnd);
    input = lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);
    if (line.empty()) break;
    auto colon = line.find(':');
    std::string value(velmor::base::trimSpace(colon == std::string_view::npos ? "" : line.substr(colon + 1)));
    for (auto at = value.find("@TOKEN@"); at != std::string::npos; at = value.find("@TOKEN@")) {
      value.replace(at, 7, token);
    }
    r.headers.push_back({std::string(line.substr(0, colon)), value});
  }
  r.body = std::string(input);
  r.contentLength = r.body.size();
  return r;
}

void checkReply(const Request& request, const Response& reply) {
  check(reply.status >= 200 && reply.status < 600);
  check(!velmor::base::http::headerValue(reply.headers, "Content-Security-Policy").empty());
  check(velmor::base::http::headerValue(reply.headers, "X-Content-Type-Options") == "nosniff");
  bool cookie = !velmor::base::http::headerValue(reply.headers, "Set-Cookie").empty();
  if (cookie) check(request.method == "POST" && reply.status == 200);
  if (reply.status >= 400) {
    // The one shape of a refusal, naming one code.
    boost::system::error_code ec;
    auto parsed = boost::json::parse(reply.body, ec);
    check(!ec && parsed.is_object() && parsed.as_object().size() == 1);
    const auto* error = parsed.as_object().if_contains("error");
    check(error && error->is_object());
    const auto* code = error->as_object().if_contains("code");
    check(code && code->is_string() && !code->as_string().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Console& c = console();
  c.reset();
  Request request = parse(std::string_view(reinterpret_cast<const char*>(data), size), c.token);
  std::optional<Response> reply = c.gateway->ServeQuick(request);
  if (!reply) reply = c.gateway->ServeHTTP(request);
  checkReply(request, *reply);
  return 0;
}
