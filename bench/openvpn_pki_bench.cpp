// An OpenVPN server's authority made at server creation (CA, server key and
// certificate) and one client certificate issued from it, each next to its
// floor: the same OpenSSL calls made back to back in bare code, with the
// same keys, names, validity, extensions and signatures, and the same PEM
// texts out. Issuing parses the stored CA certificate and key, so the
// floor parses them too. Before timing, the certificates of both are read
// back and compared, so that the floor cannot drift into doing less.
//
//   openvpn_pki_bench [ROUNDS]      prints one JSON line
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/random.hpp"
#include "internal/base/openssl_owned.hpp"
#include "internal/vpn/openvpn_pki.hpp"

namespace {

namespace base = velmor::base;
namespace vpn = velmor::vpn;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Plain unique_ptr owners; the floor's OpenSSL calls stay its own.
using velmor::base::Owned;
using Bio = Owned<BIO, BIO_free>;
using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Integer = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using Bignum = Owned<BIGNUM, BN_free>;
using Extension = Owned<X509_EXTENSION, X509_EXTENSION_free>;

struct FloorPKI {
  std::string caCert, caKey, serverCert, serverKey;
};

struct FloorClient {
  std::string cert, key;
};

std::optional<std::time_t> yearsLater(std::time_t t, int years) {
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  tm.tm_year += years;
  return timegm(&tm);
}

Pkey floorKey() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

Integer floorSerial() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return nullptr;
  Bignum bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return Integer(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
}

bool addExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  Extension ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Self-signed when `issuer` is null.
Cert floorCert(const char* cn, std::time_t from, std::time_t to, EVP_PKEY* key, X509* issuer,
               EVP_PKEY* issuerKey, bool ca, const char* eku) {
  Cert cert(X509_new());
  Integer serial = floorSerial();
  if (!cert || !serial || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_serialNumber(cert.get(), serial.get()) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1 ||
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) != 1) {
    return nullptr;
  }
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), from) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), to) == nullptr) {
    return nullptr;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  if (!addExt(cert.get(), &ctx, NID_basic_constraints,
              ca ? "critical,CA:TRUE" : "critical,CA:FALSE") ||
      !addExt(cert.get(), &ctx, NID_key_usage,
              ca ? "critical,digitalSignature,keyCertSign,cRLSign" : "critical,digitalSignature") ||
      (eku != nullptr && !addExt(cert.get(), &ctx, NID_ext_key_usage, eku)) ||
      !addExt(cert.get(), &ctx, NID_subject_key_identifier, "hash") ||
      (issuer != nullptr &&
       !addExt(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always")) ||
      X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0) {
    return nullptr;
  }
  return cert;
}

template <class Write>
std::optional<std::string> pem(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return std::nullopt;
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  if (n <= 0 || data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(n));
}

std::optional<std::string> certPem(X509* cert) {
  return pem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

std::optional<std::string> keyPem(EVP_PKEY* key) {
  return pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::optional<FloorPKI> floorCreate(std::time_t now, const char* name) {
  const auto caEnd = yearsLater(now, 100);
  const auto serverEnd = yearsLater(now, 50);
  Pkey caKey = floorKey();
  Pkey serverKey = floorKey();
  if (!caEnd || !serverEnd || !caKey || !serverKey) return std::nullopt;
  const std::string caName = std::string("Velmor VPN ") + name + " CA";
  Cert ca =
      floorCert(caName.c_str(), now - 3600, *caEnd, caKey.get(), nullptr, nullptr, true, nullptr);
  if (!ca) return std::nullopt;
  Cert server = floorCert(name, now - 3600, *serverEnd, serverKey.get(), ca.get(), caKey.get(),
                          false, "serverAuth");
  if (!server) return std::nullopt;
  auto a = certPem(ca.get());
  auto b = keyPem(caKey.get());
  auto c = certPem(server.get());
  auto d = keyPem(serverKey.get());
  if (!a || !b || !c || !d) return std::nullopt;
  return FloorPKI{std::move(*a), std::move(*b), std::move(*c), std::move(*d)};
}

// A key file is never encrypted here; no terminal is ever asked.
int noPassphrase(char*, int, int, void*) { return 0; }

std::optional<FloorClient> floorIssue(std::time_t now, const char* name, const std::string& caPem,
                                      const std::string& caKeyPem) {
  Bio certIn(BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size())));
  Bio keyIn(BIO_new_mem_buf(caKeyPem.data(), static_cast<int>(caKeyPem.size())));
  if (!certIn || !keyIn) return std::nullopt;
  Cert ca(PEM_read_bio_X509(certIn.get(), nullptr, noPassphrase, nullptr));
  Pkey caKey(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, noPassphrase, nullptr));
  const auto end = yearsLater(now, 10);
  Pkey key = floorKey();
  if (!ca || !caKey || !end || !key) return std::nullopt;
  Cert cert =
      floorCert(name, now - 3600, *end, key.get(), ca.get(), caKey.get(), false, "clientAuth");
  if (!cert) return std::nullopt;
  auto c = certPem(cert.get());
  auto k = keyPem(key.get());
  if (!c || !k) return std::nullopt;
  return FloorClient{std::move(*c), std::move(*k)};
}

// What a certificate is made of, apart from its keys, serial and times:
// the subject, the issuer, its lifetime, the signature and the extensions
// with their criticality and contents (key identifiers by length only).
std::optional<std::string> shape(const std::string& text) {
  Bio in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  Cert cert(in ? PEM_read_bio_X509(in.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!cert) return std::nullopt;
  char name[256];
  std::string out = X509_NAME_oneline(X509_get_subject_name(cert.get()), name, sizeof name);
  out += " / ";
  out += X509_NAME_oneline(X509_get_issuer_name(cert.get()), name, sizeof name);
  int days = 0, seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                     X509_get0_notAfter(cert.get())) != 1) {
    return std::nullopt;
  }
  out += " / " + std::to_string(days) + "d" + std::to_string(seconds) + "s";
  out += std::string(" / ") + OBJ_nid2sn(X509_get_signature_nid(cert.get()));
  out += std::string(" / ") + OBJ_nid2sn(EVP_PKEY_get_base_id(X509_get0_pubkey(cert.get())));
  for (int i = 0; i < X509_get_ext_count(cert.get()); ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
    const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
    out += std::string(" / ") + OBJ_nid2sn(nid) + (X509_EXTENSION_get_critical(ext) ? "!" : "");
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    if (nid == NID_subject_key_identifier || nid == NID_authority_key_identifier) {
      out += "#" + std::to_string(ASN1_STRING_length(data));
    } else {
      out += "=";
      const unsigned char* bytes = ASN1_STRING_get0_data(data);
      for (int j = 0; j < ASN1_STRING_length(data); ++j) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", bytes[j]);
        out += hex;
      }
    }
  }
  return out;
}

