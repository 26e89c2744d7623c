/*
 * Answers the web console's requests, either from the embedded files, from the credential store or
 * by one call to the daemon over its unix socket. ServeHTTP settles a pending password recovery
 * first, then decodes the path and lets route choose a handler. ServeQuick takes the same path
 * check but answers just bad requests and static files, and hands the rest back as nullopt. The
 * handlers share auth_ and client_, and every reply of both entry points passes through
 * withSecurityHeaders. A state-changing POST must carry a matching Origin before the store or the
 * daemon acts on it.
 */
#include "internal/awggatewayweb/web.hpp"

#include <boost/url.hpp>

#include <array>

#include "internal/awggateway/control_paths.hpp"
#include "internal/awggatewayweb/embedded.hpp"
#include "internal/base/envelope.hpp"
#include "internal/base/text.hpp"

namespace velmor::awggatewayweb {

using base::Error;
using base::http::Header;
using base::http::Request;
using base::http::Response;

namespace {

// Applies to the sign-in and password bodies, which are decoded here; a proxied body is not cut to
// it.
constexpr std::size_t kOwnBodyLimit = 4096;
constexpr auto kConnectTimeout = std::chrono::seconds(3);
// Connect and exchange limits add up to 43 seconds, below the 45 seconds that kConsoleLimits gives
// for writing. Weigh the three together when changing one.
constexpr auto kExchangeTimeout = std::chrono::seconds(40);

// The policy has no 'unsafe-inline', so the browser refuses inline scripts and styles: the page
// has to keep both in files of its own. The blob: source lets it show images it builds itself.
const std::array<Header, 5> kSecurityHeaders{{
    {"Cache-Control", "no-store, no-cache, must-revalidate, max-age=0"},
    {"Pragma", "no-cache"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' blob:; "
     "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
}};

// Built as SessionReply{flag}, which fills the first member and leaves user at its default. Keep
// mustChangePassword first, or those initialisers set the wrong member.
struct SessionReply {
  bool mustChangePassword = false;
  std::string user = kUser;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("must_change_password", &SessionReply::mustChangePassword),
                      base::json::field("user", &SessionReply::user)};
  }
};
struct LoginBody {
  std::string username;
  std::string password;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("username", &LoginBody::username),
                      base::json::field("password", &LoginBody::password)};
  }
};
struct PasswordBody {
  std::string currentPassword;
  std::string newPassword;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("current_password", &PasswordBody::currentPassword),
                      base::json::field("new_password", &PasswordBody::newPassword)};
  }
};

using base::jsonReply;

Response failure(int status, std::string code) { return base::errorReply(status, std::move(code)); }

// The first JSON value of at most the first 4096 bytes of the body.
template <class T>
bool decodeOwnBody(const Request& req, T& out) {
  return static_cast<bool>(
      base::json::decodeFirst(std::string_view(req.body).substr(0, kOwnBodyLimit), out));
}

// A maxAge of 0 makes the browser drop the cookie at once, which is how logout and password clear
// it. Path and name must stay the same in both uses, because a browser replaces a cookie by name,
// domain and path.
std::string cookie(const std::string& value, int maxAge) {
  return std::string(kSessionCookie) + "=" + value + "; Path=/; Max-Age=" + std::to_string(maxAge) +
         "; HttpOnly; Secure; SameSite=Strict";
}

// Matches the end of the name, case included. An ending not listed here gives "", and staticFile
// then sends no Content-Type at all.
std::string_view contentType(std::string_view name) {
  auto ends = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json; charset=utf-8";
  return "";
}

// Refuses the empty name, empty elements as in "a//b", and the dot elements, so what is left is a
// plain relative path.
bool validRelativeName(std::string_view name) {
  if (name.empty()) return false;
  for (const auto& element : base::split(name, '/')) {
    if (element.empty() || element == "." || element == "..") return false;
  }
  return true;
}

