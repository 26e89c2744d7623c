/*
 * Makes and checks the X.509 certificates, keys and revocation lists of an OpenVPN server through
 * OpenSSL, and writes the server and client configuration texts that go with them. PEM text passes
 * through firstPemBlock and fromDer into an owned OpenSSL object, and leaves again through
 * pemText. Generating a server's authority and issuing a client both end in makeCertificate, which
 * differs between them by profile and issuer. Nothing is kept between calls; the one state shared
 * is OpenSSL's error queue of the calling thread, so each function here that calls OpenSSL for its
 * caller opens an ErrorScope before anything else. The two configuration texts are plain string
 * building, and have to agree with each other and with the key usages put into the certificates.
 */
#include "internal/vpn/openvpn_pki.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <set>

#include "internal/base/netaddr.hpp"
#include "internal/base/openssl_owned.hpp"
#include "internal/base/text.hpp"

namespace velmor::vpn {

using base::fail;
using base::Result;
using base::Status;
using base::SystemTime;

namespace {

// The code that starts an error's text. This one stands for a step that failed while keys or
// certificates were being made, the next for input that cannot be used; createOpenVPNCRL also
// reports its own building and signing failures under the second.
constexpr std::string_view kFailed = "VPN_SERVER_PKI_FAILED";
constexpr std::string_view kInvalid = "VPN_SERVER_PKI_INVALID";

using base::Owned;

using Bio = Owned<BIO, BIO_free>;
using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using Pkcs8 = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using Cert = Owned<X509, X509_free>;
using Crl = Owned<X509_CRL, X509_CRL_free>;
using Revoked = Owned<X509_REVOKED, X509_REVOKED_free>;
using Integer = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using Time = Owned<ASN1_TIME, ASN1_TIME_free>;
using Bignum = Owned<BIGNUM, BN_free>;
using Extension = Owned<X509_EXTENSION, X509_EXTENSION_free>;
using Store = Owned<X509_STORE, X509_STORE_free>;
using StoreCtx = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;

// OpenSSL queues a reason for every failure on the calling thread. Left
// there, they would be taken for the cause of some later, unrelated
// failure on that thread (a TLS read among them), so each operation drops
// what it queued.
class ErrorScope {
 public:
  // The mark keeps errors that were queued before the operation. On an empty queue there is
  // nothing to mark, and the destructor then empties the queue, which comes to the same.
  ErrorScope() { ERR_set_mark(); }
  ~ErrorScope() { ERR_pop_to_mark(); }
  // A copy would pop twice for one mark, and the second pop could drop errors that belong to the
  // caller.
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;
};

// Adds OpenSSL's newest queued reason to the step that failed, as in "code: step (reason)". It has
// to run while the caller's ErrorScope is still open, since closing the scope drops that reason.
// Where OpenSSL has no text for the error, the parenthesis is left out.
std::unexpected<base::Error> failure(std::string_view code, std::string_view step) {
  std::string text = std::string(code) + ": " + std::string(step);
  if (const char* reason = ERR_reason_error_string(ERR_peek_last_error())) {
    text += std::string(" (") + reason + ")";
  }
  return fail(std::move(text));
}

// Rounds down, also before 1970: half a second before the epoch gives -1, not 0. A time written
// into a certificate or list is therefore never later than the time it was made from.
std::int64_t unixSeconds(SystemTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

SystemTime fromUnix(std::int64_t seconds) { return SystemTime(std::chrono::seconds(seconds)); }

// The same month, day and time of day `years` later, as certificate
// lifetimes are counted; 29 February becomes 1 March in a year without
// one, as the server's preview counts it.
std::optional<std::int64_t> addYears(std::int64_t t, int years) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (gmtime_r(&tt, &tm) == nullptr) return std::nullopt;
  // The sum may name a day that does not exist, and timegm carries it over: 29 February 2024 plus
  // 10 years is set up as 29 February 2034 and comes out as 1 March 2034.
  tm.tm_year += years;
  return static_cast<std::int64_t>(timegm(&tm));
}

std::optional<std::int64_t> asn1Seconds(const ASN1_TIME* t) {
  std::tm tm{};
  // A null time would be read as the current one.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // ASN1_TIME_to_tm gives UTC, so the fields must go through timegm; mktime would shift them by
  // the local time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

// The DER bytes of the first PEM block, whatever its label. An encrypted
// block gives bytes that no parser accepts: nothing here ever asks a
// terminal for a pass phrase, as OpenSSL's own PEM readers would.
std::optional<std::string> firstPemBlock(std::string_view text) {
  // The BIO takes its length as an int and reads -1 as "measure up to the terminating zero", which
  // a string_view need not have. Longer text is refused before the cast.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  // PEM_read_bio allocates these three and leaves them to the caller. They start as null so that
  // the frees below do nothing when no block was found.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  std::optional<std::string> der;
  // A block without content counts as no block, so a caller that gets a value has at least one
  // byte to parse.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1 && length > 0) {
    der.emplace(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The block may be a private key.
  OPENSSL_clear_free(data, length > 0 ? static_cast<std::size_t>(length) : 0);
  return der;
}

// One DER object, with nothing after it.
template <class T, auto Free, auto D2i>
Owned<T, Free> fromDer(const std::string& der) {
  // The parser moves p past the bytes it has used, and a null first argument makes it allocate a
  // new object, which the Owned then frees.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  Owned<T, Free> object(D2i(nullptr, &p, static_cast<long>(der.size())));
  // If an object takes 590 bytes of a 600 byte buffer, p stops 10 short of the end and the result
  // is null, although the object itself was readable.
  if (object && p != end) object.reset();
  return object;
}

// Null when unreadable. Since the label is ignored and just the first block is read, a key placed
// ahead of the certificate in the same text makes this fail.
Cert parseCertificate(std::string_view pem) {
  auto der = firstPemBlock(pem);
  if (!der) return nullptr;
  return fromDer<X509, X509_free, d2i_X509>(*der);
}

Crl parseCRL(std::string_view pem) {
  auto der = firstPemBlock(pem);
  if (!der) return nullptr;
  return fromDer<X509_CRL, X509_CRL_free, d2i_X509_CRL>(*der);
}

// The first PEM block as a PKCS #8 ECDSA key.
Pkey parseECKey(std::string_view pem) {
  auto der = firstPemBlock(pem);
  if (!der) return nullptr;
  Pkcs8 info =
      fromDer<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free, d2i_PKCS8_PRIV_KEY_INFO>(*der);
  // The buffer holds the private key in the clear, while info has its own copy. Wiping comes
  // before the null check so that a failed parse is wiped as well.
  OPENSSL_cleanse(der->data(), der->size());
  if (!info) return nullptr;
  Pkey key(EVP_PKCS82PKEY(info.get()));
  // Tests the kind of key, not the curve: an RSA or Ed25519 key is turned away here, an EC key on
  // a curve other than P-256 is not.
  if (!key || EVP_PKEY_is_a(key.get(), "EC") != 1) return nullptr;
  return key;
}

// EVP_PKEY_eq compares the curve and the point inside the provider;
// encoding both keys to DER would cost an encoder set-up per call.
bool publicKeysEqual(const EVP_PKEY* a, const EVP_PKEY* b) {
  // The result must be compared with 1, because EVP_PKEY_eq gives negative values for keys it
  // cannot compare and those would count as true. The null tests cover X509_get0_pubkey, which
  // gives null for a certificate whose key cannot be decoded.
  return a != nullptr && b != nullptr && EVP_PKEY_eq(a, b) == 1;
}

// Runs `write` on a memory BIO and returns what it wrote; `write` must return 1 on success, as the
// PEM_write_bio functions do. The data pointer belongs to the BIO, so the text is copied before
// the BIO is freed.
template <class Write>
std::optional<std::string> pemText(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return std::nullopt;
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(length));
}

Result<std::string> certificatePem(X509* cert) {
  auto text = pemText([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  if (!text) return failure(kFailed, "certificate PEM");
  return *text;
}

// PEM_write_bio_PrivateKey writes PKCS #8 ("PRIVATE KEY").
Result<std::string> keyPem(EVP_PKEY* key) {
  auto text = pemText([&](BIO* b) {
    // The null cipher leaves the key unencrypted, which parseECKey depends on: it has no way to
    // take a pass phrase.
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!text) return failure(kFailed, "key PEM");
  return *text;
}

Result<Pkey> newKey() {
  // The same curve that openVPNServerConfig names as prime256v1.
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return failure(kFailed, "key generation");
  return key;
}

// Lower case without leading zeros, the form serials are stored and
// compared in.
std::string canonicalHex(std::string_view hex) {
  std::string sign;
  if (!hex.empty() && hex.front() == '-') {
    sign = "-";
    hex.remove_prefix(1);
  }
  // "0AF3" becomes "af3" and "-0A" becomes "-a". Text with nothing but zeros, with or without a
  // sign, becomes a plain "0", as does empty text.
  const auto first = hex.find_first_not_of('0');
  if (first == std::string_view::npos) return "0";
  return sign + base::toLower(hex.substr(first));
}

std::optional<std::string> serialHex(const ASN1_INTEGER* serial) {
  Bignum bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return std::nullopt;
  // BN_bn2hex writes upper case in whole bytes, so ten comes out as "0A" and needs canonicalHex
  // before it can be compared with a stored serial.
  char* hex = BN_bn2hex(bn.get());
  if (hex == nullptr) return std::nullopt;
  std::string text = canonicalHex(hex);
  OPENSSL_free(hex);
  return text;
}

// A stored serial: hexadecimal digits only, not zero.
Bignum positiveSerial(std::string_view text) {
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  // This check has to come first: BN_hex2bn accepts a leading minus sign and stops quietly at the
  // first character that is no digit, so "12xy" would be read as 0x12.
  if (!digits) return nullptr;
  const std::string hex(text);
  BIGNUM* raw = nullptr;
  const int used = BN_hex2bn(&raw, hex.c_str());
  // BN_hex2bn allocated the number behind raw; it is owned from here on, so the refusals below
  // free it too.
  Bignum bn(raw);
  if (!bn || used <= 0 || static_cast<std::size_t>(used) != hex.size() || BN_is_zero(bn.get())) {
    return nullptr;
  }
  return bn;
}

// Sixteen random bytes as a serial. Zero is no serial a certificate may
// carry, and no revocation list could name it: it is drawn again (once in
// 2^128 draws).
Result<Integer> randomSerial(const RandomSource& random) {
  // Three draws of nothing but zeros are taken as a broken source and end in an error rather than
  // an endless loop.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto bytes = random(16);
    if (!bytes) return fail(std::string(kFailed) + ": serial: " + bytes.error().text());
    // The conversion below reads 16 bytes whatever the string's size, so a short read has to stop
    // here.
    if (bytes->size() != 16) return fail(std::string(kFailed) + ": serial: short random read");
    if (std::all_of(bytes->begin(), bytes->end(), [](char c) { return c == 0; })) continue;
    // The bytes are read as an unsigned big-endian number, so a first byte of 0xff still gives a
    // positive serial.
    Bignum bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()), 16, nullptr));
    Integer serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
    if (!serial) return failure(kFailed, "serial");
    return serial;
  }
  return fail(std::string(kFailed) + ": serial: random source gives only zeros");
}

// What sets one kind of certificate apart from another. Times are Unix seconds in UTC. keyUsage is
// used without a null test, so a profile must set it. The profiles are filled by position, so the
// order of the fields matters.
struct CertProfile {
  std::string commonName;
  std::int64_t notBefore = 0;
  std::int64_t notAfter = 0;
  const char* keyUsage = nullptr;
  const char* extendedKeyUsage = nullptr;  // none when null
  bool ca = false;
};

// Values in OpenSSL's extension syntax, where "critical," marks the extension as critical.
// keyCertSign is what lets the CA sign certificates and cRLSign what lets it sign the list of
// createOpenVPNCRL; the leaf value below has neither.
constexpr const char* kCAKeyUsage = "critical,digitalSignature,keyCertSign,cRLSign";
constexpr const char* kLeafKeyUsage = "critical,digitalSignature";

// X509_add_ext stores a copy, so ext is still freed here. The -1 appends, which keeps the
// extensions in the order of the calls.
Status addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  Extension ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
    return failure(kFailed, "certificate extension");
  return {};
}

// A certificate for `key` of the given profile, signed by `issuer` with
// `issuerKey`, or self-signed when `issuer` is null.
Result<Cert> makeCertificate(const CertProfile& profile, EVP_PKEY* key, ASN1_INTEGER* serial,
                             X509* issuer, EVP_PKEY* issuerKey) {
  // The certificate copies the serial and takes its own reference to the key, so the caller goes
  // on owning both.
  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_serialNumber(cert.get(), serial) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
    return failure(kFailed, "certificate");
  }
  // Points into the certificate: entries added to it change the certificate directly, and it must
  // not be freed.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (profile.commonName.size() > static_cast<std::size_t>(INT_MAX) ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(profile.commonName.data()),
                                 static_cast<int>(profile.commonName.size()), -1, 0) != 1) {
    return failure(kFailed, "certificate subject");
  }
  // A self-signed certificate is its own signer, and its issuer name is copied from its own
  // subject. That is why the subject has to be filled in before this point.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // ASN1_TIME_set picks the encoding by year, UTCTime through 2049 and GeneralizedTime from 2050,
  // so the distant end of a CA needs no special case.
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<std::time_t>(profile.notBefore)) ==
          nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<std::time_t>(profile.notAfter)) ==
          nullptr) {
    return failure(kFailed, "certificate validity");
  }
  X509V3_CTX ctx;
  // Gives the extension code the certificates to draw on: "hash" is worked out from the new
  // certificate's public key, "keyid" is taken from the signer. The public key must be set by now.
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  VELMOR_TRY(addExtension(cert.get(), &ctx, NID_basic_constraints,
                          profile.ca ? "critical,CA:TRUE" : "critical,CA:FALSE"));
  VELMOR_TRY(addExtension(cert.get(), &ctx, NID_key_usage, profile.keyUsage));
  if (profile.extendedKeyUsage != nullptr) {
    VELMOR_TRY(addExtension(cert.get(), &ctx, NID_ext_key_usage, profile.extendedKeyUsage));
  }
  VELMOR_TRY(addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash"));
  // Lets a verifier pick the right CA key; a CA without a key identifier
  // of its own has nothing to point at.
  if (issuer != nullptr && X509_get0_subject_key_id(issuer) != nullptr) {
    VELMOR_TRY(addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always"));
  }
  // Must stay the last step, because the signature covers everything set above and a later change
  // would make it invalid. X509_sign returns the signature's size, so success is a value above
  // zero and not exactly 1.
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0) {
    return failure(kFailed, "certificate signature");
  }
  return cert;
}

