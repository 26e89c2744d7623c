// Rows of the uplink endpoints.
#include "internal/awggateway/api.hpp"

namespace velmor::awggateway {

std::span<const Route> uplinkRoutes() {
  // The third argument covers only bodies that fail to decode; a well-formed body without
  // "confirm" reaches the operation. Adopt and delete carry different codes, so a caller can tell
  // which confirmation is wanted.
  static const std::vector<Route> routes{
      opRow("/v1/uplinks/preview", &Service::UplinkPreviewOnly),
      opRow("/v1/uplinks/create", &Service::UplinkCreate),
      opRow("/v1/uplinks/details", &Service::UplinkDetails),
      opRow("/v1/uplinks/adopt", &Service::UplinkAdopt, "VPN_ADOPT_CONFIRMATION_REQUIRED"),
      opRow("/v1/uplinks/update", &Service::UplinkUpdate),
      opRow("/v1/uplinks/toggle", &Service::UplinkSetEnabled),
      opRow("/v1/uplinks/delete", &Service::UplinkDelete, "VPN_DELETE_CONFIRMATION_REQUIRED"),
  };
  return routes;
}

}  // namespace velmor::awggateway
