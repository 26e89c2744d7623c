// The OpenVPN servers' authority read back with OpenSSL: what each
// certificate holds and for how long, which sets of files are refused, the
// revocation list and when it has to be made again, and the two texts
// OpenVPN reads.
#include "internal/vpn/openvpn_pki.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>

#include "internal/base/command_runner.hpp"
#include "internal/base/openssl_owned.hpp"
#include "internal/base/random.hpp"
#include "internal/testing/codes.hpp"
#include "internal/testing/temp_dir.hpp"

namespace velmor::vpn {
namespace {

using namespace std::chrono_literals;
using base::SystemTime;
using velmor::testing::codeOf;

using base::Owned;
using Cert = Owned<X509, X509_free>;
using Crl = Owned<X509_CRL, X509_CRL_free>;
using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;

SystemTime at(std::string_view text) {
  auto t = base::parseTimestamp(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(SystemTime{});
}

SystemTime seconds(SystemTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

// Calendar years the way the server's preview counts them.
SystemTime plusYears(SystemTime t, int years) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  ymd = year_month_day{ymd.year() + std::chrono::years(years), ymd.month(), ymd.day()};
  return sys_days(ymd) + (t - day);
}

std::time_t unixTime(SystemTime t) {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

// An odd fraction of a second, so that rounding instead of cutting shows.
const SystemTime kNow = at("2026-03-01T10:15:30.75Z");

base::Result<std::string> csprng(std::size_t n) { return base::randomBytes(n); }

Cert readCert(const std::string& pem) {
  Owned<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Crl readCrl(const std::string& pem) {
  Owned<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Crl(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
}

Pkey readKey(const std::string& pem) {
  Owned<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string commonName(const X509_NAME* name) {
  char buf[256] = {};
  int n = X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), NID_commonName, buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

bool critical(const X509* cert, int nid) {
  int index = X509_get_ext_by_NID(cert, nid, -1);
  return index >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, index)) == 1;
}

OpenVPNPKI makePKI(SystemTime t, std::string_view name = "office") {
  auto pki = generateOpenVPNPKI(t, name, csprng);
  EXPECT_TRUE(pki) << pki.error().text();
  return pki.value_or(OpenVPNPKI{});
}

// Whether `cert` chains to `ca` alone at `t` for `purpose`.
int verifyError(const std::string& ca, const std::string& cert, SystemTime t, int purpose) {
  Cert caCert = readCert(ca);
  Cert leaf = readCert(cert);
  Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
  if (!caCert || !leaf || X509_STORE_add_cert(store.get(), caCert.get()) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr) != 1 ||
      X509_STORE_CTX_set_purpose(ctx.get(), purpose) != 1) {
    return -1;
  }
  X509_STORE_CTX_set_time(ctx.get(), 0, unixTime(t));
  return X509_verify_cert(ctx.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
}

TEST(OpenVPNPKI, GeneratedAuthorityValidatesWithEachRolesCertificate) {
  const OpenVPNPKI pki = makePKI(kNow);
  EXPECT_EQ(codeOf(validateOpenVPNPKI(kNow, pki)), "ok");
  Cert ca = readCert(pki.caCert);
  ASSERT_TRUE(ca);

  struct Role {
    std::string name;
    std::string pem;
    std::string key;
    std::string subject;
    int years;
    std::uint32_t keyUsage;
    std::uint32_t extendedKeyUsage;  // UINT32_MAX: no extension
    bool ca;
  };
  const Role roles[] = {
      {"CA", pki.caCert, pki.caKey, "Velmor VPN office CA", 100,
       KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN, UINT32_MAX, true},
      {"server", pki.serverCert, pki.serverKey, "office", 50, KU_DIGITAL_SIGNATURE, XKU_SSL_SERVER,
       false},
  };
  for (const auto& r : roles) {
    SCOPED_TRACE(r.name);
    Cert cert = readCert(r.pem);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(commonName(X509_get_subject_name(cert.get())), r.subject);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca.get())), 0);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(ca.get())), 1);

    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), unixTime(kNow - 1h)), 0);
    EXPECT_EQ(
        ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), unixTime(plusYears(kNow, r.years))),
        0);
    EXPECT_EQ(certificateNotBefore(r.pem).value_or(SystemTime{}), seconds(kNow) - 1h);
    EXPECT_EQ(certificateNotAfter(r.pem).value_or(SystemTime{}), seconds(plusYears(kNow, r.years)));

    EXPECT_EQ(X509_get_key_usage(cert.get()), r.keyUsage);
    EXPECT_TRUE(critical(cert.get(), NID_key_usage));
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), r.extendedKeyUsage);
    const std::uint32_t flags = X509_get_extension_flags(cert.get());
    EXPECT_TRUE(flags & EXFLAG_BCONS);
    EXPECT_TRUE(critical(cert.get(), NID_basic_constraints));
    EXPECT_EQ((flags & EXFLAG_CA) != 0, r.ca);
    EXPECT_NE(X509_get0_subject_key_id(cert.get()), nullptr);

    EXPECT_TRUE(r.key.starts_with("-----BEGIN PRIVATE KEY-----\n")) << r.key.substr(0, 40);
    Pkey key = readKey(r.key);
    ASSERT_TRUE(key);
    char group[64] = {};
    std::size_t length = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, &length), 1);
    EXPECT_EQ(std::string(group, length), "prime256v1");
    EXPECT_EQ(EVP_PKEY_eq(key.get(), X509_get0_pubkey(cert.get())), 1);

    auto serial = certificateSerialHex(r.pem);
    ASSERT_TRUE(serial);
    EXPECT_LE(serial->size(), 32u);
    EXPECT_NE(serial->front(), '0');
    EXPECT_EQ(serial->find_first_not_of("0123456789abcdef"), std::string::npos) << *serial;
  }
  Cert server = readCert(pki.serverCert);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(server.get()),
                                  X509_get0_subject_key_id(ca.get())),
            0);
  EXPECT_NE(certificateSerialHex(pki.caCert).value_or(""),
            certificateSerialHex(pki.serverCert).value_or(""));
  EXPECT_EQ(verifyError(pki.caCert, pki.serverCert, kNow, X509_PURPOSE_SSL_SERVER), X509_V_OK);
  // A second authority shares nothing with the first.
  const OpenVPNPKI other = makePKI(kNow);
  EXPECT_NE(other.caKey, pki.caKey);
  EXPECT_NE(verifyError(pki.caCert, other.serverCert, kNow, X509_PURPOSE_SSL_SERVER), X509_V_OK);
}