std::string dottedMask(int bits) {
  // For 20 bits the shift is by 12, giving 0xfffff000 and so 255.255.240.0. Zero bits is a case of
  // its own because shifting a 32-bit value by 32 is undefined; values above 32 count as 32.
  const std::uint32_t mask = bits <= 0 ? 0 : ~std::uint32_t{0} << (32 - std::min(bits, 32));
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xff) + "." +
         std::to_string((mask >> 8) & 0xff) + "." + std::to_string(mask & 0xff);
}

// "<network address> <netmask>" of an IPv4 prefix.
std::optional<std::string> networkAndMask(std::string_view text) {
  auto prefix = base::IPPrefix::parse(base::trimSpace(text));
  if (!prefix || !prefix->addr().is4()) return std::nullopt;
  return prefix->masked().addr().toString() + " " + dottedMask(prefix->bits());
}

bool oneToken(std::string_view s) {
  // If taking white space out leaves the size unchanged, there was none in it.
  return !s.empty() && !base::hasControl(s) && base::removeSpace(s).size() == s.size();
}

}  // namespace

Result<OpenVPNPKI> generateOpenVPNPKI(SystemTime now, std::string_view serverName,
                                      const RandomSource& random) {
  // Declared first so that it is destroyed last: failure can still read the queue at each return
  // below, and errors queued while the other objects are freed are dropped too.
  ErrorScope scope;
  const std::int64_t t = unixSeconds(now);
  const auto caEnd = addYears(t, 100);
  const auto serverEnd = addYears(t, 50);
  if (!caEnd || !serverEnd) return fail(std::string(kFailed) + ": validity");
  VELMOR_ASSIGN_OR_RETURN(Pkey caKey, newKey());
  VELMOR_ASSIGN_OR_RETURN(Pkey serverKey, newKey());
  VELMOR_ASSIGN_OR_RETURN(Integer caSerial, randomSerial(random));
  VELMOR_ASSIGN_OR_RETURN(Integer serverSerial, randomSerial(random));
  // OpenSSL limits a common name to 64 characters. The CA's name adds 14 to the server's, "Velmor
  // VPN " and " CA", so a server name above 50 characters fails at the CA certificate.
  const std::string name(serverName);
  // An hour of slack before creation, for peers whose clocks run behind.
  const CertProfile caProfile{
      "Velmor VPN " + name + " CA", t - 3600, *caEnd, kCAKeyUsage, nullptr, true};
  // The null issuer and issuer key make this one self-signed. It has to exist before the server
  // certificate, which takes its issuer name and key identifier from it.
  VELMOR_ASSIGN_OR_RETURN(
      Cert ca, makeCertificate(caProfile, caKey.get(), caSerial.get(), nullptr, nullptr));
  const CertProfile serverProfile{name, t - 3600, *serverEnd, kLeafKeyUsage, "serverAuth", false};
  VELMOR_ASSIGN_OR_RETURN(Cert server, makeCertificate(serverProfile, serverKey.get(),
                                                       serverSerial.get(), ca.get(), caKey.get()));
  OpenVPNPKI pki;
  VELMOR_ASSIGN_OR_RETURN(pki.caCert, certificatePem(ca.get()));
  VELMOR_ASSIGN_OR_RETURN(pki.caKey, keyPem(caKey.get()));
  VELMOR_ASSIGN_OR_RETURN(pki.serverCert, certificatePem(server.get()));
  VELMOR_ASSIGN_OR_RETURN(pki.serverKey, keyPem(serverKey.get()));
  return pki;
}

