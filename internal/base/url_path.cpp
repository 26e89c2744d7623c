#include <boost/url.hpp>

#include "internal/base/http.hpp"

namespace velmor::base::http {
namespace {

// The characters a path keeps unescaped in its standard encoding: the
// unreserved ones and the reserved ones that carry no meaning inside a path.
constexpr boost::urls::grammar::lut_chars kPathChars(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~$&+,/:;=@");

}  // namespace

std::string_view headerValue(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return h.value;
    }
  }
  return {};
}

Result<Target> parseTarget(std::string_view target) {
  auto url = boost::urls::parse_origin_form(boost::core::string_view(target.data(), target.size()));
  if (!url) return fail("invalid request target");
  Target t;
  t.rawPath = url->encoded_path();
  t.path = url->path();
  t.hasQuery = url->has_query();
  t.query = url->encoded_query();
  // A decoded path with "%" in it re-encodes to "%25", so an escape that
  // hides a letter or a "/" shows up as a difference here.
  std::string standard = boost::urls::encode(t.path, kPathChars);
  t.nonStandardEscaping = standard != t.rawPath;
  return t;
}

bool validHost(std::string_view value) {
  if (value.empty()) return true;
  auto authority = boost::urls::parse_authority(boost::core::string_view(value.data(), value.size()));
  return authority && !authority->has_userinfo();
}

}  // namespace velmor::base::http
