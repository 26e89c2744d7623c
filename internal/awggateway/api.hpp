// The control API framework: request decoding, replies and the error
// envelope shared by every endpoint.
#pragma once

#include <string>

#include "internal/base/envelope.hpp"
#include "internal/base/error.hpp"
#include "internal/base/http.hpp"
#include "internal/base/json.hpp"

namespace velmor::awggateway {

// Bodies larger than this are refused.
inline constexpr std::uint64_t kMaxRequestBody = 1048576;

// The reply code of an error: its text before the first ':', the whole text
// without one, "INTERNAL_ERROR" for an empty text.
std::string errorCode(const base::Error& error);

// A JSON reply: compact, one trailing newline, "<", ">" and "&" escaped.
template <class T>
base::http::Response respond(int status, const T& value) {
  base::http::Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  r.body = base::json::encode(value) + "\n";
  return r;
}

// The error envelope {"error":{"code":...}}; the detail after the code
// never leaves the daemon.
base::http::Response failure(int status, const base::Error& error);

// Refuses what a JSON body must not be: chunked or longer than
// kMaxRequestBody.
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

}  // namespace velmor::awggateway