Result<IssuedOpenVPNClient> issueOpenVPNClient(SystemTime now, std::string_view clientName,
                                               const OpenVPNPKI& pki, const RandomSource& random) {
  ErrorScope scope;
  Cert ca = parseCertificate(pki.caCert);
  Pkey caKey = parseECKey(pki.caKey);
  if (!ca || !caKey) return fail(std::string(kInvalid) + ": CA certificate or key unreadable");
  // A certificate signed by some other key would be issued as if all was
  // well and then refused by the server at every connection.
  if (!publicKeysEqual(X509_get0_pubkey(ca.get()), caKey.get())) {
    return fail(std::string(kInvalid) + ": CA key does not belong to the CA certificate");
  }
  const std::int64_t t = unixSeconds(now);
  const auto end = addYears(t, 10);
  const auto caStart = asn1Seconds(X509_get0_notBefore(ca.get()));
  const auto caEnd = asn1Seconds(X509_get0_notAfter(ca.get()));
  // The missing values are tested first, so the dereferences after them are valid. A client must
  // not outlive its CA: with a CA that ends on 1 May 2125, a client can be issued up to the same
  // time on 1 May 2115, when both ends are equal, and is refused after that.
  if (!end || !caStart || !caEnd || now < fromUnix(*caStart) || now > fromUnix(*caEnd) ||
      *caEnd < *end) {
    return fail(std::string(kInvalid) + ": CA not valid for the client certificate's lifetime");
  }
  VELMOR_ASSIGN_OR_RETURN(Pkey key, newKey());
  VELMOR_ASSIGN_OR_RETURN(Integer serial, randomSerial(random));
  const CertProfile profile{std::string(clientName), t - 3600,     *end,
                            kLeafKeyUsage,           "clientAuth", false};
  VELMOR_ASSIGN_OR_RETURN(Cert cert,
                          makeCertificate(profile, key.get(), serial.get(), ca.get(), caKey.get()));
  IssuedOpenVPNClient out;
  VELMOR_ASSIGN_OR_RETURN(out.cert, certificatePem(cert.get()));
  VELMOR_ASSIGN_OR_RETURN(out.key, keyPem(key.get()));
  // Expiry and serial are read back from the finished certificate instead of the profile, so the
  // client's record states what the certificate really says. The serial comes out in the form
  // openVPNCRLMatches compares.
  const auto notAfter = asn1Seconds(X509_get0_notAfter(cert.get()));
  auto hex = serialHex(X509_get0_serialNumber(cert.get()));
  if (!notAfter || !hex) return failure(kFailed, "client certificate read-back");
  out.expiresAt = fromUnix(*notAfter);
  out.serial = std::move(*hex);
  return out;
}

