#include "internal/awggatewayweb/initialize.hpp"
#include "internal/base/openssl_owned.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "internal/awggatewayweb/auth.hpp"
#include "internal/base/fs.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/base/random.hpp"
#include "internal/base/text.hpp"

namespace velmor::awggatewayweb {

using base::Error;
using base::fail;
using base::Owned;

namespace {


// Names only the step that failed; OpenSSL's own error queue is not included.
Error sslError(std::string_view what) { return Error(std::string("tls: ") + std::string(what) + " failed"); }

// Lends `write` an in-memory BIO and returns what it wrote. The callback must return 1 on success,
// as OpenSSL's PEM writers do.
Result<std::string> pem(const std::function<int(BIO*)>& write) {
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return fail(sslError("PEM encoding"));
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// `value` is parsed as OpenSSL configuration syntax, so pass fixed strings only. The certificate
// is given as both issuer and subject, since it signs itself. X509_add_ext stores a copy, which is
// why `ext` is still freed here.
Status addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return fail(sslError("certificate extension"));
  return {};
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) > 0x7f) return false;
  }
  return true;
}

// The names go in as ASN.1 values rather than through OpenSSL's
// configuration syntax, so that no host text is parsed as more than a name.
Result<GENERAL_NAME*> generalName(const HostEntry& host) {
  // The wrapper frees the name on each error path; release() then passes it to the caller, who
  // must free it or give it to a list.
  Owned<GENERAL_NAME, GENERAL_NAME_free> name(GENERAL_NAME_new());
  if (!name) return fail(sslError("certificate name"));
  if (host.kind == HostEntry::Ip) {
    auto ip = base::IPAddr::parse(host.value);
    ASN1_OCTET_STRING* bytes = ASN1_OCTET_STRING_new();
    // The parse result is tested first, so its bytes are read only if the address is valid.
    // Freeing a null string in the error branch is allowed.
    if (!ip || !bytes || ASN1_OCTET_STRING_set(bytes, ip->bytes().data(), static_cast<int>(ip->bytes().size())) != 1) {
      ASN1_OCTET_STRING_free(bytes);
      return fail(sslError("certificate address"));
    }
    // A set0 call takes ownership of `bytes`, so it must not be freed after this point.
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, bytes);
    return name.release();
  }
  // A DNS name is an IA5String: ASCII only.
  if (!isAscii(host.value)) return fail("certificate host " + host.value + " cannot be a DNS name");
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (!text || ASN1_STRING_set(text, host.value.data(), static_cast<int>(host.value.size())) != 1) {
    ASN1_IA5STRING_free(text);
    return fail(sslError("certificate host name"));
  }
  GENERAL_NAME_set0_value(name.get(), GEN_DNS, text);
  return name.release();
}

Status addAltNames(X509* cert, std::string_view hosts) {
  std::vector<HostEntry> entries = certificateHosts(hosts);
  // With no hosts the certificate gets no alternative names extension at all, rather than an empty
  // one.
  if (entries.empty()) return {};
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(sk_GENERAL_NAME_new_null());
  if (!names) return fail(sslError("certificate names"));
  for (const auto& entry : entries) {
    VELMOR_ASSIGN_OR_RETURN(GENERAL_NAME * name, generalName(entry));
    // A successful push makes the list the owner. After a failed one the name still belongs to
    // this function and has to be freed here.
    if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
      GENERAL_NAME_free(name);
      return fail(sslError("certificate names"));
    }
  }
  // The list is encoded into the certificate, not kept by it, so `names` stays owned here.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return fail(sslError("certificate extension"));
  }
  return {};
}

// Three calendar years on, as the calendar counts them (29 February moves
// to 1 March).
std::time_t threeYearsFrom(std::time_t now) {
  // Both conversions use UTC, so the server's time zone and summer time cannot shift the result.
  // From 29 February 2024 the year becomes 2027, which has no such day, and timegm normalises it
  // to 1 March.
  std::tm tm{};
  gmtime_r(&now, &tm);
  tm.tm_year += 3;
  return timegm(&tm);
}

// A uniformly random serial in [0, 2^128).
Status setSerial(X509* cert) {
  VELMOR_ASSIGN_OR_RETURN(std::string bytes, base::randomBytes(16));
  Owned<BIGNUM, BN_free> serial(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
  // Writes into the certificate's own serial field, so the returned pointer needs no freeing.
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert))) {
    return fail(sslError("certificate serial"));
  }
  return {};
}

Status setNameAndValidity(X509* cert, std::time_t now) {
  // This is the certificate's own subject, edited in place. It must be filled before it is copied
  // to the issuer, as a self-signed certificate needs both to match. Validity starts 3600 seconds
  // early, so a client whose clock is up to an hour behind still accepts it.
  X509_NAME* name = X509_get_subject_name(cert);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kCertificateName),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert, name) != 1 || !ASN1_TIME_set(X509_getm_notBefore(cert), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert), threeYearsFrom(now))) {
    return fail(sslError("certificate validity"));
  }
  return {};
}