// Whether an Accept-Encoding value takes gzip: named with a weight above
// zero, or, when not named, covered by "*" with such a weight.
bool acceptsGzip(std::string_view accepted) {
  // Unset means the coding was not named, which differs from named and refused. For "gzip;q=0, *"
  // gzip is false and any is true, and the answer is false; for "br;q=1.0, *;q=0.5" gzip stays
  // unset and any decides, giving true.
  std::optional<bool> gzip, any;
  for (const auto& item : base::split(accepted, ',')) {
    auto parts = base::split(item, ';');
    // Counts on split returning at least one element, even for an empty item.
    std::string coding = base::toLower(base::trimSpace(parts[0]));
    bool weighted = true;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::string param = base::toLower(base::trimSpace(parts[i]));
      // The weight is not parsed as a number: a character other than "0" and "." after "q=" means
      // it is above zero. "q=0.000" has none and refuses, "q=0.1" has the 1 and accepts.
      if (param.starts_with("q=")) weighted = param.find_first_not_of("0.", 2) != std::string::npos;
    }
    if (coding == "gzip" || coding == "x-gzip") gzip = weighted;
    if (coding == "*") any = weighted;
  }
  return gzip.value_or(any.value_or(false));
}

// Looks the name up in the embedded list by exact comparison, so no file system is touched. One
// leading slash is dropped and an empty rest means the index page.
Response staticFile(const Request& req, std::string_view path) {
  if (req.method != "GET" && req.method != "HEAD") return failure(405, "METHOD_NOT_ALLOWED");
  std::string_view name = path.substr(path.starts_with("/") ? 1 : 0);
  if (name.empty()) name = "index.html";
  if (!validRelativeName(name)) return failure(404, "NOT_FOUND");
  for (const auto& file : embeddedFiles()) {
    if (file.name != name) continue;
    Response r;
    if (auto type = contentType(name); !type.empty()) r.headers.push_back({"Content-Type", std::string(type)});
    // Sent with the plain form too, because the choice between the two depends on that request
    // header and a cache must not mix them up.
    r.headers.push_back({"Vary", "Accept-Encoding"});
    std::string_view body = file.data;
    // An empty gzipped form means there is none for this file, and the plain bytes go out whatever
    // the browser accepts.
    if (auto packed = gzipped(file); !packed.empty() && acceptsGzip(req.header("Accept-Encoding"))) {
      r.headers.push_back({"Content-Encoding", "gzip"});
      body = packed;
    }
    r.body = std::string(body);
    return r;
  }
  return failure(404, "NOT_FOUND");
}

}  // namespace

// Compares what follows the prefixes: "/api/status" from position 4 and "/v1/status" from position
// 3 both leave "/status". The result is copied from the table, not built from the browser's text.
// An entry without the console flag is treated as unknown. Table paths need at least three
// characters, since substr throws past the end.
std::string daemonPath(std::string_view browserPath) {
  if (!browserPath.starts_with("/api/")) return "";
  std::string_view rest = browserPath.substr(4);
  for (const auto& p : awggateway::kControlPaths) {
    if (p.console && p.path.substr(3) == rest) return std::string(p.path);
  }
  return "";
}

bool sameOrigin(const Request& req) {
  std::string_view origin = req.header("Origin");
  if (origin.empty()) return false;
  auto url = boost::urls::parse_uri(boost::core::string_view(origin.data(), origin.size()));
  if (!url || base::toLower(std::string_view(url->scheme().data(), url->scheme().size())) != "https") {
    return false;
  }
  auto host = url->encoded_host_and_port();
  return std::string_view(host.data(), host.size()) == req.header("Host");
}