TEST(OpenVPNPKI, YearsAreCalendarYearsFromTheTwentyNinthOfFebruary) {
  const SystemTime leapDay = at("2024-02-29T12:00:00Z");
  const OpenVPNPKI pki = makePKI(leapDay);
  EXPECT_EQ(codeOf(validateOpenVPNPKI(leapDay, pki)), "ok");
  auto client = issueOpenVPNClient(leapDay, "alice", pki, csprng);
  ASSERT_TRUE(client) << client.error().text();
  auto text = [](const base::Result<SystemTime>& t) {
    return t ? base::formatTimestamp(*t) : t.error().text();
  };
  EXPECT_EQ(text(certificateNotBefore(pki.caCert)), "2024-02-29T11:00:00Z");
  // 2124 has a 29 February, 2074 and 2034 do not.
  EXPECT_EQ(text(certificateNotAfter(pki.caCert)), "2124-02-29T12:00:00Z");
  EXPECT_EQ(text(certificateNotAfter(pki.serverCert)), "2074-03-01T12:00:00Z");
  EXPECT_EQ(base::formatTimestamp(client->expiresAt), "2034-03-01T12:00:00Z");
  EXPECT_EQ(text(certificateNotAfter(client->cert)), "2034-03-01T12:00:00Z");
}