Status validateOpenVPNPKI(SystemTime now, const OpenVPNPKI& pki) {
  ErrorScope scope;
  auto invalid = [](std::string_view why) {
    return fail(std::string(kInvalid) + ": " + std::string(why));
  };
  Cert ca = parseCertificate(pki.caCert);
  if (!ca) return invalid("CA certificate unreadable");
  // Other non-zero results stand for weaker signs of a CA, such as an old version 1 self-signed
  // certificate. Just 1 means that the basic constraints say so.
  if (X509_check_ca(ca.get()) != 1) return invalid("CA certificate is not a CA");
  if (X509_verify(ca.get(), X509_get0_pubkey(ca.get())) != 1) {
    return invalid("CA certificate is not self-signed");
  }
  Cert server = parseCertificate(pki.serverCert);
  if (!server) return invalid("server certificate unreadable");
  Pkey caKey = parseECKey(pki.caKey);
  Pkey serverKey = parseECKey(pki.serverKey);
  if (!caKey || !serverKey) return invalid("key unreadable");
  if (!publicKeysEqual(caKey.get(), X509_get0_pubkey(ca.get()))) {
    return invalid("CA key does not belong to the CA certificate");
  }
  if (!publicKeysEqual(serverKey.get(), X509_get0_pubkey(server.get()))) {
    return invalid("server key does not belong to the server certificate");
  }
  // The store takes its own reference to the CA, its single trusted certificate. The context
  // merely points at the store and the server certificate, so both are declared before it and
  // destroyed after it.
  Store store(X509_STORE_new());
  StoreCtx ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), ca.get()) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), server.get(), nullptr) != 1 ||
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1) {
    return failure(kInvalid, "verification setup");
  }
  // Checks validity at `now` in place of the system clock, for the CA as well as the server
  // certificate. It must follow the init call, which resets the context.
  X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<std::time_t>(unixSeconds(now)));
  if (X509_verify_cert(ctx.get()) != 1) {
    return invalid(std::string("server certificate: ") +
                   X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  return {};
}

Result<std::string> createOpenVPNCRL(SystemTime now, const std::vector<std::string>& serials,
                                     const std::string& caCert, const std::string& caKey) {
  ErrorScope scope;
  Cert ca = parseCertificate(caCert);
  Pkey key = parseECKey(caKey);
  if (!ca || !key || !publicKeysEqual(key.get(), X509_get0_pubkey(ca.get()))) {
    return fail(std::string(kInvalid) + ": CA certificate and key do not match");
  }
  std::vector<Integer> entries;
  // The serials are converted before the list is begun, so one bad entry stops the call early. No
  // serials at all is fine and gives a signed list without entries.
  for (const auto& s : serials) {
    Bignum bn = positiveSerial(s);
    if (!bn) return fail("VPN_STATE_INVALID: revoked serial is not a positive hexadecimal number");
    Integer serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    if (!serial) return failure(kInvalid, "revocation entry");
    entries.push_back(std::move(serial));
  }
  const std::int64_t t = unixSeconds(now);
  const auto next = addYears(t, 1);
  if (!next) return fail(std::string(kInvalid) + ": revocation list validity");
  Crl crl(X509_CRL_new());
  Time thisUpdate(ASN1_TIME_set(nullptr, static_cast<std::time_t>(t)));
  Time nextUpdate(ASN1_TIME_set(nullptr, static_cast<std::time_t>(*next)));
  Integer number(ASN1_INTEGER_new());
  // Extensions need a version 2 list. The list number is the creation time in seconds, so it grows
  // from one list to the next without a stored counter, as long as the clock moves forward; two
  // lists of the same second share a number. The times are copied, which leaves thisUpdate free
  // for the entries below.
  if (!crl || !thisUpdate || !nextUpdate || !number ||
      X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.get())) != 1 ||
      X509_CRL_set1_lastUpdate(crl.get(), thisUpdate.get()) != 1 ||
      X509_CRL_set1_nextUpdate(crl.get(), nextUpdate.get()) != 1 ||
      ASN1_INTEGER_set_int64(number.get(), t) != 1 ||
      X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, 0) != 1) {
    return failure(kInvalid, "revocation list");
  }
  // The stored revocation times are not used: every entry dates from now.
  for (const auto& serial : entries) {
    // Adding an entry hands it over only on success. Until then the wrapper has to free it; after
    // that it must let go, or the entry would be freed twice.
    Revoked entry(X509_REVOKED_new());
    if (!entry || X509_REVOKED_set_serialNumber(entry.get(), serial.get()) != 1 ||
        X509_REVOKED_set_revocationDate(entry.get(), thisUpdate.get()) != 1 ||
        X509_CRL_add0_revoked(crl.get(), entry.get()) != 1) {
      return failure(kInvalid, "revocation entry");
    }
    entry.release();  // now owned by the list
  }
  // The same condition as in makeCertificate: "keyid:always" fails when the CA has no key
  // identifier to copy.
  if (X509_get0_subject_key_id(ca.get()) != nullptr) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, ca.get(), nullptr, nullptr, crl.get(), 0);
    Extension aki(
        X509V3_EXT_nconf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always"));
    if (!aki || X509_CRL_add_ext(crl.get(), aki.get(), -1) != 1) {
      return failure(kInvalid, "revocation list extension");
    }
  }
  // Sorting puts the entries in order of serial and so changes what is signed; it has to come
  // before the signature.
  if (X509_CRL_sort(crl.get()) != 1 || X509_CRL_sign(crl.get(), key.get(), EVP_sha256()) <= 0) {
    return failure(kInvalid, "revocation list signature");
  }
  auto text = pemText([&](BIO* b) { return PEM_write_bio_X509_CRL(b, crl.get()); });
  if (!text) return failure(kInvalid, "revocation list PEM");
  return *text;
}