// Header names are matched in any case, the cookie name exactly. One pair of surrounding double
// quotes is taken off the value. The first match wins even when its value is empty.
std::string sessionToken(const Request& req) {
  for (const auto& h : req.headers) {
    if (base::toLower(h.name) != "cookie") continue;
    for (const auto& piece : base::split(h.value, ';')) {
      std::string_view pair = base::trimSpace(piece);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != kSessionCookie) continue;
      std::string_view value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return "";
}

Result<std::unique_ptr<Gateway>> Gateway::New(const std::string& stateDir, const std::string& settings,
                                              const std::string& socket, AuthStore::Now now) {
  AuthStore::Seams seams;
  seams.now = std::move(now);
  return New(stateDir, settings, socket, std::move(seams));
}

Result<std::unique_ptr<Gateway>> Gateway::New(const std::string& stateDir, const std::string& settings,
                                              const std::string& socket, AuthStore::Seams seams) {
  // The constructor is private, so make_unique cannot reach it. If the store fails to open, the
  // macro returns its error and the half-built object is freed.
  std::unique_ptr<Gateway> g(new Gateway());
  VELMOR_ASSIGN_OR_RETURN(g->auth_, AuthStore::open(stateDir + "/credential.json", settings, std::move(seams)));
  g->client_ = std::make_unique<base::http::UnixClient>(socket, kConnectTimeout, kExchangeTimeout);
  g->socket_ = socket;
  return g;
}

namespace {

Response withSecurityHeaders(Response r) {
  r.headers.insert(r.headers.begin(), kSecurityHeaders.begin(), kSecurityHeaders.end());
  return r;
}

// The decoded path, or nullopt for a raw path or an empty query, which are
// refused.
std::optional<std::string> acceptedPath(const Request& req) {
  // The query itself is dropped here: "/?x=1" is served as "/", while "/?" is refused. Handlers
  // and the daemon see the path alone.
  auto target = base::http::parseTarget(req.target);
  if (!target || target->nonStandardEscaping || (target->hasQuery && target->query.empty())) return std::nullopt;
  return target->path;
}

// Has to agree with route. A new path handled there but not excluded here would be answered by
// ServeQuick as a static file.
bool isStatic(std::string_view path) { return path != "/login" && path != "/logout" && !path.starts_with("/api/"); }

constexpr std::string_view kUplinkDetails = "/v1/uplinks/details";

// An uplink's details as the daemon answers them end with its stored
// configuration, keys in clear, for the daemon's own callers. The page
// edits the masked form beside it and the daemon puts the keys back on
// saving, so the clear text has no business in a browser: it is left out,
// the other keys kept in their order. An answer that cannot be read is
// passed on as no answer rather than unread.
std::optional<std::string> withoutClearConfig(const std::string& body) {
  // Works on the top level alone: a "config" key nested deeper would stay.
  boost::system::error_code ec;
  auto parsed = boost::json::parse(body, ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  boost::json::object kept;
  for (const auto& member : parsed.as_object()) {
    if (member.key() != "config") kept.emplace(member.key(), member.value());
  }
  return base::json::encode(base::json::Ordered{std::move(kept)}) + "\n";
}

}  // namespace

Response Gateway::ServeHTTP(const Request& req) {
  // Comes before everything else, so while a recovery cannot be settled even static files and
  // malformed requests get 503. The daemon call is passed as a callback for the store to make when
  // it needs it.
  if (!auth_->applyRecovery([&] { return consumePasswordRecovery(req.ctx); })) {
    return withSecurityHeaders(failure(503, "PASSWORD_RECOVERY_FAILED"));
  }
  auto path = acceptedPath(req);
  if (!path) return withSecurityHeaders(failure(400, "BAD_REQUEST"));
  return withSecurityHeaders(route(req, *path));
}

std::optional<Response> Gateway::ServeQuick(const Request& req) {
  // Static files need neither the store's mutex nor the daemon, once the
  // recovery check is known to have nothing to do.
  if (!auth_->recoveryQuiet()) return std::nullopt;
  auto path = acceptedPath(req);
  if (!path) return withSecurityHeaders(failure(400, "BAD_REQUEST"));
  if (!isStatic(*path)) return std::nullopt;
  return withSecurityHeaders(staticFile(req, *path));
}

// The two exact /api/ paths are tested before the prefix, otherwise they would go to the proxy as
// daemon calls.
Response Gateway::route(const Request& req, const std::string& path) {
  if (path == "/login") return login(req);
  if (path == "/logout") return logout(req);
  if (path == "/api/password") return password(req);
  if (path == "/api/session") return session(req);
  if (path.starts_with("/api/")) return proxy(req, path);
  return staticFile(req, path);
}

bool Gateway::authenticated(const Request& req) { return auth_->valid(sessionToken(req)); }

// An unreadable body and an unknown user name get the same code. Failures of the store itself
// carry the store's error text as the code.
Response Gateway::login(const Request& req) {
  if (req.method != "POST" || !sameOrigin(req)) return failure(403, "FORBIDDEN");
  LoginBody body;
  if (!decodeOwnBody(req, body) || body.username != kUser) return failure(401, "INVALID_CREDENTIALS");
  auto t = auth_->login(body.password);
  if (!t) return failure(401, t.error().text());
  Response r = jsonReply(200, SessionReply{auth_->passwordChangeRequired()});
  // 28800 seconds are eight hours.
  r.headers.push_back({"Set-Cookie", cookie(*t, 28800)});
  return r;
}

Response Gateway::session(const Request& req) {
  if (req.method != "GET") return failure(405, "METHOD_NOT_ALLOWED");
  if (!authenticated(req)) return failure(401, "AUTHENTICATION_REQUIRED");
  return jsonReply(200, SessionReply{auth_->passwordChangeRequired()});
}

// Needs no valid session: without a cookie the store is given an empty token, and the browser
// still gets 200 and a cleared cookie.
Response Gateway::logout(const Request& req) {
  if (req.method != "POST" || !sameOrigin(req)) return failure(403, "FORBIDDEN");
  auth_->logout(sessionToken(req));
  Response r = jsonReply(200, base::OkReply{});
  r.headers.push_back({"Set-Cookie", cookie("", 0)});
  return r;
}

// A missing session is answered with 403 here, not with the 401 that session and proxy give.
Response Gateway::password(const Request& req) {
  if (req.method != "POST" || !sameOrigin(req) || !authenticated(req)) return failure(403, "FORBIDDEN");
  PasswordBody body;
  if (!decodeOwnBody(req, body)) return failure(400, "BAD_REQUEST");
  if (auto st = auth_->change(body.currentPassword, body.newPassword); !st) {
    return failure(400, st.error().text());
  }
  Response r = jsonReply(200, base::OkReply{});
  // Clears the cookie after a successful change, so the browser has to sign in again.
  r.headers.push_back({"Set-Cookie", cookie("", 0)});
  return r;
}

// Checks run in the order session, method, origin, path, so a caller without a session learns
// nothing about which paths exist.
Response Gateway::proxy(const Request& req, const std::string& path) {
  if (!authenticated(req)) return failure(401, "AUTHENTICATION_REQUIRED");
  if (req.method != "GET" && req.method != "POST") return failure(405, "METHOD_NOT_ALLOWED");
  // Browsers commonly leave Origin out of a same-origin GET, and sameOrigin refuses a missing one,
  // so the check is kept to POST.
  if (req.method == "POST" && !sameOrigin(req)) return failure(403, "FORBIDDEN");
  std::string mapped = daemonPath(path);
  if (mapped.empty()) return failure(404, "NOT_FOUND");
  // Only the method, the mapped path, the body and the content type go to
  // the daemon: never a cookie or any other browser header. A body longer
  // than the server reads goes on as the start of a longer one, so that the
  // daemon refuses it as too long rather than taking it for a short one.
  base::http::ClientRequest out{req.method, mapped,
                                {{"Host", "unix"}, {"Content-Type", "application/json"}},
                                req.body, req.hasTransferEncoding, req.bodyTruncated, req.contentLength};
  auto reply = client_->Do(req.ctx, out);
  if (!reply) return failure(502, "GATEWAY_DAEMON_UNAVAILABLE");
  // Starts from an empty reply: status, content type and body are taken over, and the daemon's
  // other headers are left behind.
  Response r;
  r.status = reply->status;
  r.headers.push_back({"Content-Type", std::string(base::http::headerValue(reply->headers, "Content-Type"))});
  r.body = std::move(reply->body);
  // Error replies to this path go through unchanged; a 200 that cannot be parsed as an object
  // becomes a 502.
  if (mapped == kUplinkDetails && r.status == 200) {
    auto kept = withoutClearConfig(r.body);
    if (!kept) return failure(502, "GATEWAY_DAEMON_UNAVAILABLE");
    r.body = std::move(*kept);
  }
  return r;
}

// Any status but 200 counts as failure, as does no reply at all. ServeHTTP turns either into 503.
Status Gateway::consumePasswordRecovery(const base::Context& ctx) {
  VELMOR_ASSIGN_OR_RETURN(auto reply,
                          client_->Do(ctx, {"POST", "/v1/password-recovery/consume", {{"Host", "unix"}}, ""}));
  if (reply.status != 200) return base::fail("PASSWORD_RECOVERY_FAILED");
  return {};
}

}  // namespace velmor::awggatewayweb
