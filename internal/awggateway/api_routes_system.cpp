// Rows of the daemon's own endpoints: the web console's password-recovery
// acknowledgement and status (reload joins them with the servers).
#include "internal/awggateway/api.hpp"

namespace velmor::awggateway {

std::span<const Route> systemRoutes() {
  static const std::vector<Route> routes{
      row<EmptyBody, base::OkReply>(
          "POST", "/v1/password-recovery/consume",
          [](Service& s, const Context&, const EmptyBody&) -> Result<base::OkReply> {
            VELMOR_TRY(s.AcknowledgePasswordRecovery());
            return base::OkReply{};
          },
          200, ErrorStatus{500}),
      opRow("/v1/status", &Service::GatewayStatus, {}, "GET"),
  };
  return routes;
}

}  // namespace velmor::awggateway
