// Rows of the access-list endpoints. Their failures carry, for a refused
// line, the line's number next to the code.
#include <charconv>

#include "internal/awggateway/api.hpp"
#include "internal/base/text.hpp"

namespace velmor::awggateway {
namespace {

struct LineErrorCode {
  std::string code;
  std::optional<std::int64_t> line;

  static constexpr auto jsonFields() {
    using base::json::field;
    // Left out when no number was read, which gives the reply the shape of the ordinary envelope.
    return std::tuple{field("code", &LineErrorCode::code), field("line", &LineErrorCode::line, base::json::OmitEmpty)};
  }
};

struct LineErrorEnvelope {
  LineErrorCode error;

  static constexpr auto jsonFields() { return std::tuple{base::json::field("error", &LineErrorEnvelope::error)}; }
};

}  // namespace

base::http::Response accessFailure(int status, const base::Error& error) {
  const std::string text = error.text();
  const auto colon = text.find(':');
  // Without a colon, find gives npos and substr returns the whole text, so a bare code is
  // recognised too.
  const std::string code = text.substr(0, colon);
  if (code != "ACL_DOMAIN_LINE" && code != "ACL_CIDR_LINE") return failure(status, error);
  LineErrorEnvelope envelope{{code, std::nullopt}};
  if (colon != std::string::npos) {
    std::string_view rest = base::trimSpace(std::string_view(text).substr(colon + 1));
    std::int64_t line = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), line);
    if (ec == std::errc() && end == rest.data() + rest.size() && line > 0) {
      envelope.error.line = line;
    }
  }
  return respond(status, envelope);
}

std::span<const Route> accessRoutes() {
  // Static because the returned span points into it. Only save uses accessFailure, and only for
  // the operation's own failures: an undecodable body gets the plain envelope.
  static const std::vector<Route> routes{
      opRow("/v1/access-lists", &Service::AccessListsGet, {}, "GET"),
      opRow("/v1/access-lists/save", &Service::AccessListsSave, {}, "POST", accessFailure),
  };
  return routes;
}

}  // namespace velmor::awggateway