bool openVPNCRLMatches(std::string_view crlPem, const std::string& caCert,
                       const std::vector<std::string>& serials, SystemTime now) {
  ErrorScope scope;
  Crl crl = parseCRL(crlPem);
  Cert ca = parseCertificate(caCert);
  if (!crl || !ca) return false;
  const auto lastUpdate = asn1Seconds(X509_CRL_get0_lastUpdate(crl.get()));
  const auto nextUpdate = asn1Seconds(X509_CRL_get0_nextUpdate(crl.get()));
  if (!lastUpdate || !nextUpdate) return false;
  // OpenVPN checks the list's times as it checks a certificate's: one
  // dated after now (the clock was set back) would refuse every client
  // until that time comes.
  if (fromUnix(*lastUpdate) > now) return false;
  // A list whose next update is 1 March 2026 at 12:00 is kept until just before 12:00 on 28
  // February; at exactly 24 hours left it is already replaced.
  if (fromUnix(*nextUpdate) - now <= std::chrono::hours(24)) return false;
  // OpenVPN passes over a list from another issuer as if it named nobody.
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(ca.get())) != 0) {
    return false;
  }
  if (X509_CRL_verify(crl.get(), X509_get0_pubkey(ca.get())) != 1) return false;
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
  // A list without entries has a null stack, which counts as zero and so fits an empty set of
  // serials.
  const int count = revoked != nullptr ? sk_X509_REVOKED_num(revoked) : 0;
  // createOpenVPNCRL writes one entry for each serial it is given, repeated ones included, so the
  // count is compared with the vector and not with the set built below.
  if (count < 0 || static_cast<std::size_t>(count) != serials.size()) return false;
  std::set<std::string> stored;
  for (const auto& s : serials) {
    // createOpenVPNCRL refuses the same serials, so a bad one shows up as an error there and
    // merely as "no match" here.
    if (!positiveSerial(s)) return false;
    // Both sides are compared in canonical form, so a stored "0A1F" meets the list's "a1f".
    stored.insert(canonicalHex(s));
  }
  for (int i = 0; i < count; ++i) {
    auto hex = serialHex(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i)));
    if (!hex || !stored.contains(*hex)) return false;
  }
  return true;
}

