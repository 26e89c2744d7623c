// The control API: the route table, and the one path that serves every row
// of it (decode the request record, call the Service operation, encode the
// reply or the error envelope).
//
// Adding an endpoint is adding a row to one of the api_routes_*.cpp files
// and an operation to the Service.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/awggateway/service.hpp"
#include "internal/base/envelope.hpp"
#include "internal/base/error.hpp"
#include "internal/base/http.hpp"
#include "internal/base/json.hpp"

namespace velmor::awggateway {

// The daemon's HTTP settings on its control socket.
inline constexpr base::http::ServerLimits kControlLimits{
    .readHeader = std::chrono::seconds(3),
    .read = std::chrono::seconds(35),
    .write = std::chrono::seconds(35),
    .idle = std::chrono::seconds(30),
    .maxHeaderBytes = 16384,
    .maxBody = base::http::kMaxBody,
    .handlerThreads = 2,
};

// Every control request runs under this limit.
inline constexpr auto kRequestTimeout = std::chrono::seconds(30);

// The reply code of an error: its text before the first ':', the whole text
// without one. A text that does not start with an upper-case code word (a
// system call's error with its path, an empty text) is "INTERNAL_ERROR":
// a reply names only the system's own codes, never a path or a message.
std::string errorCode(const base::Error& error);

// A JSON reply: compact, one trailing newline, "<", ">" and "&" escaped,
// never cached.
template <class T>
base::http::Response respond(int status, const T& value) {
  base::http::Response r = base::jsonReply(status, value);
  r.headers.push_back({"Cache-Control", "no-store"});
  return r;
}

// The error envelope {"error":{"code":...}}; the detail after the code
// never leaves the daemon.
base::http::Response failure(int status, const base::Error& error);
// The reply status of a refusal: 400, 404, 409, 500 and 503.
int httpStatus(Refusal why);
// How a row answers its operation's failures: the envelope above, or one
// of its own.
using FailureReply = base::http::Response (*)(int status, const base::Error& error);


// Refuses what a JSON body must not be: chunked or longer than kMaxBody.
[[nodiscard]] base::Status checkBody(const base::http::Request& request);

// Decodes the body strictly into `out`: exactly one JSON value, no unknown
// keys; absent keys keep out's values. Errors are "<failureCode>: ...":
// the endpoints that take a "confirm" flag answer an undecodable body with
// their confirmation code rather than "BAD_REQUEST".
template <class T>
[[nodiscard]] base::Status decode(const base::http::Request& request, T& out,
                                  std::string_view failureCode = "BAD_REQUEST") {
  base::Status st = checkBody(request);
  if (st) st = base::json::decode(request.body, out, base::json::Mode::Strict);
  if (!st) return base::fail(st.error().wrap(failureCode));
  return {};
}
[[nodiscard]] base::Status decode(const base::http::Request& request, Unread& out, std::string_view failureCode);
[[nodiscard]] base::Status decode(const base::http::Request& request, EmptyBody& out, std::string_view failureCode);

// The reply status of a failed operation: by its error code, else the
// row's fallback.
struct ErrorStatus {
  int fallback;
  std::span<const std::pair<std::string_view, int>> byCode = {};

  int of(const base::Error& error) const;
};

// One row of the route table.
struct Route {
  std::string_view method;
  std::string_view path;
  // Decodes, calls and encodes; runs with the service mutex held.
  std::function<base::http::Response(Service&, const Context&, const base::http::Request&)> serve;
};

// A row: `op` gets the decoded `Req` and returns a `Reply` for status
// `success` or an error whose status `errors` gives. `confirmCode`, on the
// four endpoints that take a "confirm" flag, answers an undecodable body.
template <class Req, class Reply>
Route row(std::string_view method, std::string_view path,
          std::function<Result<Reply>(Service&, const Context&, const Req&)> op, int success, ErrorStatus errors,
          std::string_view confirmCode = {}) {
  return Route{method, path,
               [op = std::move(op), success, errors, confirmCode](Service& s, const Context& ctx,
                                                                  const base::http::Request& req) {
                 Req in{};
                 if (auto st = decode(req, in, confirmCode.empty() ? "BAD_REQUEST" : confirmCode); !st) {
                   return failure(400, st.error());
                 }
                 auto out = op(s, ctx, in);
                 if (!out) return failure(errors.of(out.error()), out.error());
                 return respond(success, *out);
               }};
}

// A row whose operation chooses the reply status of its own failures, as
// endpoints whose steps fail with different statuses do.
template <class Req, class Reply>
Route opRow(std::string_view path, OpResult<Reply> (Service::*op)(const Context&, Req), std::string_view confirmCode = {},
            std::string_view method = "POST", FailureReply refused = failure) {
  return Route{method, path,
               [op, confirmCode, refused](Service& s, const Context& ctx, const base::http::Request& req) {
                 std::remove_cvref_t<Req> in{};
                 if (auto st = decode(req, in, confirmCode.empty() ? "BAD_REQUEST" : confirmCode); !st) {
                   return failure(400, st.error());
                 }
                 auto out = (s.*op)(ctx, std::move(in));
                 if (!out) return refused(httpStatus(out.error().why), out.error().error);
                 return respond(200, *out);
               }};
}

// The rows of each area.
std::span<const Route> systemRoutes();
std::span<const Route> uplinkRoutes();
std::span<const Route> serverRoutes();
std::span<const Route> accessRoutes();

// The failure reply of the access-list endpoints: a refused line
// ("ACL_DOMAIN_LINE:<n>", "ACL_CIDR_LINE:<n>") answers its code and the
// number as "line"; everything else is the ordinary envelope.
base::http::Response accessFailure(int status, const base::Error& error);

// The control API over one Service.
class ControlApi {
 public:
  explicit ControlApi(Service& service);

  // What is refused before the service mutex is taken (a query, an escaped
  // path, an unknown path or method); nullopt when the request goes on.
  // Never blocks.
  std::optional<base::http::Response> refuse(const base::http::Request& request) const;
  // The whole request: refusals, then the row under the service mutex.
  base::http::Response ServeHTTP(const base::http::Request& request);
  // The method and path of every row, which kControlPaths must list.
  std::vector<std::pair<std::string_view, std::string_view>> rows() const;

 private:
  // The row for a request, or the refusal.
  std::pair<const Route*, std::optional<base::http::Response>> lookup(const base::http::Request& request) const;

  Service& service_;
  std::vector<Route> routes_;
};

}  // namespace velmor::awggateway
