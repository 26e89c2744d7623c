// The web console's request handler: security headers, the recovery check,
// the embedded browser application, sign-in, and the proxy of an
// allow-listed set of calls to the daemon's control socket.
#pragma once

#include <memory>
#include <string>

#include "internal/awggatewayweb/auth.hpp"
#include "internal/base/http.hpp"

namespace velmor::awggatewayweb {

inline constexpr const char* kSessionCookie = "velmor_awg_session";

// The console's HTTPS settings. Bodies are read one byte past the daemon's
// limit, so that an oversize body still reaches the daemon as oversize and
// is refused there.
inline constexpr base::http::ServerLimits kConsoleLimits{
    .readHeader = std::chrono::seconds(3),
    .read = std::chrono::seconds(45),
    .write = std::chrono::seconds(45),
    .idle = std::chrono::seconds(30),
    .maxHeaderBytes = 16384,
    .maxBody = base::http::kMaxBody + 1,
    .handlerThreads = 16,
};

class Gateway {
 public:
  // Opens the credential store in `stateDir` ("INVALID_CREDENTIAL_STORE")
  // and builds the daemon client for `socket`.
  [[nodiscard]] static Result<std::unique_ptr<Gateway>> New(const std::string& stateDir,
                                                            const std::string& settings,
                                                            const std::string& socket,
                                                            AuthStore::Now now = AuthStore::Clock::now);
  // The same with every seam of the credential store given.
  [[nodiscard]] static Result<std::unique_ptr<Gateway>> New(const std::string& stateDir,
                                                            const std::string& settings,
                                                            const std::string& socket, AuthStore::Seams seams);

  base::http::Response ServeHTTP(const base::http::Request& request);
  // The part of ServeHTTP that never blocks: a static file while no
  // recovery can be pending. nullopt for everything else.
  std::optional<base::http::Response> ServeQuick(const base::http::Request& request);

  AuthStore& auth() { return *auth_; }

 private:
  using Request = base::http::Request;
  using Response = base::http::Response;

  Gateway() = default;
  Response route(const Request& req, const std::string& path);
  Response login(const Request& req);
  Response logout(const Request& req);
  Response session(const Request& req);
  Response password(const Request& req);
  Response proxy(const Request& req, const std::string& path);
  Status consumePasswordRecovery(const base::Context& ctx);
  bool authenticated(const Request& req);

  std::unique_ptr<AuthStore> auth_;
  std::unique_ptr<base::http::UnixClient> client_;
  std::string socket_;
};

// True when the Origin header names this very site over HTTPS: scheme
// https and host[:port] byte-equal to the Host header.
bool sameOrigin(const base::http::Request& request);
// The value of the request's first session cookie, or "".
std::string sessionToken(const base::http::Request& request);
// The browser path's daemon path, or "" when it is not allow-listed.
std::string daemonPath(std::string_view browserPath);

}  // namespace velmor::awggatewayweb
