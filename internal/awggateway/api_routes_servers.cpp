// Rows of the server and client endpoints, and reload.
#include "internal/awggateway/api.hpp"

namespace velmor::awggateway {

std::span<const Route> serverRoutes() {
  // Built on the first call and kept, since the returned span does not own the rows. Rows without
  // a third argument answer an undecodable body with BAD_REQUEST; delete and revoke name their
  // confirmation code instead, so "nonsense" sent to revoke gives 400
  // VPN_DELETE_CONFIRMATION_REQUIRED. All are POST, opRow's default.
  static const std::vector<Route> routes{
      opRow("/v1/reload", &Service::ReloadOp),
      opRow("/v1/servers/ports", &Service::ServerPorts),
      opRow("/v1/servers/preview", &Service::ServerPreviewOp),
      opRow("/v1/servers/create", &Service::ServerCreate),
      opRow("/v1/servers/update", &Service::ServerUpdate),
      opRow("/v1/servers/configuration", &Service::ServerConfigurationOp),
      opRow("/v1/servers/toggle", &Service::ServerToggle),
      opRow("/v1/servers/delete", &Service::ServerDelete, "VPN_DELETE_CONFIRMATION_REQUIRED"),
      opRow("/v1/clients", &Service::ClientList),
      opRow("/v1/clients/create", &Service::ClientCreate),
      opRow("/v1/clients/prepare-export", &Service::ClientPrepareExport),
      opRow("/v1/clients/export", &Service::ClientExport),
      opRow("/v1/clients/revoke", &Service::ClientRevoke, "VPN_DELETE_CONFIRMATION_REQUIRED"),
  };
  return routes;
}

}  // namespace velmor::awggateway