TEST(OpenVPNPKI, IssuedClientVerifiesAsTLSClientOfTheCA) {
  const OpenVPNPKI pki = makePKI(kNow);
  const SystemTime issuedAt = kNow + 24h * 30;
  // Leading zero bytes and nibbles of the serial are not written.
  const std::string drawn = std::string("\x00\x00\x0a\xbc", 4) + std::string(12, '\x5e');
  // Zero is no serial a certificate may carry: it is drawn again.
  int draws = 0;
  RandomSource fixed = [&](std::size_t n) -> base::Result<std::string> {
    EXPECT_EQ(n, 16u);
    return ++draws == 1 ? std::string(16, '\0') : drawn;
  };
  auto client = issueOpenVPNClient(issuedAt, "alice", pki, fixed);
  ASSERT_TRUE(client) << client.error().text();
  std::string expectedSerial = "abc";
  for (int i = 0; i < 12; ++i) expectedSerial += "5e";
  EXPECT_EQ(draws, 2);
  EXPECT_EQ(client->serial, expectedSerial);
  EXPECT_EQ(certificateSerialHex(client->cert).value_or(""), expectedSerial);
  EXPECT_EQ(client->expiresAt, seconds(plusYears(issuedAt, 10)));
  EXPECT_EQ(certificateNotAfter(client->cert).value_or(SystemTime{}), client->expiresAt);
  EXPECT_EQ(certificateNotBefore(client->cert).value_or(SystemTime{}), seconds(issuedAt) - 1h);

  EXPECT_EQ(verifyError(pki.caCert, client->cert, issuedAt, X509_PURPOSE_SSL_CLIENT), X509_V_OK);
  EXPECT_EQ(verifyError(pki.caCert, client->cert, issuedAt, X509_PURPOSE_SSL_SERVER),
            X509_V_ERR_INVALID_PURPOSE);
  Cert cert = readCert(client->cert);
  ASSERT_TRUE(cert);
  EXPECT_EQ(commonName(X509_get_subject_name(cert.get())), "alice");
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<std::uint32_t>(XKU_SSL_CLIENT));
  EXPECT_TRUE(critical(cert.get(), NID_basic_constraints));
  EXPECT_EQ(X509_get_extension_flags(cert.get()) & EXFLAG_CA, 0u);
  EXPECT_TRUE(client->key.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  Pkey key = readKey(client->key);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), X509_get0_pubkey(cert.get())), 1);

  auto second = issueOpenVPNClient(issuedAt, "bob", pki, csprng);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(second->serial, client->serial);
  EXPECT_NE(second->key, client->key);
}

TEST(OpenVPNPKI, IssueRefusesAnAuthorityThatCannotCoverTheCertificate) {
  const OpenVPNPKI pki = makePKI(kNow);
  const OpenVPNPKI other = makePKI(kNow);
  // Made 95 years ago, the CA has five years left; made 90 years ago, it
  // ends exactly with a certificate issued now.
  const OpenVPNPKI old95 = makePKI(plusYears(kNow, -95));
  const OpenVPNPKI old90 = makePKI(plusYears(kNow, -90));
  RandomSource broken = [](std::size_t) -> base::Result<std::string> {
    return base::fail("random source failed");
  };
  RandomSource shortRead = [](std::size_t) -> base::Result<std::string> {
    return std::string(8, '\x01');
  };
  auto with = [&](std::function<void(OpenVPNPKI&)> change) {
    OpenVPNPKI p = pki;
    change(p);
    return p;
  };
  struct Case {
    std::string name;
    OpenVPNPKI pki;
    SystemTime at;
    RandomSource random;
    std::string code;
  };
  const Case cases[] = {
      {"fresh authority", pki, kNow, csprng, "ok"},
      {"CA ends with the certificate", old90, kNow, csprng, "ok"},
      {"CA ends before the certificate", old95, kNow, csprng, "VPN_SERVER_PKI_INVALID"},
      {"before the CA's start", pki, kNow - 2h, csprng, "VPN_SERVER_PKI_INVALID"},
      {"after the CA's end", pki, plusYears(kNow, 101), csprng, "VPN_SERVER_PKI_INVALID"},
      {"CA key of another authority", with([&](auto& p) { p.caKey = other.caKey; }), kNow, csprng,
       "VPN_SERVER_PKI_INVALID"},
      {"certificate in the key's place", with([&](auto& p) { p.caKey = p.caCert; }), kNow, csprng,
       "VPN_SERVER_PKI_INVALID"},
      {"CA certificate unreadable", with([&](auto& p) { p.caCert = "not a certificate"; }), kNow,
       csprng, "VPN_SERVER_PKI_INVALID"},
      {"random source fails", pki, kNow, broken, "VPN_SERVER_PKI_FAILED"},
      {"random source short", pki, kNow, shortRead, "VPN_SERVER_PKI_FAILED"},
  };
  for (const auto& c : cases) {
    auto issued = issueOpenVPNClient(c.at, "alice", c.pki, c.random);
    EXPECT_EQ(codeOf(issued), c.code) << c.name << ": " << (issued ? "" : issued.error().text());
    if (issued) {
      EXPECT_EQ(verifyError(c.pki.caCert, issued->cert, c.at, X509_PURPOSE_SSL_CLIENT), X509_V_OK)
          << c.name;
    }
  }
  EXPECT_EQ(codeOf(generateOpenVPNPKI(kNow, "office", broken)), "VPN_SERVER_PKI_FAILED");
  EXPECT_EQ(codeOf(generateOpenVPNPKI(kNow, "office", shortRead)), "VPN_SERVER_PKI_FAILED");
}