Result<std::string> certificateSerialHex(std::string_view certPem) {
  ErrorScope scope;
  Cert cert = parseCertificate(certPem);
  // A negative serial comes back with its minus sign, a form that positiveSerial does not accept
  // for a revocation list.
  auto hex = cert ? serialHex(X509_get0_serialNumber(cert.get())) : std::nullopt;
  if (!hex) return fail(std::string(kInvalid) + ": certificate unreadable");
  return *hex;
}

Result<SystemTime> certificateNotBefore(std::string_view certPem) {
  ErrorScope scope;
  Cert cert = parseCertificate(certPem);
  // An unreadable certificate and an unreadable time both end as nullopt, and so in the same
  // error.
  auto t = cert ? asn1Seconds(X509_get0_notBefore(cert.get())) : std::nullopt;
  if (!t) return fail(std::string(kInvalid) + ": certificate unreadable");
  return fromUnix(*t);
}

Result<SystemTime> certificateNotAfter(std::string_view certPem) {
  ErrorScope scope;
  Cert cert = parseCertificate(certPem);
  auto t = cert ? asn1Seconds(X509_get0_notAfter(cert.get())) : std::nullopt;
  if (!t) return fail(std::string(kInvalid) + ": certificate unreadable");
  return fromUnix(*t);
}