Result<TlsFiles> encode(X509* cert, EVP_PKEY* key) {
  TlsFiles files;
  VELMOR_ASSIGN_OR_RETURN(files.certificate, pem([&](BIO* b) { return PEM_write_bio_X509(b, cert); }));
  // PEM_write_bio_PrivateKey writes PKCS #8 ("PRIVATE KEY").
  VELMOR_ASSIGN_OR_RETURN(files.key, pem([&](BIO* b) {
                            // No cipher and no passphrase: the key is stored unencrypted, and the
                            // file's mode and owner are what restrict access to it.
                            return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                          }));
  return files;
}

Status writeOwned(const std::string& path, std::string_view data, uid_t uid, gid_t gid) {
  // The file is in place with mode 0600 before its owner changes, so no other user can read it in
  // between.
  VELMOR_TRY(base::replaceFile(path, data, 0600));
  if (::chown(path.c_str(), uid, gid) != 0) return fail(Error::fromErrno("chown", path, errno));
  return {};
}

Result<std::string> populate(const std::string& dir, const std::string& hosts, uid_t uid, gid_t gid) {
  VELMOR_ASSIGN_OR_RETURN(Credential credential, makeCredential(kInitialPassword, 1, true));
  VELMOR_TRY(writeCredential(dir + "/credential.json", credential));
  VELMOR_ASSIGN_OR_RETURN(TlsFiles tls, selfSignedCertificate(hosts, std::chrono::system_clock::now()));
  VELMOR_TRY(writeOwned(dir + "/server.crt", tls.certificate, uid, gid));
  VELMOR_TRY(writeOwned(dir + "/server.key", tls.key, uid, gid));
  // writeCredential sets no owner, so the credential is handed over here. The directory comes
  // last: until then it is root's with mode 0700, and the new owner cannot reach the files while
  // they are being written.
  for (const std::string& path : {dir + "/credential.json", dir}) {
    if (::chown(path.c_str(), uid, gid) != 0) return fail(Error::fromErrno("chown", path, errno));
  }
  return std::string(kInitialPassword);
}

// 1 or more, and a value chown takes as an owner: (uid_t)-1 means "leave
// as is" to it, and larger numbers would wrap round, to root among others.
bool unprivilegedId(long long id) {
  // With a 32-bit uid_t the largest id accepted is 4294967294, while 4294967296 would convert to
  // 0. The comparison is made in long long, before anything is narrowed.
  return id >= 1 && id < static_cast<long long>(std::numeric_limits<uid_t>::max());
}

}  // namespace

// Blank pieces are dropped and duplicates kept, so "box, ,box," gives two Dns entries. Whatever
// does not parse as an address counts as a DNS name; whether it can be one is checked later, in
// generalName.
std::vector<HostEntry> certificateHosts(std::string_view hosts) {
  std::vector<HostEntry> entries;
  for (const auto& piece : base::split(hosts, ',')) {
    std::string name(base::trimSpace(piece));
    if (name.empty()) continue;
    entries.push_back({base::IPAddr::parse(name) ? HostEntry::Ip : HostEntry::Dns, name});
  }
  return entries;
}

Result<TlsFiles> selfSignedCertificate(std::string_view hosts, std::chrono::system_clock::time_point now) {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  if (!key) return fail(sslError("key generation"));
  Owned<X509, X509_free> cert(X509_new());
  // Extensions exist only in version 3 certificates, so the version is needed for those added
  // below.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail(sslError("certificate"));
  VELMOR_TRY(setSerial(cert.get()));
  VELMOR_TRY(setNameAndValidity(cert.get(), std::chrono::system_clock::to_time_t(now)));
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail(sslError("certificate key"));
  VELMOR_TRY(addExtension(cert.get(), NID_key_usage, "critical,digitalSignature"));
  VELMOR_TRY(addExtension(cert.get(), NID_ext_key_usage, "serverAuth"));
  VELMOR_TRY(addAltNames(cert.get(), hosts));
  // The signature covers everything set above, so any later change to the certificate would
  // invalidate it. X509_sign returns the signature's size, hence the test for a positive value
  // rather than for 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail(sslError("certificate signature"));
  return encode(cert.get(), key.get());
}

Result<std::string> Initialize(const std::string& stateDir, const std::string& hosts, long long uid,
                               long long gid) {
  if (::geteuid() != 0 || !unprivilegedId(uid) || !unprivilegedId(gid)) {
    return fail("initialization requires root and unprivileged identity");
  }
  struct stat st;
  // lstat does not follow links, so even a dangling symbolic link counts as existing. Any failure
  // other than ENOENT is refused with the same message.
  if (::lstat(stateDir.c_str(), &st) == 0 || errno != ENOENT) return fail("state directory already exists");
  // mkdir fails if the path has appeared since the check, so from here on the directory is known
  // to be this call's own. Missing parent directories are not created.
  if (::mkdir(stateDir.c_str(), 0700) != 0) return fail(Error::fromErrno("mkdir", stateDir, errno));
  auto password = populate(stateDir, hosts, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  if (!password) {
    std::error_code ignored;
    // Removes only what this call created. Without it a retry would be refused because the
    // directory exists. An error of the removal is dropped so that the caller gets the original
    // one.
    std::filesystem::remove_all(stateDir, ignored);
  }
  return password;
}

}  // namespace velmor::awggatewayweb