// The certificate with the last byte of its signature changed.
std::string damagedSignature(const std::string& pem) {
  Cert cert = readCert(pem);
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  EXPECT_GT(n, 0);
  der[n - 1] ^= 0x01;
  Owned<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), "CERTIFICATE", "", der, n);
  OPENSSL_free(der);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

TEST(OpenVPNPKI, ValidationRefusesInconsistentAuthorities) {
  const OpenVPNPKI pki = makePKI(kNow);
  const OpenVPNPKI other = makePKI(kNow);
  auto client = issueOpenVPNClient(kNow, "alice", pki, csprng);
  ASSERT_TRUE(client);
  ASSERT_TRUE(readCert(damagedSignature(pki.caCert)));
  auto with = [&](std::function<void(OpenVPNPKI&)> change) {
    OpenVPNPKI p = pki;
    change(p);
    return p;
  };
  struct Case {
    std::string name;
    OpenVPNPKI pki;
    SystemTime at;
    std::string code;
  };
  const std::string garbage = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const Case cases[] = {
      {"as made", pki, kNow, "ok"},
      {"near the server's end", pki, plusYears(kNow, 50) - 1h, "ok"},
      {"CA key replaced", with([&](auto& p) { p.caKey = other.caKey; }), kNow,
       "VPN_SERVER_PKI_INVALID"},
      {"server key replaced", with([&](auto& p) { p.serverKey = other.serverKey; }), kNow,
       "VPN_SERVER_PKI_INVALID"},
      {"keys swapped", with([&](auto& p) { std::swap(p.caKey, p.serverKey); }), kNow,
       "VPN_SERVER_PKI_INVALID"},
      {"server of another CA", with([&](auto& p) {
         p.serverCert = other.serverCert;
         p.serverKey = other.serverKey;
       }),
       kNow, "VPN_SERVER_PKI_INVALID"},
      {"client certificate as server", with([&](auto& p) {
         p.serverCert = client->cert;
         p.serverKey = client->key;
       }),
       kNow, "VPN_SERVER_PKI_INVALID"},
      {"server certificate as CA", with([&](auto& p) {
         p.caCert = p.serverCert;
         p.caKey = p.serverKey;
       }),
       kNow, "VPN_SERVER_PKI_INVALID"},
      {"CA signature damaged", with([&](auto& p) { p.caCert = damagedSignature(p.caCert); }), kNow,
       "VPN_SERVER_PKI_INVALID"},
      {"server expired", pki, plusYears(kNow, 50) + 1h, "VPN_SERVER_PKI_INVALID"},
      {"CA expired", pki, plusYears(kNow, 100) + 1h, "VPN_SERVER_PKI_INVALID"},
      {"not yet valid", pki, kNow - 2h, "VPN_SERVER_PKI_INVALID"},
      {"CA certificate garbage", with([&](auto& p) { p.caCert = garbage; }), kNow,
       "VPN_SERVER_PKI_INVALID"},
      {"CA key garbage", with([&](auto& p) { p.caKey = "garbage"; }), kNow,
       "VPN_SERVER_PKI_INVALID"},
      {"server certificate empty", with([&](auto& p) { p.serverCert.clear(); }), kNow,
       "VPN_SERVER_PKI_INVALID"},
      {"server key garbage", with([&](auto& p) { p.serverKey = garbage; }), kNow,
       "VPN_SERVER_PKI_INVALID"},
  };
  for (const auto& c : cases) {
    auto st = validateOpenVPNPKI(c.at, c.pki);
    EXPECT_EQ(codeOf(st), c.code) << c.name << ": " << (st ? "" : st.error().text());
    // A reason left queued would be read as the cause of the thread's
    // next, unrelated failure.
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

std::set<std::string> entrySerials(const X509_CRL* crl, std::time_t revokedAt) {
  std::set<std::string> out;
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(const_cast<X509_CRL*>(crl));
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    const X509_REVOKED* entry = sk_X509_REVOKED_value(revoked, i);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_REVOKED_get0_revocationDate(entry), revokedAt), 0);
    Owned<BIGNUM, BN_free> bn(ASN1_INTEGER_to_BN(X509_REVOKED_get0_serialNumber(entry), nullptr));
    char* hex = BN_bn2hex(bn.get());
    std::string text(hex);
    OPENSSL_free(hex);
    for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.insert(text.substr(text.find_first_not_of('0')));
  }
  return out;
}

