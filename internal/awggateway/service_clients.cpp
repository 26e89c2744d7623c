// The client endpoints: issued profiles of the gateway's AmneziaWG
// servers, each handed out through a one-time token owned by the console's
// one user.
#include <boost/json.hpp>

#include "internal/awggateway/client_export.hpp"
#include "internal/awggateway/service.hpp"

namespace velmor::awggateway {

namespace {

// The console's one user owns every download token.
constexpr std::string_view kOwner = "velmor";

// The shared answer to a transport that uplinkTransport rejects, given before the manager is
// called.
std::unexpected<OpError> protocolInvalid() {
  return refuse(Refusal::Invalid, base::Error("AWG_GATEWAY_SERVER_PROTOCOL_INVALID"));
}

}  // namespace

OpResult<vpn::ServerClientList> Service::ClientList(const Context&, ServerNameRef ref) {
  if (!uplinkTransport(ref.transport)) return protocolInvalid();
  auto list = vpn_->ServerClients(ref.transport, ref.name);
  if (!list) return refuse(Refusal::Invalid, list.error());
  return *list;
}

OpResult<vpn::ClientIssueResult> Service::ClientCreate(const Context&, ClientRef ref) {
  if (!uplinkTransport(ref.transport)) return protocolInvalid();
  // The token is issued under kOwner, the same owner ClientExport presents; if the two differed,
  // the token would not match its owner.
  auto issued = vpn_->IssueServerClient(ref.transport, ref.serverName, ref.clientName, kOwner);
  if (!issued) return refuse(Refusal::Invalid, issued.error());
  return *issued;
}

OpResult<vpn::ClientIssueResult> Service::ClientPrepareExport(const Context&, ClientRef ref) {
  if (!uplinkTransport(ref.transport)) return protocolInvalid();
  auto prepared = vpn_->PrepareServerClientExport(ref.transport, ref.serverName, ref.clientName, kOwner);
  if (!prepared) return refuse(Refusal::Invalid, prepared.error());
  return *prepared;
}

// Second half of a download: the token from ClientCreate or ClientPrepareExport stands in for
// transport, server and client name, so there is no transport to check. A failure here is
// NotFound, where the other client operations answer Invalid.
OpResult<base::json::Ordered> Service::ClientExport(const Context&, TokenRequest req) {
  auto config = vpn_->ExportServerClient(req.token, kOwner);
  if (!config) return refuse(Refusal::NotFound, config.error());
  boost::json::object reply;
  // Values are moved out of the temporary result, which lives until the loop ends. Should a key
  // repeat, the last value stays.
  for (auto& [key, value] : clientExport(*config)) reply[key] = std::move(value);
  return base::json::Ordered{std::move(reply)};
}

OpResult<vpn::MutationResult> Service::ClientRevoke(const Context& ctx, ClientRevokeRequest req) {
  // Checked first, so an unconfirmed request gets this code even when its transport is wrong too,
  // and nothing is revoked.
  if (!req.confirm) return refuse(Refusal::Invalid, base::Error("VPN_DELETE_CONFIRMATION_REQUIRED"));
  if (!uplinkTransport(req.transport)) return protocolInvalid();
  // Unlike the other client operations, this one hands the caller's context on, so its deadline
  // reaches the manager.
  auto revoked = vpn_->RevokeServerClient(ctx, req.transport, req.serverName, req.clientName);
  if (!revoked) return refuse(Refusal::Invalid, revoked.error());
  return *revoked;
}

}  // namespace velmor::awggateway
