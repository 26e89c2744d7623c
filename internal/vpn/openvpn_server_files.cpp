/*
 * Keeps an OpenVPN server's certificate authority, revocation list and configuration on disk in
 * step with its record. createSecrets has to come first, because write and issue both start with
 * load, which reads the four PKI files back and has them validated as a set. write then settles
 * the revocation list before it touches the configuration, so a failure on the way leaves the old
 * configuration in place. issue only returns its result, and storing the client is up to the
 * caller. The methods share no state beyond the options given at construction.
 */
#include "internal/vpn/openvpn_server_files.hpp"

#include "internal/statefile/statefile.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn {

using base::fail;

namespace {

// The order is significant: load fills OpenVPNPKI by position from this list, so it must match the
// order of that struct's members.
constexpr std::array kPKIFiles{"ca.crt", "ca.key", "server.crt", "server.key"};

base::Status writeSecret(const std::string& path, const std::string& text) {
  if (!statefile::Bytes(path, text, 0600, kConfigReader)) return fail("VPN_STATE_WRITE_FAILED");
  return {};
}

// The expiry of a certificate as the record and the replies write it.
base::Result<std::string> expiryOf(const std::string& pem) {
  VELMOR_ASSIGN_OR_RETURN(base::SystemTime end, certificateNotAfter(pem));
  return base::formatTimestamp(std::chrono::time_point_cast<std::chrono::seconds>(end));
}

}  // namespace

std::string OpenVPNServerFiles::configPath(const ServerRecord& r) const {
  return o_.providerDir + "/" + r.input.name + ".conf";
}

std::string OpenVPNServerFiles::file(const ServerRecord& r, std::string_view name) const {
  return o_.store->secretDir(r.input.transport, r.input.name) + "/" + std::string(name);
}

base::Status OpenVPNServerFiles::createSecrets(ServerRecord& r, base::SystemTime now) const {
  auto pki = generateOpenVPNPKI(now, r.input.name, o_.random);
  if (!pki) return fail("VPN_SERVER_PKI_FAILED");
  VELMOR_TRY(writeSecret(file(r, "ca.crt"), pki->caCert));
  VELMOR_TRY(writeSecret(file(r, "ca.key"), pki->caKey));
  VELMOR_TRY(writeSecret(file(r, "server.crt"), pki->serverCert));
  VELMOR_TRY(writeSecret(file(r, "server.key"), pki->serverKey));
  auto ca = expiryOf(pki->caCert);
  auto cert = expiryOf(pki->serverCert);
  // The record is changed only once both expiries are known, so a failure here leaves it as it
  // was, although the four files are already written.
  if (!ca || !cert) return fail("VPN_SERVER_PKI_FAILED");
  r.caExpiry = *ca;
  r.certExpiry = *cert;
  return {};
}

base::Result<OpenVPNPKI> OpenVPNServerFiles::load(const ServerRecord& r,
                                                  base::SystemTime now) const {
  std::array<std::string, kPKIFiles.size()> texts;
  for (std::size_t i = 0; i < kPKIFiles.size(); ++i) {
    auto text = trustedConfig(file(r, kPKIFiles[i]));
    // Every read failure, a missing file included, gets the same code, so callers cannot tell an
    // absent key from an unacceptable one.
    if (!text) return fail("VPN_SERVER_PKI_INVALID");
    texts[i] = std::move(*text);
  }
  OpenVPNPKI pki{texts[0], texts[1], texts[2], texts[3]};
  VELMOR_TRY(validateOpenVPNPKI(now, pki));
  return pki;
}

base::Status OpenVPNServerFiles::write(const ServerRecord& r, base::SystemTime now) const {
  VELMOR_ASSIGN_OR_RETURN(OpenVPNPKI pki, load(r, now));
  const std::string revocationsPath = o_.store->revocationsPath(r.input.transport, r.input.name);
  std::vector<RevocationRecord> revoked;
  // An absent revocations.json means nothing is revoked, and an empty list is stored in its place.
  // Any other read error stops the write, since going on would publish a list without the revoked
  // serials.
  if (auto st = statefile::Read(revocationsPath, revoked); !st) {
    if (!st.error().isNotExist()) return fail("VPN_STATE_INVALID");
    if (!statefile::Write(revocationsPath, revoked)) return fail("VPN_STATE_WRITE_FAILED");
  }
  std::vector<std::string> serials;
  for (const auto& rev : revoked) serials.push_back(rev.serial);
  const std::string crlPath = file(r, "crl.pem");
  auto crl = trustedConfig(crlPath);
  // Only absence leads to a new list. A file that exists but is refused by trustedConfig is an
  // error and is not overwritten.
  if (!crl && !crl.error().isNotExist()) return fail("VPN_STATE_INVALID");
  if (!crl || !openVPNCRLMatches(*crl, pki.caCert, serials, now)) {
    VELMOR_ASSIGN_OR_RETURN(std::string fresh,
                            createOpenVPNCRL(now, serials, pki.caCert, pki.caKey));
    VELMOR_TRY(writeSecret(crlPath, fresh));
  }
  VELMOR_TRY(ensureProviderDir(o_.providerDir));
  return statefile::Bytes(
      configPath(r),
      openVPNServerConfig(r.input, o_.store->secretDir(r.input.transport, r.input.name)), 0600,
      kConfigReader);
}

base::Result<IssuedOpenVPNProfile> OpenVPNServerFiles::issue(std::string_view client,
                                                             const ServerRecord& r,
                                                             base::SystemTime now) const {
  VELMOR_ASSIGN_OR_RETURN(OpenVPNPKI pki, load(r, now));
  VELMOR_ASSIGN_OR_RETURN(IssuedOpenVPNClient cert,
                          issueOpenVPNClient(now, client, pki, o_.random));
  VELMOR_ASSIGN_OR_RETURN(
      std::string profile,
      openVPNClientProfile(r.input.publishedEndpoint, pki.caCert, cert.cert, cert.key));
  IssuedOpenVPNProfile out;
  out.profile = std::move(profile);
  // The time is cut to whole seconds once and the text reused for the record, so the reply and the
  // stored client agree exactly.
  out.expiresAt =
      base::formatTimestamp(std::chrono::time_point_cast<std::chrono::seconds>(cert.expiresAt));
  out.record.name = std::string(client);
  out.record.serial = cert.serial;
  out.record.createdAt = base::formatTimestamp(now);
  out.record.expiresAt = out.expiresAt;
  return out;
}

}  // namespace velmor::vpn
