// What both programs' JSON replies share: the error envelope
// {"error":{"code":...}}, the acknowledgement {"ok":true}, and the writing
// of a JSON reply.
#pragma once

#include <string>

#include "internal/base/http.hpp"
#include "internal/base/json.hpp"

namespace velmor::base {

struct ErrorCode {
  std::string code;
  static constexpr auto jsonFields() { return std::tuple{json::field("code", &ErrorCode::code)}; }
};

struct ErrorEnvelope {
  ErrorCode error;
  static constexpr auto jsonFields() { return std::tuple{json::field("error", &ErrorEnvelope::error)}; }
};

struct OkReply {
  bool ok = true;
  static constexpr auto jsonFields() { return std::tuple{json::field("ok", &OkReply::ok)}; }
};

// Content-Type "application/json", the status, and the value as compact
// JSON ("<", ">" and "&" escaped, map keys sorted) with one trailing
// newline.
template <class T>
http::Response jsonReply(int status, const T& value) {
  http::Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = json::encode(value) + "\n";
  return r;
}

// The error envelope with `code`.
inline http::Response errorReply(int status, std::string code) {
  return jsonReply(status, ErrorEnvelope{{std::move(code)}});
}

}  // namespace velmor::base
