/*
 * Matches each control request to a row of the route table and runs that row under the service
 * mutex, or answers with an error envelope. refuse and ServeHTTP share lookup, so both turn away
 * the same requests. The table is filled once in the constructor and only read afterwards, which
 * lets refuse work without the mutex. Bodies are checked later, when the row calls decode, so a
 * request that passes refuse can still end in a 400.
 */
#include "internal/awggateway/api.hpp"

namespace velmor::awggateway {

using base::Error;
using base::http::Request;
using base::http::Response;

std::string errorCode(const Error& error) {
  std::string code = error.code();
  // The empty test comes first because front() needs a character and all_of accepts an empty
  // range. "VPN_2" passes; "2VPN" and "open /x" do not.
  bool word = !code.empty() && code.front() >= 'A' && code.front() <= 'Z' &&
              std::ranges::all_of(code, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
  return word ? code : "INTERNAL_ERROR";
}

int httpStatus(Refusal why) {
  switch (why) {
    case Refusal::Invalid:
      return 400;
    case Refusal::NotFound:
      return 404;
    case Refusal::Conflict:
      return 409;
    case Refusal::Failed:
      return 500;
    case Refusal::Unavailable:
      return 503;
  }
  return 500;
}

Response failure(int status, const Error& error) {
  Response r = base::errorReply(status, errorCode(error));
  r.headers.push_back({"Cache-Control", "no-store"});
  return r;
}

base::Status checkBody(const Request& request) {
  if (request.hasTransferEncoding) return base::fail("transfer encoding refused");
  // A body of exactly kMaxBody bytes passes. A declared length above it is enough to refuse,
  // whatever was received.
  if ((request.contentLength && *request.contentLength > base::http::kMaxBody) || request.bodyTruncated ||
      request.body.size() > base::http::kMaxBody) {
    return base::fail("body too large");
  }
  return {};
}

// Chosen over the template for Unread: the body is neither checked nor parsed, so it cannot fail
// the request.
base::Status decode(const Request&, Unread&, std::string_view) { return {}; }

base::Status decode(const Request& request, EmptyBody&, std::string_view failureCode) {
  if ((request.contentLength && *request.contentLength > 0) || request.hasTransferEncoding) {
    return base::fail(std::string(failureCode) + ": body must be empty");
  }
  return {};
}

int ErrorStatus::of(const Error& error) const {
  std::string code = errorCode(error);
  // The code is compared after errorCode, so an "INTERNAL_ERROR" entry would match all texts
  // without a code word. The first match wins.
  for (const auto& [c, status] : byCode) {
    if (c == code) return status;
  }
  return fallback;
}

ControlApi::ControlApi(Service& service) : service_(service) {
  for (const auto& area : {systemRoutes(), uplinkRoutes(), serverRoutes(), accessRoutes()}) routes_.insert(routes_.end(), area.begin(), area.end());
}

std::pair<const Route*, std::optional<Response>> ControlApi::lookup(const Request& request) const {
  // A query, or a path whose escaping is not the standard one, could make
  // one path look like another.
  auto target = base::http::parseTarget(request.target);
  if (!target || target->hasQuery || target->nonStandardEscaping) {
    return {nullptr, failure(400, Error("BAD_REQUEST"))};
  }
  for (const auto& route : routes_) {
    // The pointer leads into routes_, so it is valid only while this object lives and the table
    // stays unchanged.
    if (route.method == request.method && route.path == target->path) return {&route, std::nullopt};
  }
  // A known path with the wrong method gets no special answer: POST /v1/status is 404, while GET
  // on an unknown path is 405.
  if (request.method == "POST") return {nullptr, failure(404, Error("NOT_FOUND"))};
  return {nullptr, failure(405, Error("METHOD_NOT_ALLOWED"))};
}

std::optional<Response> ControlApi::refuse(const Request& request) const { return lookup(request).second; }

std::vector<std::pair<std::string_view, std::string_view>> ControlApi::rows() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const auto& route : routes_) out.emplace_back(route.method, route.path);
  return out;
}

Response ControlApi::ServeHTTP(const Request& request) {
  auto [route, refusal] = lookup(request);
  if (refusal) return std::move(*refusal);
  Context ctx = request.ctx.withTimeout(kRequestTimeout);
  // Held until the reply is built, so encoding also runs under the mutex.
  auto lock = service_.exclusive();
  return route->serve(service_, ctx, request);
}

}  // namespace velmor::awggateway