bool sameShape(const std::string& ours, const std::string& floor, const char* what) {
  auto a = shape(ours);
  auto b = shape(floor);
  if (a && b && *a == *b) return true;
  std::fprintf(stderr, "openvpn_pki_bench: the %s certificates differ:\n  ours:  %s\n  floor: %s\n",
               what, a ? a->c_str() : "(unreadable)", b ? b->c_str() : "(unreadable)");
  return false;
}

// Whether `certPem` carries a valid signature of the key of `caPem`.
bool signedBy(const std::string& certPem, const std::string& caPem) {
  Bio a(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  Bio b(BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size())));
  Cert cert(a ? PEM_read_bio_X509(a.get(), nullptr, noPassphrase, nullptr) : nullptr);
  Cert ca(b ? PEM_read_bio_X509(b.get(), nullptr, noPassphrase, nullptr) : nullptr);
  return cert && ca && X509_verify(cert.get(), X509_get0_pubkey(ca.get())) == 1;
}

bool isPkcs8(const std::string& text) { return text.starts_with("-----BEGIN PRIVATE KEY-----\n"); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 7);
  const vpn::RandomSource random = base::randomBytes;
  const auto wall = std::chrono::system_clock::now();
  const base::SystemTime now(wall.time_since_epoch());
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);

  // Once each untimed: the check that both make the same certificates, and
  // the first use of every provider and table out of the figures.
  auto pki = vpn::generateOpenVPNPKI(now, "bench", random);
  if (!pki) {
    std::fprintf(stderr, "openvpn_pki_bench: create: %s\n", pki.error().text().c_str());
    return 1;
  }
  auto client = vpn::issueOpenVPNClient(now, "alice", *pki, random);
  if (!client) {
    std::fprintf(stderr, "openvpn_pki_bench: issue: %s\n", client.error().text().c_str());
    return 1;
  }
  auto floorPki = floorCreate(t, "bench");
  auto floorClient = floorIssue(t, "alice", pki->caCert, pki->caKey);
  if (!floorPki || !floorClient) {
    std::fprintf(stderr, "openvpn_pki_bench: the floor failed\n");
    return 1;
  }
  if (!sameShape(pki->caCert, floorPki->caCert, "CA") ||
      !sameShape(pki->serverCert, floorPki->serverCert, "server") ||
      !sameShape(client->cert, floorClient->cert, "client")) {
    return 1;
  }
  if (!signedBy(pki->caCert, pki->caCert) || !signedBy(pki->serverCert, pki->caCert) ||
      !signedBy(client->cert, pki->caCert) || !signedBy(floorPki->caCert, floorPki->caCert) ||
      !signedBy(floorPki->serverCert, floorPki->caCert) ||
      !signedBy(floorClient->cert, pki->caCert)) {
    std::fprintf(stderr, "openvpn_pki_bench: a certificate is not signed by its CA\n");
    return 1;
  }
  for (const auto* key : {&pki->caKey, &pki->serverKey, &client->key, &floorPki->caKey,
                          &floorPki->serverKey, &floorClient->key}) {
    if (!isPkcs8(*key)) {
      std::fprintf(stderr, "openvpn_pki_bench: a key is not a PKCS #8 block\n");
      return 1;
    }
  }

  std::vector<double> create, createFloor, issue, issueFloor;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto made = vpn::generateOpenVPNPKI(now, "bench", random);
    create.push_back(ms(Clock::now() - start));
    start = Clock::now();
    auto bare = floorCreate(t, "bench");
    createFloor.push_back(ms(Clock::now() - start));
    if (!made || !bare) {
      std::fprintf(stderr, "openvpn_pki_bench: create failed in round %d\n", r);
      return 1;
    }

    start = Clock::now();
    auto issued = vpn::issueOpenVPNClient(now, "alice", *pki, random);
    issue.push_back(ms(Clock::now() - start));
    start = Clock::now();
    auto bareIssued = floorIssue(t, "alice", pki->caCert, pki->caKey);
    issueFloor.push_back(ms(Clock::now() - start));
    if (!issued || !bareIssued) {
      std::fprintf(stderr, "openvpn_pki_bench: issue failed in round %d\n", r);
      return 1;
    }
  }
  std::printf(
      "{\"create_ms\":%.3f,\"create_floor_ms\":%.3f,\"issue_ms\":%.3f,\"issue_floor_ms\":%.3f}\n",
      median(create), median(createFloor), median(issue), median(issueFloor));
  return 0;
}
