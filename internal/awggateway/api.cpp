#include "internal/awggateway/api.hpp"

#include <array>
#include <chrono>
#include <map>

#include "internal/awggateway/password_recovery.hpp"
#include "internal/awggateway/service.hpp"

namespace velmor::awggateway {

using base::Error;
using base::http::Request;
using base::http::Response;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);

}  // namespace

std::string errorCode(const Error& error) {
  std::string code = error.code();
  return code.empty() ? "INTERNAL_ERROR" : code;
}

Response failure(int status, const Error& error) {
  return respond(status, base::ErrorEnvelope{{errorCode(error)}});
}

base::Status checkBody(const Request& request) {
  if (request.hasTransferEncoding) return base::fail("transfer encoding refused");
  if ((request.contentLength && *request.contentLength > kMaxRequestBody) ||
      request.bodyTruncated || request.body.size() > kMaxRequestBody) {
    return base::fail("body too large");
  }
  return {};
}

// The route table: a handler per method and exact path.
struct Api {
  using Handle = Response (*)(Service&, const Context&, const Request&);
  struct Route {
    std::string_view method;
    std::string_view path;
    Handle handle;
  };

  static Response consumeRecovery(Service& s, const Context&, const Request& req) {
    if ((req.contentLength && *req.contentLength > 0) || req.hasTransferEncoding) {
      return failure(400, Error("BAD_REQUEST"));
    }
    if (auto st = consumePasswordRecovery(s.recoveryPath_); !st) {
      return failure(500, Error("PASSWORD_RECOVERY_CLEAR_FAILED"));
    }
    return respond(200, base::OkReply{});
  }

  static constexpr std::array kRoutes{
      Route{"POST", "/v1/password-recovery/consume", &Api::consumeRecovery},
  };

  static Response dispatch(Service& s, const Context& ctx, const Request& req,
                           const std::string& path) {
    for (const auto& route : kRoutes) {
      if (route.method == req.method && route.path == path) return route.handle(s, ctx, req);
    }
    if (req.method == "POST") return failure(404, Error("NOT_FOUND"));
    return failure(405, Error("METHOD_NOT_ALLOWED"));
  }
};

Response Service::ServeHTTP(const Request& request) {
  // Refused before anything else: a query, or a path whose escaping is not
  // the standard one, could make one path look like another.
  auto target = base::http::parseTarget(request.target);
  if (!target || target->hasQuery || target->nonStandardEscaping) {
    return failure(400, Error("BAD_REQUEST"));
  }
  Context ctx = request.ctx.withTimeout(kRequestTimeout);
  std::lock_guard lock(mu_);
  return Api::dispatch(*this, ctx, request, target->path);
}

}  // namespace velmor::awggateway