TEST(OpenVPNPKI, RevocationListNamesTheSerialsAndIsSignedByTheCA) {
  const OpenVPNPKI pki = makePKI(kNow);
  auto client = issueOpenVPNClient(kNow, "alice", pki, csprng);
  ASSERT_TRUE(client);
  const std::vector<std::string> serials = {client->serial, "1", "00ABCDEF0123"};
  auto pem = createOpenVPNCRL(kNow, serials, pki.caCert, pki.caKey);
  ASSERT_TRUE(pem) << pem.error().text();
  EXPECT_TRUE(pem->starts_with("-----BEGIN X509 CRL-----\n"));
  Crl crl = readCrl(*pem);
  Cert ca = readCert(pki.caCert);
  ASSERT_TRUE(crl);
  EXPECT_EQ(X509_CRL_get_version(crl.get()), X509_CRL_VERSION_2);
  EXPECT_EQ(X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(ca.get())), 0);
  EXPECT_EQ(X509_CRL_verify(crl.get(), X509_get0_pubkey(ca.get())), 1);
  EXPECT_EQ(X509_CRL_get_signature_nid(crl.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_CRL_get0_lastUpdate(crl.get()), unixTime(kNow)), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_CRL_get0_nextUpdate(crl.get()), unixTime(plusYears(kNow, 1))),
            0);
  Owned<ASN1_INTEGER, ASN1_INTEGER_free> number(static_cast<ASN1_INTEGER*>(
      X509_CRL_get_ext_d2i(crl.get(), NID_crl_number, nullptr, nullptr)));
  ASSERT_TRUE(number);
  std::int64_t n = 0;
  ASSERT_EQ(ASN1_INTEGER_get_int64(&n, number.get()), 1);
  EXPECT_EQ(n, static_cast<std::int64_t>(unixTime(kNow)));
  EXPECT_EQ(entrySerials(crl.get(), unixTime(kNow)),
            (std::set<std::string>{client->serial, "1", "abcdef0123"}));
  EXPECT_TRUE(openVPNCRLMatches(*pem, pki.caCert, serials, kNow));

  auto empty = createOpenVPNCRL(kNow, {}, pki.caCert, pki.caKey);
  ASSERT_TRUE(empty) << empty.error().text();
  Crl emptyCrl = readCrl(*empty);
  ASSERT_TRUE(emptyCrl);
  EXPECT_TRUE(entrySerials(emptyCrl.get(), unixTime(kNow)).empty());
  EXPECT_TRUE(openVPNCRLMatches(*empty, pki.caCert, {}, kNow));
}

// The list re-signed by the right key under another issuer name: OpenVPN
// passes over such a list as if it named nobody.
std::string renamedIssuer(const std::string& crlPem, const std::string& caKey) {
  Crl crl = readCrl(crlPem);
  Pkey key = readKey(caKey);
  Owned<X509_NAME, X509_NAME_free> name(X509_NAME_new());
  EXPECT_EQ(
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("Someone else"), -1, -1, 0),
      1);
  EXPECT_EQ(X509_CRL_set_issuer_name(crl.get(), name.get()), 1);
  EXPECT_GT(X509_CRL_sign(crl.get(), key.get(), EVP_sha256()), 0);
  Owned<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_X509_CRL(bio.get(), crl.get()), 1);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

