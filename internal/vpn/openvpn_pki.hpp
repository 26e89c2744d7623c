// The small certificate authority of an OpenVPN server and the texts built
// from it: the CA and server certificate made when the server is created,
// one client certificate per issued client, the revocation list that
// follows the stored revocations, the server's configuration and the
// client profile. Everything here works on PEM texts and times only; the
// server layer reads and writes the files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/timestamp.hpp"
#include "internal/vpn/server.hpp"

namespace velmor::vpn {

// The four files of a server's authority, as PEM texts: certificates in
// "CERTIFICATE" blocks, keys as PKCS #8 "PRIVATE KEY" blocks.
struct OpenVPNPKI {
  std::string caCert;
  std::string caKey;
  std::string serverCert;
  std::string serverKey;
};

// A client certificate and its key, with what the client record keeps of
// them.
struct IssuedOpenVPNClient {
  std::string cert;
  std::string key;
  base::SystemTime expiresAt;  // the certificate's not-after time
  std::string serial;          // lower-case hexadecimal, no leading zeros
};

// A new CA ("Velmor VPN <name> CA", valid for 100 years) and server
// certificate ("<name>", 50 years), both starting an hour before `now` so
// that a peer whose clock is a little behind accepts them. Keys are ECDSA
// P-256 from OpenSSL's generator, serials 16 bytes of `random`.
// "VPN_SERVER_PKI_FAILED" when a step fails.
[[nodiscard]] base::Result<OpenVPNPKI> generateOpenVPNPKI(base::SystemTime now,
                                                          std::string_view serverName,
                                                          const RandomSource& random);

// A client certificate ("<client name>", 10 years) signed by the CA of
// `pki`. "VPN_SERVER_PKI_INVALID" when the CA certificate or key does not
// parse, they do not belong together, or the CA is not valid from `now`
// to the client certificate's end; "VPN_SERVER_PKI_FAILED" when making the
// key or certificate fails.
[[nodiscard]] base::Result<IssuedOpenVPNClient> issueOpenVPNClient(base::SystemTime now,
                                                                   std::string_view clientName,
                                                                   const OpenVPNPKI& pki,
                                                                   const RandomSource& random);

// Whether the four files make a working authority at `now`: a self-signed
// CA, keys belonging to their certificates, and a server certificate the
// CA vouches for as a TLS server. "VPN_SERVER_PKI_INVALID" otherwise.
[[nodiscard]] base::Status validateOpenVPNPKI(base::SystemTime now, const OpenVPNPKI& pki);

// A revocation list ("X509 CRL" PEM) of the given serials (hexadecimal),
// valid for a year from `now`. "VPN_STATE_INVALID" when a serial is not a
// positive hexadecimal number, "VPN_SERVER_PKI_INVALID" when the CA
// certificate and key do not parse or belong together, or signing fails.
[[nodiscard]] base::Result<std::string> createOpenVPNCRL(base::SystemTime now,
                                                         const std::vector<std::string>& serials,
                                                         const std::string& caCert,
                                                         const std::string& caKey);

// Whether a stored revocation list can stay at `now`: signed by the CA,
// already in force, more than a day before its next update, and listing
// exactly the stored serials. Anything else calls for a new one.
bool openVPNCRLMatches(std::string_view crlPem, const std::string& caCert,
                       const std::vector<std::string>& serials, base::SystemTime now);

// Of the first certificate in a PEM text: the serial in lower-case
// hexadecimal without leading zeros, and the validity bounds.
// "VPN_SERVER_PKI_INVALID" when there is no certificate to read.
[[nodiscard]] base::Result<std::string> certificateSerialHex(std::string_view certPem);
[[nodiscard]] base::Result<base::SystemTime> certificateNotBefore(std::string_view certPem);
[[nodiscard]] base::Result<base::SystemTime> certificateNotAfter(std::string_view certPem);

// The server's OpenVPN configuration, naming the files of `secretDir`.
// `in` is a normalised input: a client network or access destination that
// is not an IPv4 prefix cannot be written and is left out, so that OpenVPN
// refuses the file instead of serving a network nobody asked for.
std::string openVPNServerConfig(const ServerInput& in, const std::string& secretDir);

// The profile handed to a client, with the CA, its certificate and key
// inline. The endpoint is "host:port" or "[IPv6]:port"; the host goes to
// OpenVPN without brackets, the form its resolver reads.
// "VPN_SERVER_ENDPOINT_REQUIRED" when there is no host or no port, or
// either holds white space or control characters that would break the
// line.
[[nodiscard]] base::Result<std::string> openVPNClientProfile(std::string_view publishedEndpoint,
                                                             const std::string& caCert,
                                                             const std::string& clientCert,
                                                             const std::string& clientKey);

}  // namespace velmor::vpn
