// Clients of inbound servers: the per-server client list, issuing and
// revoking clients (which changes the server's configuration and restarts
// its unit), and the one-time download tokens through which a profile
// leaves the router.

#include <algorithm>

#include "internal/base/text.hpp"
#include "internal/base/timestamp.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/vpn/manager.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn {

using base::fail;

// What issuing produces before anything is stored.
struct IssuedClient {
  std::string profile;
  // Set for the peer transports alone; PPP and OpenVPN clients leave it empty, and
  // storeIssuedClient uses it solely when it adds a peer.
  std::string psk;
  std::string certExpires;
  ServerClientRecord record;
};

namespace {

// A restart for a client change is not tied to the request: once the files
// changed, the unit has to follow them even when the caller gave up.
constexpr auto kClientRestartTime = std::chrono::seconds(15);

// Compares names byte for byte, so callers trim the request's name first. The pointer leads into
// the vector passed in and is good only while that vector lives and is not changed; null means no
// such client.
const ServerClientRecord* findClient(const std::vector<ServerClientRecord>& clients,
                                     std::string_view name) {
  for (const auto& c : clients) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string peerProfile(const ServerRecord& server, const KeyPair& client,
                        const std::string& address, const std::string& psk,
                        const std::string& serverPublic, const std::string& hpk) {
  const ServerInput& in = server.input;
  std::string out =
      "[Interface]\nPrivateKey = " + client.privateKey + "\nAddress = " + address + "\n";
  if (!in.dns.empty()) {
    // Entries are stored as given; blanks around one would only end up as
    // stray white space in the line.
    std::vector<std::string> dns;
    for (const auto& d : in.dns) dns.emplace_back(base::trimSpace(d));
    out += "DNS = " + base::join(dns, ", ") + "\n";
  }
  out += awgParameterSet(in.transport, hpk);
  out += "\n[Peer]\nPublicKey = " + serverPublic + "\nPresharedKey = " + psk +
         "\nAllowedIPs = " + peerClientAllowedIPs(server) + "\nEndpoint = " + in.publishedEndpoint +
         "\nPersistentKeepalive = " + (in.transport == "amneziawgv3" ? "25-35" : "25") + "\n";
  return out;
}

// A peer client's keys, preshared key file and profile. The .psk file is
// the only thing written; it is removed again when a later step fails.
Result<IssuedClient> issuePeerClient(Manager& m, const std::string& client,
                                     const std::vector<ServerClientRecord>& existing,
                                     const ServerRecord& server) {
  // The address comes first: when the network has none left, the function returns before a key is
  // drawn or a file written.
  VELMOR_ASSIGN_OR_RETURN(std::string address, allocateClientIPv4(existing, server));
  auto random = [&m](std::size_t n) { return m.random(n); };
  auto keys = generateWGKeypair(random);
  if (!keys) return fail("VPN_SERVER_KEY_FAILED");
  auto psk = generatePSK(random);
  if (!psk) return fail("VPN_SERVER_KEY_FAILED");
  const std::string pskPath = m.serverStore().clientPSKPath(client, server);
  if (!statefile::Bytes(pskPath, *psk + "\n", 0600, kConfigReader))
    return fail("VPN_STATE_WRITE_FAILED");
  // The macros inside return from this lambda rather than from the function. A failure to load
  // either server key therefore reaches the check below, which removes the .psk file, instead of
  // skipping it.
  auto built = [&]() -> Result<IssuedClient> {
    VELMOR_ASSIGN_OR_RETURN(KeyPair serverKeys, m.peerServers().loadKeys(server));
    VELMOR_ASSIGN_OR_RETURN(std::string hpk, m.peerServers().loadHeaderProtectionKey(server));
    IssuedClient out;
    out.profile = peerProfile(server, *keys, address, *psk, serverKeys.publicKey, hpk);
    out.psk = *psk;
    out.record.name = client;
    out.record.address = address;
    out.record.publicKey = keys->publicKey;
    out.record.createdAt = base::formatTimestamp(m.now());
    return out;
  }();
  if (!built) (void)base::removeFileAndSync(pskPath);
  return built;
}

}  // namespace

// Hands out the list kept from the last issue when it belongs to the same file and that file's
// stamp still matches; otherwise reads the file. There is one slot, so issuing to home, then
// office, then home reads a file each time. A freshly read list has no configPath, which tells
// storeIssuedClient that it holds no configuration text.
Result<Manager::IssuedList> Manager::issuedList(const ServerRecord& record) {
  const std::string path = store_.clientsPath(record.input.transport, record.input.name);
  // The slot is emptied before the kept value is judged, so a stale list or a failed read leaves
  // nothing in it.
  std::optional<IssuedList> kept = std::exchange(lastIssued_, std::nullopt);
  if (kept && kept->path == path && statefile::Unchanged(path, kept->stamp))
    return std::move(*kept);
  IssuedList out;
  out.path = path;
  VELMOR_ASSIGN_OR_RETURN(out.clients, store_.clients(record, &out.text, &out.stamp));
  return out;
}

Result<ServerClientList> Manager::ServerClients(std::string_view transport, std::string_view name) {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(ServerRecord server, store_.load(transport, name));
  VELMOR_ASSIGN_OR_RETURN(auto clients, store_.clients(server));
  std::sort(clients.begin(), clients.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  ServerClientList out;
  out.serverName = server.input.name;
  out.transport = server.input.transport;
  for (const auto& c : clients) {
    // Asks the same question as PrepareServerClientExport, whether the stored profile can be had
    // through trustedConfig. The flag thus says if a new token could be made, not whether one is
    // pending.
    bool downloadable =
        trustedConfig(store_.clientProfilePath(c.name, out.transport, out.serverName)).has_value();
    out.clients.push_back({c.name, c.address, c.createdAt, c.expiresAt, downloadable});
  }
  out.collectedAt = base::formatTimestamp(now());
  return out;
}

// Tries all three paths whatever the transport and ignores the results, so one call cleans up
// after a peer, PPP or OpenVPN client, including one that was only partly issued.
void Manager::removeClientFiles(const ServerRecord& server, std::string_view client) {
  (void)base::removeFileAndSync(
      store_.clientProfilePath(client, server.input.transport, server.input.name));
  (void)base::removeFileAndSync(store_.clientPSKPath(client, server));
  (void)base::removeFileAndSync(ppp_.passwordPath(client, server));
}

// Works in an order that keeps failures cheap to undo: checks, then keys and record for the
// transport, then the token, then storeIssuedClient, which changes the list and the server. Only
// when that has succeeded are the export and the list kept. mu_ is held throughout, the restart
// included, so other client calls wait for it.
Result<ClientIssueResult> Manager::IssueServerClient(std::string_view transport,
                                                     std::string_view name,
                                                     std::string_view rawClient,
                                                     std::string_view owner) {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(ServerRecord server, store_.load(transport, name));
  const std::string client(base::trimSpace(rawClient));
  if (!validName(client)) return fail("VPN_INVALID_NAME");
  const std::string& t = server.input.transport;
  const std::string& s = server.input.name;
  // peerProfile writes the endpoint into the profile, so a server without one is refused before
  // keys or files are made; the check applies to the other transports too.
  if (server.input.publishedEndpoint.empty()) return fail("VPN_SERVER_ENDPOINT_REQUIRED");
  // Taken out of the manager: a failure below leaves no kept list behind.
  VELMOR_ASSIGN_OR_RETURN(IssuedList list, issuedList(server));
  if (findClient(list.clients, client)) {
    // Asking twice (a reload of the page, a second click) hands out the
    // pending download again instead of failing.
    auto token = exports_.pending(now(), owner, t, s, client);
    lastIssued_ = std::move(list);
    if (!token) return fail("VPN_SERVER_CLIENT_EXISTS");
    return ClientIssueResult{client, exports_.at(*token).certExpires, *token};
  }
  IssuedClient issued;
  if (peerServerTransport(t)) {
    VELMOR_ASSIGN_OR_RETURN(issued, issuePeerClient(*this, client, list.clients, server));
  } else if (t == "pptp" || t == "l2tp") {
    VELMOR_ASSIGN_OR_RETURN(IssuedPPPClient ppp,
                            ppp_.issue(client, list.clients, server,
                                       [this](std::size_t n) { return random(n); }, now()));
    issued.profile = std::move(ppp.profile);
    issued.record = std::move(ppp.record);
  } else if (t == "openvpn") {
    VELMOR_ASSIGN_OR_RETURN(IssuedOpenVPNProfile made, openvpn_.issue(client, server, now()));
    issued.profile = std::move(made.profile);
    issued.certExpires = made.expiresAt;
    issued.record = std::move(made.record);
  } else {
    return fail("VPN_SERVER_ADAPTER_UNAVAILABLE");
  }
  // Drawn before the list and the server change: if the random source fails here, deleting the new
  // client's files is enough. Drawing it after storeIssuedClient would mean undoing a restart as
  // well.
  auto token = ClientExports::drawToken(random_);
  if (!token) {
    removeClientFiles(server, client);
    return fail(token.error());
  }
  VELMOR_TRY(storeIssuedClient(server, issued, list));
  exports_.keep(*token, now(),
                ServerExport{std::string(owner), t, s, client, issued.certExpires, issued.profile,
                             now() + kExportLifetime});
  lastIssued_ = std::move(list);
  return ClientIssueResult{client, issued.certExpires, *token};
}

// Writes the profile and the list, then the server's configuration, then restarts the unit, and
// takes the client back out when a step fails. list.clients keeps the old rows until the end,
// because withdraw writes them back; on success the list is brought up to date with the files for
// the next issue.
Status Manager::storeIssuedClient(const ServerRecord& server, const IssuedClient& issued,
                                  IssuedList& list) {
  const std::string& client = issued.record.name;
  const std::string clientsPath = store_.clientsPath(server.input.transport, server.input.name);
  // The stored text with the new entry after the others: a long list is not
  // encoded again, nor copied (a failure spends the list: the caller keeps
  // none then).
  std::string clientsAfter = std::move(list.text);
  if (!base::json::appendToArrayInPlace(clientsAfter, base::json::encode(issued.record))) {
    auto all = list.clients;
    all.push_back(issued.record);
    clientsAfter = base::json::encode(all);
  }
  base::FileStamp clientsStamp;
  // The profile goes first; if it fails, the list is not touched. Files made earlier by the
  // issuing step, such as the .psk file, are removed here as well.
  if (!statefile::Bytes(store_.clientProfilePath(client, server.input.transport, server.input.name),
                        issued.profile, 0600, kConfigReader) ||
      !statefile::Bytes(clientsPath, clientsAfter, 0600, statefile::kStateReader, &clientsStamp)) {
    removeClientFiles(server, client);
    return fail("VPN_STATE_WRITE_FAILED");
  }
  auto withdraw = [&] {
    (void)statefile::Write(clientsPath, list.clients);
    removeClientFiles(server, client);
  };
  const std::string configPath = serverUnits_.providerPath(server);
  std::string config;
  base::FileStamp configStamp;
  if (list.configPath == configPath) {
    config = std::move(list.config);
    configStamp = list.configStamp;
  }
  // A peer server's file gains the one peer; a PPP server's chap-secrets
  // are written again from the list.
  // An OpenVPN server trusts every certificate of its CA: neither its
  // files nor its process change for a new client.
  const std::string& t = server.input.transport;
  const bool openvpn = t == "openvpn";
  auto added = peerServerTransport(t) ? peers_.addClient(server, list.stamp, clientsStamp, issued.record,
                                                         issued.psk, config, configStamp)
               : openvpn              ? Status{}
                                      : writeServerProvider(server);
  if (!added) {
    withdraw();
    // The list has to be back in its old state first, since chap-secrets is written from it; in
    // the other order the withdrawn client would stay in the secrets.
    if (!peerServerTransport(t)) (void)writeServerProvider(server);
    return added;
  }
  if (server.enabled && !openvpn) {
    Context restartCtx = Context::background().withTimeout(kClientRestartTime);
    if (!units_.restart(restartCtx, serverUnits_.unit(server))) {
      withdraw();
      (void)writeServerProvider(server);
      return fail("VPN_SERVER_LIFECYCLE_FAILED");
    }
  }
  // Rows, text and stamps must describe the same written files from here on, because issuedList
  // relies on the kept rows and text as soon as the stamp matches.
  list.clients.push_back(issued.record);
  list.text = std::move(clientsAfter);
  list.stamp = clientsStamp;
  list.configPath = configPath;
  list.config = std::move(config);
  list.configStamp = configStamp;
  return {};
}

// Makes another token for a client already issued, from the stored profile file; keys, list and
// unit stay as they are. The expiry comes from the client's row rather than from an earlier
// export.
Result<ClientIssueResult> Manager::PrepareServerClientExport(std::string_view transport,
                                                             std::string_view name,
                                                             std::string_view rawClient,
                                                             std::string_view owner) {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(ServerRecord server, store_.load(transport, name));
  const std::string client(base::trimSpace(rawClient));
  VELMOR_ASSIGN_OR_RETURN(auto clients, store_.clients(server));
  const ServerClientRecord* found = findClient(clients, client);
  if (!found) return fail("VPN_SERVER_CLIENT_NOT_FOUND");
  const std::string& t = server.input.transport;
  const std::string& s = server.input.name;
  auto profile = trustedConfig(store_.clientProfilePath(client, t, s));
  if (!profile) return fail("VPN_CLIENT_PROFILE_UNAVAILABLE");
  VELMOR_ASSIGN_OR_RETURN(std::string token, ClientExports::drawToken(random_));
  exports_.keep(token, now(),
                ServerExport{std::string(owner), t, s, client, found->expiresAt,
                             std::move(*profile), now() + kExportLifetime});
  return ClientIssueResult{client, found->expiresAt, token};
}

Result<std::string> Manager::ExportServerClient(std::string_view token, std::string_view owner) {
  std::lock_guard lock(mu_);
  return exports_.take(token, owner, now());
}

// What a revoke changed, so that it can be put back.
struct Manager::RevokeUndo {
  ServerRecord server;
  std::vector<ServerClientRecord> clients;
  // Unset means revoking wrote no such file; an empty list is different, as undoRevoke then writes
  // that empty list back.
  std::optional<std::vector<RevocationRecord>> revocations;  // OpenVPN only
};

// Puts the state files back before writeServerProvider, which works from them, and restarts last
// so that the unit reads the old configuration. It uses a context of its own, since the request's
// may be the very reason the revoke failed.
Status Manager::undoRevoke(const RevokeUndo& undo) {
  Context c = Context::background().withTimeout(kClientRestartTime);
  const std::string& t = undo.server.input.transport;
  const std::string& s = undo.server.input.name;
  if (!statefile::Write(store_.clientsPath(t, s), undo.clients)) return fail("VPN_ROLLBACK_FAILED");
  if (undo.revocations && !statefile::Write(store_.revocationsPath(t, s), *undo.revocations)) {
    return fail("VPN_ROLLBACK_FAILED");
  }
  VELMOR_TRY(writeServerProvider(undo.server));
  if (!undo.server.enabled) return {};
  if (!units_.restart(c, serverUnits_.unit(undo.server)))
    return fail("VPN_ROLLBACK_FAILED");
  // A clean exit of the restart does not prove the old peers are served.
  Runtime rt = serverUnits_.runtime(c, undo.server);
  if (!rt.active || !rt.enabled) return fail("VPN_ROLLBACK_FAILED");
  return {};
}

// Rewrites the files, restarts the unit and checks that it runs, and deletes the client's own
// files last: undoRevoke can restore lists and configuration but not a deleted profile or key, so
// these must still be there when an earlier step fails.
Result<MutationResult> Manager::RevokeServerClient(const Context& ctx, std::string_view transport,
                                                   std::string_view name,
                                                   std::string_view rawClient) {
  std::lock_guard lock(mu_);
  VELMOR_ASSIGN_OR_RETURN(ServerRecord server, store_.load(transport, name));
  const std::string client(base::trimSpace(rawClient));
  VELMOR_ASSIGN_OR_RETURN(auto clients, store_.clients(server));
  const ServerClientRecord* found = findClient(clients, client);
  if (!found) return fail("VPN_SERVER_CLIENT_NOT_FOUND");
  const std::string& t = server.input.transport;
  const std::string& s = server.input.name;
  // The list is rewritten below; the one kept from the last issue goes
  // now rather than relying on its stamp to tell.
  lastIssued_.reset();
  RevokeUndo undo{server, clients, std::nullopt};
  std::vector<ServerClientRecord> kept;
  for (const auto& c : clients) {
    if (c.name != client) kept.push_back(c);
  }
  const std::string revocationsPath = store_.revocationsPath(t, s);
  if (t == "openvpn") {
    std::vector<RevocationRecord> revoked;
    // A missing file means nothing was revoked yet and leaves the list empty. Another read error
    // stops here, before anything was changed, so the earlier revocations are not overwritten by a
    // list holding just the new one.
    if (auto st = statefile::Read(revocationsPath, revoked); !st && !st.error().isNotExist()) {
      return fail("VPN_STATE_INVALID");
    }
    undo.revocations = revoked;
    revoked.push_back({found->serial, base::formatTimestamp(now())});
    if (!statefile::Write(revocationsPath, revoked)) return fail("VPN_STATE_WRITE_FAILED");
  }
  const std::string clientsPath = store_.clientsPath(t, s);
  if (!statefile::Write(clientsPath, kept)) {
    if (undo.revocations) (void)statefile::Write(revocationsPath, *undo.revocations);
    return fail("VPN_STATE_WRITE_FAILED");
  }
  if (auto st = writeServerProvider(server); !st) {
    // The original error is reported only when the old state is back; a failed undo outranks it,
    // since files and unit may then no longer agree.
    if (!undoRevoke(undo)) return fail("VPN_ROLLBACK_FAILED");
    return fail(st.error());
  }
  if (server.enabled) {
    bool restarted = static_cast<bool>(units_.restart(ctx, serverUnits_.unit(server)));
    // The state is asked for only after a successful restart. A restart that reports success but
    // leaves the unit inactive or not enabled counts as a failure and is undone.
    Runtime rt = restarted ? serverUnits_.runtime(ctx, server) : Runtime{};
    if (!restarted || !rt.active || !rt.enabled) {
      if (!undoRevoke(undo)) return fail("VPN_ROLLBACK_FAILED");
      return fail("VPN_SERVER_LIFECYCLE_FAILED");
    }
  }
  // Exports hold the profile text themselves, so removing the file would not stop a pending
  // download; the tokens have to go too.
  exports_.forget(t, s, client);
  (void)base::removeFileAndSync(store_.clientProfilePath(client, t, s));
  if (peerServerTransport(t)) (void)base::removeFileAndSync(store_.clientPSKPath(client, server));
  // Out of chap-secrets already; the password must not outlive it.
  if (t == "pptp" || t == "l2tp") (void)base::removeFileAndSync(ppp_.passwordPath(client, server));
  return MutationResult{"revoked", client, t, server.enabled, server.enabled};
}

}  // namespace velmor::vpn