TEST(OpenVPNPKI, RevocationListStaysOnlyWhileCurrentAndComplete) {
  const OpenVPNPKI pki = makePKI(kNow);
  const OpenVPNPKI other = makePKI(kNow);
  const std::string a = "1f2e3d4c5b6a79881f2e3d4c5b6a7988", b = "7", c = "abc";
  auto crl = createOpenVPNCRL(kNow, {a, b}, pki.caCert, pki.caKey);
  auto foreign = createOpenVPNCRL(kNow, {a, b}, other.caCert, other.caKey);
  ASSERT_TRUE(crl && foreign);
  const SystemTime nextUpdate = plusYears(kNow, 1);
  struct Case {
    std::string name;
    std::string crl;
    std::string ca;
    std::vector<std::string> serials;
    SystemTime at;
    bool stays;
  };
  const Case cases[] = {
      {"as made", *crl, pki.caCert, {a, b}, kNow, true},
      {"other order", *crl, pki.caCert, {b, a}, kNow + 24h * 200, true},
      {"25 hours left", *crl, pki.caCert, {a, b}, nextUpdate - 25h, true},
      {"23 hours left", *crl, pki.caCert, {a, b}, nextUpdate - 23h, false},
      {"expired", *crl, pki.caCert, {a, b}, nextUpdate + 1h, false},
      {"clock set back before it", *crl, pki.caCert, {a, b}, kNow - 1h, false},
      {"serial added", *crl, pki.caCert, {a, b, c}, kNow, false},
      {"serial removed", *crl, pki.caCert, {a}, kNow, false},
      {"serial replaced", *crl, pki.caCert, {a, c}, kNow, false},
      {"stored serial not hexadecimal", *crl, pki.caCert, {a, "xyz"}, kNow, false},
      {"signed by another CA", *foreign, pki.caCert, {a, b}, kNow, false},
      {"issuer renamed", renamedIssuer(*crl, pki.caKey), pki.caCert, {a, b}, kNow, false},
      {"checked with another CA", *crl, other.caCert, {a, b}, kNow, false},
      {"CA certificate garbage", *crl, "garbage", {a, b}, kNow, false},
      {"garbage",
       "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n",
       pki.caCert,
       {},
       kNow,
       false},
      {"empty", "", pki.caCert, {}, kNow, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(openVPNCRLMatches(k.crl, k.ca, k.serials, k.at), k.stays) << k.name;
  }
}

TEST(OpenVPNPKI, RevocationListRefusesBadSerialsAndForeignKeys) {
  const OpenVPNPKI pki = makePKI(kNow);
  const OpenVPNPKI other = makePKI(kNow);
  struct Case {
    std::string name;
    std::vector<std::string> serials;
    std::string caCert;
    std::string caKey;
    std::string code;
  };
  const Case cases[] = {
      {"hexadecimal serials", {"1", "DEADbeef", "0a"}, pki.caCert, pki.caKey, "ok"},
      {"zero", {"1", "0"}, pki.caCert, pki.caKey, "VPN_STATE_INVALID"},
      {"zeros", {"000"}, pki.caCert, pki.caKey, "VPN_STATE_INVALID"},
      {"not hexadecimal", {"xyz"}, pki.caCert, pki.caKey, "VPN_STATE_INVALID"},
      {"empty", {""}, pki.caCert, pki.caKey, "VPN_STATE_INVALID"},
      {"negative", {"-5"}, pki.caCert, pki.caKey, "VPN_STATE_INVALID"},
      {"prefixed", {"0x12"}, pki.caCert, pki.caKey, "VPN_STATE_INVALID"},
      {"blank", {"12 "}, pki.caCert, pki.caKey, "VPN_STATE_INVALID"},
      {"key of another CA", {"1"}, pki.caCert, other.caKey, "VPN_SERVER_PKI_INVALID"},
      {"server key", {"1"}, pki.caCert, pki.serverKey, "VPN_SERVER_PKI_INVALID"},
      {"CA certificate garbage", {"1"}, "garbage", pki.caKey, "VPN_SERVER_PKI_INVALID"},
      {"CA key garbage", {"1"}, pki.caCert, "garbage", "VPN_SERVER_PKI_INVALID"},
  };
  for (const auto& c : cases) {
    auto crl = createOpenVPNCRL(kNow, c.serials, c.caCert, c.caKey);
    EXPECT_EQ(codeOf(crl), c.code) << c.name << ": " << (crl ? "" : crl.error().text());
  }
}

TEST(OpenVPNPKI, CertificateReadersTakeTheFirstBlockOnly) {
  const OpenVPNPKI pki = makePKI(kNow);
  // A bundle is read by its first certificate.
  EXPECT_EQ(certificateSerialHex(pki.caCert + pki.serverCert).value_or("x"),
            certificateSerialHex(pki.caCert).value_or("y"));
  std::string truncated = pki.caCert.substr(0, pki.caCert.size() / 2);
  for (const std::string& text :
       {std::string(), std::string("garbage"), pki.caKey + pki.caCert, truncated}) {
    EXPECT_EQ(codeOf(certificateSerialHex(text)), "VPN_SERVER_PKI_INVALID") << text;
    EXPECT_EQ(codeOf(certificateNotBefore(text)), "VPN_SERVER_PKI_INVALID") << text;
    EXPECT_EQ(codeOf(certificateNotAfter(text)), "VPN_SERVER_PKI_INVALID") << text;
  }
}

TEST(OpenVPNPKI, OpenSSLCommandAcceptsTheClientAndHonoursTheRevocationList) {
  base::ExecRunner runner;
  const auto ctx = base::Context::background().withTimeout(30s);
  if (!runner.Run(ctx, "openssl", {"version"}).ok()) GTEST_SKIP() << "no openssl command";
  // The command checks against the real clock.
  const SystemTime now = std::chrono::system_clock::now();
  const OpenVPNPKI pki = makePKI(now);
  auto client = issueOpenVPNClient(now, "alice", pki, csprng);
  ASSERT_TRUE(client);
  auto revoking = createOpenVPNCRL(now, {client->serial}, pki.caCert, pki.caKey);
  auto empty = createOpenVPNCRL(now, {}, pki.caCert, pki.caKey);
  ASSERT_TRUE(revoking && empty);
  velmor::testing::TempDir dir;
  const std::string ca = dir.write("ca.pem", pki.caCert);
  const std::string server = dir.write("server.pem", pki.serverCert);
  const std::string cert = dir.write("client.pem", client->cert);
  const std::string revoked = dir.write("revoking.pem", *revoking);
  const std::string none = dir.write("empty.pem", *empty);

  auto ok = runner.Run(ctx, "openssl", {"verify", "-CAfile", ca, "-purpose", "sslclient", cert});
  EXPECT_TRUE(ok.ok()) << ok.output;
  EXPECT_NE(ok.output.find("client.pem: OK"), std::string::npos) << ok.output;
  auto srv = runner.Run(ctx, "openssl", {"verify", "-CAfile", ca, "-purpose", "sslserver", server});
  EXPECT_TRUE(srv.ok()) << srv.output;
  auto wrongPurpose =
      runner.Run(ctx, "openssl", {"verify", "-CAfile", ca, "-purpose", "sslserver", cert});
  EXPECT_FALSE(wrongPurpose.ok()) << wrongPurpose.output;
  auto clean =
      runner.Run(ctx, "openssl", {"verify", "-CAfile", ca, "-crl_check", "-CRLfile", none, cert});
  EXPECT_TRUE(clean.ok()) << clean.output;
  auto refused = runner.Run(ctx, "openssl",
                            {"verify", "-CAfile", ca, "-crl_check", "-CRLfile", revoked, cert});
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.output.find("certificate revoked"), std::string::npos) << refused.output;
}

