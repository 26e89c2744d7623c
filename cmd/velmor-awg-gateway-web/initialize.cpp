/*
 * Builds the web console's state directory from nothing: a credential made from the initial
 * password, a self-signed TLS certificate and its private key. Initialize checks the caller and
 * the path, makes the directory and hands over to fill, which writes the files as root and then
 * gives them to the service's uid and gid, the directory last. When fill fails, Initialize removes
 * the directory again, because a leftover one would make the next attempt refuse to start.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "cmd/velmor-awg-gateway-web/web_main.hpp"
#include "internal/awggatewayweb/auth.hpp"
#include "internal/base/fs.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/base/text.hpp"

namespace velmor::gatewayweb {

using base::Error;
using base::fail;
using base::Result;
using base::Status;

namespace {

// Ties an OpenSSL free function to unique_ptr through a captureless deleter, so that the early
// returns below release what they hold.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

Error sslError(std::string_view what) { return Error(std::string("tls: ") + std::string(what) + " failed"); }

// Runs a PEM writer against an in-memory BIO and returns the text; `write` follows OpenSSL's
// convention that 1 means success.
Result<std::string> pem(const std::function<int(BIO*)>& write) {
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return fail(sslError("PEM encoding"));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // BIO_get_mem_data only lends a pointer into the BIO's own buffer, so the bytes are copied
  // before `bio` is freed on return.
  return std::string(data, static_cast<std::size_t>(n));
}

// Subject alternative names from "router, 192.168.1.1,,::1": addresses as
// IP entries, anything else as DNS names, empty pieces skipped.
std::string altNames(const std::string& hosts) {
  std::vector<std::string> names;
  for (const auto& piece : base::split(hosts, ',')) {
    std::string name(base::trimSpace(piece));
    if (name.empty()) continue;
    names.push_back((base::IPAddr::parse(name) ? "IP:" : "DNS:") + name);
  }
  return base::join(names, ",");
}

Status addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are the same certificate, since it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so `ext` stays ours to free; -1 appends it after the extensions
  // already there.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return fail(sslError("certificate extension"));
  return {};
}

// Three calendar years on, as the calendar counts them (29 February moves
// to 1 March).
std::time_t threeYearsFrom(std::time_t now) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  // Only the year changes: 29 February 2028 becomes 29 February 2031, a day that does not exist,
  // and timegm carries it over to 1 March 2031.
  tm.tm_year += 3;
  return timegm(&tm);
}

struct TlsFiles {
  std::string certificate;
  std::string key;
};

// Makes a fresh P-256 key and a certificate for it. The signature covers the names, dates, key and
// extensions, so all of them must be set before X509_sign.
Result<TlsFiles> selfSigned(const std::string& hosts) {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  if (!key) return fail(sslError("key generation"));
  Owned<X509, X509_free> cert(X509_new());
  Owned<BIGNUM, BN_free> serial(BN_new());
  // X.509 counts versions from zero: 2 means version 3, the one that allows extensions. The serial
  // is drawn at random so that certificates made later under the same name do not repeat it.
  if (!cert || !serial || X509_set_version(cert.get(), 2) != 1 ||
      BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return fail(sslError("certificate serial"));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Velmor AWG Gateway"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::time_t now = std::time(nullptr);
  // Validity starts an hour in the past, so a client whose clock runs up to an hour behind still
  // accepts a new certificate.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), threeYearsFrom(now)) ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return fail(sslError("certificate validity"));
  }
  VELMOR_TRY(addExtension(cert.get(), NID_key_usage, "critical,digitalSignature"));
  VELMOR_TRY(addExtension(cert.get(), NID_ext_key_usage, "serverAuth"));
  // A host list with nothing but commas and blanks leaves no names, and the extension is then left
  // out altogether.
  if (std::string san = altNames(hosts); !san.empty()) {
    VELMOR_TRY(addExtension(cert.get(), NID_subject_alt_name, san));
  }
  // X509_sign returns the length of the signature, so success is any positive value, not just 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail(sslError("certificate signature"));
  TlsFiles files;
  VELMOR_ASSIGN_OR_RETURN(files.certificate, pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }));
  // No cipher and no passphrase: the service must load the key unattended, so only the owner and
  // mode of its file limit who can read it.
  VELMOR_ASSIGN_OR_RETURN(files.key, pem([&](BIO* b) {
                            return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
                          }));
  return files;
}

// O_EXCL makes an existing file or symlink an error instead of overwriting it. The file has mode
// 0600 from the moment it exists and changes owner only once its data is synced and closed.
Status writeOwned(const std::string& path, const std::string& data, uid_t uid, gid_t gid) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  if (auto st = base::writeAll(fd, data, path); !st) {
    ::close(fd);
    return st;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(Error::fromErrno("close", path, errno));
  if (::chown(path.c_str(), uid, gid) != 0) return fail(Error::fromErrno("chown", path, errno));
  return {};
}

Result<std::string> fill(const std::string& dir, const std::string& hosts, uid_t uid, gid_t gid) {
  VELMOR_ASSIGN_OR_RETURN(auto credential, awggatewayweb::makeCredential(awggatewayweb::kInitialPassword, 1, true));
  VELMOR_TRY(awggatewayweb::writeCredential(dir + "/credential.json", credential));
  VELMOR_ASSIGN_OR_RETURN(TlsFiles tls, selfSigned(hosts));
  VELMOR_TRY(writeOwned(dir + "/server.crt", tls.certificate, uid, gid));
  VELMOR_TRY(writeOwned(dir + "/server.key", tls.key, uid, gid));
  // writeCredential is given no owner, so its file is handed over here. The directory comes last:
  // until then it belongs to root with mode 0700, and the service's user cannot enter a
  // half-filled one.
  for (const std::string& path : {dir + "/credential.json", dir}) {
    if (::chown(path.c_str(), uid, gid) != 0) return fail(Error::fromErrno("chown", path, errno));
  }
  return std::string(awggatewayweb::kInitialPassword);
}

}  // namespace

Result<std::string> Initialize(const std::string& stateDir, const std::string& hosts, long long uid,
                               long long gid) {
  // Ids below 1 are refused, which covers root's 0 as well as the -1 that stands for a flag not
  // given.
  if (::geteuid() != 0 || uid < 1 || gid < 1) {
    return fail("initialization requires root and unprivileged identity");
  }
  struct stat st;
  // lstat does not follow links, so even a dangling symlink counts as existing. Errors other than
  // ENOENT end here too, with the same message.
  if (::lstat(stateDir.c_str(), &st) == 0 || errno != ENOENT) return fail("state directory already exists");
  // Makes the last path component only, so the parent must exist. mkdir fails on an existing path,
  // which means the removal below can only hit a directory this call created.
  if (::mkdir(stateDir.c_str(), 0700) != 0) return fail(Error::fromErrno("mkdir", stateDir, errno));
  auto password = fill(stateDir, hosts, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  if (!password) {
    // A failed removal is ignored so that the caller sees the error that stopped the
    // initialisation.
    std::error_code ignored;
    std::filesystem::remove_all(stateDir, ignored);
  }
  return password;
}

}  // namespace velmor::gatewayweb
