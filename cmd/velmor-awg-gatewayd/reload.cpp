/*
 * The -reload client: one POST over the daemon's Unix socket, which succeeds only if the status is
 * 200 and the body decodes with `ok` true.
 */
#include <fmt/format.h>

#include "cmd/velmor-awg-gatewayd/daemon.hpp"
#include "internal/base/http.hpp"
#include "internal/base/json.hpp"

namespace velmor::gatewayd {

namespace {

// `ok` starts out false, so a body that does not set it is refused.
struct Acknowledgement {
  bool ok = false;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("ok", &Acknowledgement::ok)};
  }
};

constexpr auto kReloadTimeout = std::chrono::seconds(35);

}  // namespace

base::Status requestReload(const std::string& path) {
  // HTTP/1.1 requires a Host header even though a Unix socket has no host name.
  base::http::ClientRequest req{
      "POST", "/v1/reload", {{"Host", "localhost"}, {"Content-Type", "application/json"}}, ""};
  auto resp = base::http::roundTrip(path, req, kReloadTimeout);
  if (!resp) return base::fail("gateway reload failed: " + resp.error().text());
  if (resp->status != 200) {
    return base::fail(fmt::format("gateway reload failed: HTTP {} (see gateway journal)", resp->status));
  }
  Acknowledgement ack;
  if (!base::json::decode(resp->body, ack, base::json::Mode::Lenient) || !ack.ok) {
    return base::fail("gateway reload returned invalid acknowledgement");
  }
  return {};
}

}  // namespace velmor::gatewayd