ServerInput exampleServer() {
  ServerInput in;
  in.name = "ovpn1";
  in.transport = "openvpn";
  in.listenAddress = "0.0.0.0";
  in.listenPort = 1194;
  in.serverAddress = "10.8.0.1/24";
  in.clientNetwork = "10.8.0.0/24";
  in.dns = {"1.1.1.1", "2606:4700:4700::1111"};
  in.accessDestinations = {"192.168.10.0/24", "172.16.9.1/12"};
  return in;
}

const std::string kConfigHead =
    "port 1194\n"
    "local 0.0.0.0\n"
    "proto udp\n"
    "dev ovpn1\n"
    "dev-type tun\n"
    "topology subnet\n"
    "server 10.8.0.0 255.255.255.0\n"
    "ca /var/lib/s/openvpn--ovpn1/ca.crt\n"
    "cert /var/lib/s/openvpn--ovpn1/server.crt\n"
    "key /var/lib/s/openvpn--ovpn1/server.key\n"
    "crl-verify /var/lib/s/openvpn--ovpn1/crl.pem\n"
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

TEST(OpenVPNServerConfig, ExactLinesForEachSetting) {
  const std::string pushes =
      "push \"dhcp-option DNS 1.1.1.1\"\n"
      "push \"dhcp-option DNS 2606:4700:4700::1111\"\n"
      "push \"route 192.168.10.0 255.255.255.0\"\n"
      "push \"route 172.16.0.0 255.240.0.0\"\n";
  struct Case {
    std::string name;
    std::function<void(ServerInput&)> change;
    std::string text;
  };
  const Case cases[] = {
      {"destinations without internet", [](ServerInput&) {}, kConfigHead + pushes},
      {"internet access", [](ServerInput& in) { in.internetAccess = true; },
       kConfigHead + pushes + "push \"redirect-gateway def1 bypass-dhcp\"\n"},
      {"nothing to push",
       [](ServerInput& in) {
         in.dns.clear();
         in.accessDestinations.clear();
       },
       kConfigHead},
      // OpenVPN refuses a server network with host bits set.
      {"client network written as an address",
       [](ServerInput& in) {
         in.clientNetwork = "10.8.0.1/24";
         in.dns.clear();
         in.accessDestinations.clear();
       },
       kConfigHead},
  };
  for (const auto& c : cases) {
    ServerInput in = exampleServer();
    c.change(in);
    EXPECT_EQ(openVPNServerConfig(in, "/var/lib/s/openvpn--ovpn1"), c.text) << c.name;
  }
  ServerInput wide = exampleServer();
  wide.listenAddress = "192.0.2.1";
  wide.listenPort = 1195;
  wide.clientNetwork = "10.20.16.0/20";
  const std::string text = openVPNServerConfig(wide, "/s");
  EXPECT_TRUE(text.starts_with("port 1195\nlocal 192.0.2.1\n")) << text;
  EXPECT_NE(text.find("\nserver 10.20.16.0 255.255.240.0\n"), std::string::npos) << text;
}