std::string openVPNServerConfig(const ServerInput& in, const std::string& secretDir) {
  // Values go in as they stand, one directive to a line, so the normalised input has to keep each
  // of them free of line breaks.
  std::string out = "port " + std::to_string(in.listenPort) + "\nlocal " + in.listenAddress +
                    "\nproto udp\ndev " + in.name + "\ndev-type tun\ntopology subnet\n";
  // OpenVPN refuses a "server" network with host bits set, so a client
  // network written as an address inside it goes in as its network.
  if (auto network = networkAndMask(in.clientNetwork)) out += "server " + *network + "\n";
  // The four paths fix the file names the server layer has to write. "remote-cert-tls client"
  // accepts just certificates marked for clientAuth, as issueOpenVPNClient makes them. "dh none"
  // turns off finite-field Diffie-Hellman and leaves the key exchange to elliptic curves. The
  // cipher and auth lines must agree with those in openVPNClientProfile.
  out += "ca " + secretDir + "/ca.crt\ncert " + secretDir + "/server.crt\nkey " + secretDir +
         "/server.key\ncrl-verify " + secretDir +
         "/crl.pem\n"
         "dh none\n"
         "tls-groups prime256v1\n"
         "verify-client-cert require\n"
         "remote-cert-tls client\n"
         "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n"
         "cipher AES-256-GCM\n"
         "auth SHA256\n"
         "keepalive 10 120\n"
         "persist-key\n"
         "persist-tun\n"
         "verb 3\n";
  for (const auto& dns : in.dns) {
    out += "push \"dhcp-option DNS " + std::string(base::trimSpace(dns)) + "\"\n";
  }
  for (const auto& dest : in.accessDestinations) {
    if (auto network = networkAndMask(dest)) out += "push \"route " + *network + "\"\n";
  }
  // With def1 the client adds two routes, each for half of the address space, which win over its
  // default route without removing it.
  if (in.internetAccess) out += "push \"redirect-gateway def1 bypass-dhcp\"\n";
  return out;
}

