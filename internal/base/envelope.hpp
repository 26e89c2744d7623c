// The reply records both programs share: the error envelope
// {"error":{"code":...}} and the acknowledgement {"ok":true}.
#pragma once

#include <string>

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

}  // namespace velmor::base