TEST(OpenVPNClientProfile, ExactTextAndEndpointForms) {
  const std::string ca = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";
  const std::string cert = "\n-----BEGIN CERTIFICATE-----\nCLIENT\n-----END CERTIFICATE-----\n\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----\n";
  auto profile = openVPNClientProfile("vpn.example.net:1194", ca, cert, key);
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_EQ(*profile,
            "client\n"
            "dev tun\n"
            "proto udp\n"
            "remote vpn.example.net 1194\n"
            "remote-cert-tls server\n"
            "nobind\n"
            "persist-key\n"
            "persist-tun\n"
            "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n"
            "cipher AES-256-GCM\n"
            "auth SHA256\n"
            "auth-nocache\n"
            "verb 3\n"
            "<ca>\n-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n</ca>\n"
            "<cert>\n-----BEGIN CERTIFICATE-----\nCLIENT\n-----END CERTIFICATE-----\n</cert>\n"
            "<key>\n-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----\n</key>\n");

  struct Case {
    std::string endpoint;
    std::string remote;  // empty: refused
  };
  const Case cases[] = {
      {"203.0.113.7:443", "remote 203.0.113.7 443\n"},
      // OpenVPN resolves a bare IPv6 literal, not one in brackets.
      {"[2001:db8::1]:1194", "remote 2001:db8::1 1194\n"},
      {"", ""},
      {"vpn.example.net", ""},
      {":1194", ""},
      {"vpn.example.net:", ""},
      {"[2001:db8::1]", ""},
      {"[]:1194", ""},
      {"2001:db8::1:1194", ""},
      {"vpn example.net:1194", ""},
      {"vpn.example.net:1194\nup /bin/sh", ""},
  };
  for (const auto& c : cases) {
    auto p = openVPNClientProfile(c.endpoint, ca, cert, key);
    if (c.remote.empty()) {
      EXPECT_EQ(codeOf(p), "VPN_SERVER_ENDPOINT_REQUIRED") << c.endpoint;
    } else {
      ASSERT_TRUE(p) << c.endpoint;
      EXPECT_NE(p->find("\nproto udp\n" + c.remote + "remote-cert-tls server\n"), std::string::npos)
          << *p;
    }
  }
}

}  // namespace
}  // namespace velmor::vpn