Result<std::string> openVPNClientProfile(std::string_view publishedEndpoint,
                                         const std::string& caCert, const std::string& clientCert,
                                         const std::string& clientKey) {
  auto hp = base::splitHostPort(publishedEndpoint);
  // The host and port become fields of one line of a file handed to a
  // user: anything that splits or ends the line would add options of its
  // own.
  if (!hp || !oneToken(hp->host) || !oneToken(hp->port))
    return fail("VPN_SERVER_ENDPOINT_REQUIRED");
  auto block = [](std::string_view tag, std::string_view pem) {
    // Trimming first gives exactly one line break before the closing tag, whether or not the PEM
    // text ended in one.
    return "<" + std::string(tag) + ">\n" + std::string(base::trimSpace(pem)) + "\n</" +
           std::string(tag) + ">\n";
  };
  // The cipher and auth lines repeat those of openVPNServerConfig and have to change with them.
  // "remote-cert-tls server" relies on the serverAuth usage that generateOpenVPNPKI gives the
  // server certificate. The client's key goes in unencrypted, so the whole text must be handled as
  // a secret.
  return "client\n"
         "dev tun\n"
         "proto udp\n"
         "remote " +
         hp->host + " " + hp->port +
         "\n"
         "remote-cert-tls server\n"
         "nobind\n"
         "persist-key\n"
         "persist-tun\n"
         "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n"
         "cipher AES-256-GCM\n"
         "auth SHA256\n"
         "auth-nocache\n"
         "verb 3\n" +
         block("ca", caCert) + block("cert", clientCert) + block("key", clientKey);
}

}  // namespace velmor::vpn
