#include "internal/awggatewayweb/initialize.hpp"
#include "internal/base/openssl_owned.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "internal/awggatewayweb/auth.hpp"
#include "internal/base/fs.hpp"
#include "internal/base/text.hpp"

namespace velmor::awggatewayweb {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using base::Owned;


Clock::time_point utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return Clock::from_time_t(timegm(&tm));
}

Owned<X509, X509_free> parseCertificate(const std::string& pem) {
  Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Owned<X509, X509_free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Owned<EVP_PKEY, EVP_PKEY_free> parseKey(const std::string& pem) {
  Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Owned<EVP_PKEY, EVP_PKEY_free>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Clock::time_point timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return Clock::from_time_t(timegm(&tm));
}

std::string nameText(const X509_NAME* name) {
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The subject alternative names as "DNS:name" and "IP:<hex bytes>".
std::vector<std::string> altNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
    std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                      static_cast<std::size_t>(ASN1_STRING_length(value)));
    out.push_back(type == GEN_DNS ? "DNS:" + bytes : type == GEN_IPADD ? "IP:" + base::hexEncode(bytes) : "?");
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(CertificateHosts, SplitTrimAndClassify) {
  using E = HostEntry;
  struct Case {
    const char* hosts;
    std::vector<HostEntry> entries;
  };
  const Case cases[] = {
      {"localhost,127.0.0.1", {{E::Dns, "localhost"}, {E::Ip, "127.0.0.1"}}},
      {" router , 192.168.1.1,, \t::1 ,", {{E::Dns, "router"}, {E::Ip, "192.168.1.1"}, {E::Ip, "::1"}}},
      {"", {}},
      {" , ,", {}},
      {"b.example,a.example,10.0.0.1,fe80::1", {{E::Dns, "b.example"}, {E::Dns, "a.example"}, {E::Ip, "10.0.0.1"},
                                                {E::Ip, "fe80::1"}}},
      // Not an address by the strict rules, so a name.
      {"192.168.001.1", {{E::Dns, "192.168.001.1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(certificateHosts(c.hosts), c.entries) << c.hosts;
}

TEST(SelfSignedCertificate, FieldsKeyAndNames) {
  const auto now = utc(2026, 3, 1, 10, 15, 30);
  auto files = selfSignedCertificate(" router , 192.168.1.1,, ::1 ", now);
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_TRUE(files->certificate.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(files->certificate.find("-----BEGIN", 1), std::string::npos);
  EXPECT_TRUE(files->key.starts_with("-----BEGIN PRIVATE KEY-----\n"));  // PKCS #8

  auto cert = parseCertificate(files->certificate);
  auto key = parseKey(files->key);
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(nameText(X509_get_subject_name(cert.get())), "CN=Velmor AWG Gateway");
  EXPECT_EQ(nameText(X509_get_issuer_name(cert.get())), "CN=Velmor AWG Gateway");
  EXPECT_TRUE(timeOf(X509_get0_notBefore(cert.get())) == utc(2026, 3, 1, 9, 15, 30));
  EXPECT_TRUE(timeOf(X509_get0_notAfter(cert.get())) == utc(2029, 3, 1, 10, 15, 30));

  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  int ku = X509_get_ext_by_NID(cert.get(), NID_key_usage, -1);
  ASSERT_GE(ku, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), ku)), 1);
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_EQ(altNames(cert.get()),
            (std::vector<std::string>{"DNS:router", "IP:c0a80101", "IP:00000000000000000000000000000001"}));

  // The key is P-256, belongs to the certificate and signed it.
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  char group[64] = {};
  size_t groupLength = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, &groupLength), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

  // A fresh random serial of at most 128 bits, and a fresh key, each time.
  auto again = selfSignedCertificate("localhost", now);
  ASSERT_TRUE(again);
  auto other = parseCertificate(again->certificate);
  Owned<BIGNUM, BN_free> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  EXPECT_LE(BN_num_bits(serial.get()), 128);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(cert.get()), X509_get0_serialNumber(other.get())), 0);
  EXPECT_NE(files->key, again->key);
  EXPECT_EQ(altNames(other.get()), std::vector<std::string>{"DNS:localhost"});
}

TEST(SelfSignedCertificate, ValidityFollowsTheCalendar) {
  struct Case {
    Clock::time_point now, notBefore, notAfter;
  };
  const Case cases[] = {
      // 29 February has no match three years on: it moves to 1 March.
      {utc(2024, 2, 29, 12, 0, 0), utc(2024, 2, 29, 11, 0, 0), utc(2027, 3, 1, 12, 0, 0)},
      // An hour back crosses the year; three years on lands in a leap year.
      {utc(2026, 1, 1, 0, 30, 0), utc(2025, 12, 31, 23, 30, 0), utc(2029, 1, 1, 0, 30, 0)},
      {utc(2025, 2, 28, 23, 59, 59), utc(2025, 2, 28, 22, 59, 59), utc(2028, 2, 28, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    auto files = selfSignedCertificate("", c.now);
    ASSERT_TRUE(files);
    auto cert = parseCertificate(files->certificate);
    EXPECT_TRUE(timeOf(X509_get0_notBefore(cert.get())) == c.notBefore);
    EXPECT_TRUE(timeOf(X509_get0_notAfter(cert.get())) == c.notAfter);
    // No hosts, no names.
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
  }
}

TEST(SelfSignedCertificate, RefusesAHostThatCannotBeADnsName) {
  auto files = selfSignedCertificate("localhost,caf\xC3\xA9", Clock::now());
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().text().find("caf\xC3\xA9"), std::string::npos);
}

class Initialization : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "handing the state to another user needs root";
    char tmpl[] = "/tmp/velmor-init-XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ + "/web";
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  static struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }
  std::string root_;
  std::string dir_;
};

TEST_F(Initialization, CreatesTheStateOwnedByTheWebUser) {
  auto password = Initialize(dir_, "localhost,127.0.0.1", 65534, 65533);
  ASSERT_TRUE(password) << password.error().text();
  EXPECT_EQ(*password, kInitialPassword);

  struct stat st = statOf(dir_);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"credential.json", "server.crt", "server.key"}));
  for (const auto& name : names) {
    st = statOf(dir_ + "/" + name);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(st.st_uid, 65534u) << name;
    EXPECT_EQ(st.st_gid, 65533u) << name;
  }

  Credential credential;
  ASSERT_TRUE(base::json::decode(*base::readFile(dir_ + "/credential.json"), credential));
  EXPECT_EQ(credential.epoch, 1u);
  EXPECT_TRUE(credential.mustChange);
  EXPECT_TRUE(credential.verify(kInitialPassword));
  auto cert = parseCertificate(*base::readFile(dir_ + "/server.crt"));
  auto key = parseKey(*base::readFile(dir_ + "/server.key"));
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(altNames(cert.get()), (std::vector<std::string>{"DNS:localhost", "IP:7f000001"}));
  // Valid now, for about three years.
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(cert.get())), -1);
  EXPECT_GT(timeOf(X509_get0_notAfter(cert.get())), Clock::now() + std::chrono::hours(24 * 365 * 3 - 48));
}

TEST_F(Initialization, RefusesPrivilegedOrUnsetIdentities) {
  const long long ids[][2] = {{-1, -1}, {0, 100}, {100, 0}, {65534, -1}, {4294967295LL, 100}, {4294967296LL, 100},
                              {100, 4294967296LL}};
  for (const auto& id : ids) {
    auto refused = Initialize(dir_, "localhost", id[0], id[1]);
    ASSERT_FALSE(refused) << id[0] << ":" << id[1];
    EXPECT_EQ(refused.error().text(), "initialization requires root and unprivileged identity");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_)));
  }

  // Not root: the same refusal, before anything is looked at.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    auto r = Initialize(dir_, "localhost", 65534, 65534);
    ::_exit(!r && r.error().text() == "initialization requires root and unprivileged identity" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_)));
}

TEST_F(Initialization, NeverTouchesAnExistingPath) {
  struct Case {
    const char* what;
    void (*make)(const std::string& path, const std::string& root);
  };
  const Case cases[] = {
      {"empty directory", [](const std::string& p, const std::string&) { fs::create_directory(p); }},
      {"regular file", [](const std::string& p, const std::string&) { std::ofstream(p) << "keep"; }},
      {"dangling link", [](const std::string& p, const std::string& r) { fs::create_symlink(r + "/nowhere", p); }},
      {"link to a directory", [](const std::string& p, const std::string& r) {
         fs::create_directory(r + "/elsewhere");
         fs::create_symlink(r + "/elsewhere", p);
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    fs::create_directory(root_);
    c.make(dir_, root_);
    struct stat before = statOf(dir_);
    auto refused = Initialize(dir_, "localhost", 65534, 65534);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().text(), "state directory already exists") << c.what;
    struct stat after = statOf(dir_);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
    EXPECT_EQ(after.st_uid, 0u) << c.what;
    if (S_ISDIR(after.st_mode)) {
      EXPECT_TRUE(fs::is_empty(dir_)) << c.what;
    }
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(*base::readFile(dir_), "keep") << c.what;
    }
    if (S_ISLNK(after.st_mode)) {
      EXPECT_FALSE(fs::exists(root_ + "/nowhere")) << c.what;
    }
  }
  EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
}

TEST_F(Initialization, RemovesTheDirectoryAfterALaterFailure) {
  // The certificate fails after the directory and the credential exist.
  auto failed = Initialize(dir_, "localhost,caf\xC3\xA9", 65534, 65534);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("caf\xC3\xA9"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_)));

  // Without the parent the directory cannot be made; nothing appears.
  auto orphan = Initialize(root_ + "/missing/web", "localhost", 65534, 65534);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text(), "mkdir " + root_ + "/missing/web: No such file or directory");
  EXPECT_FALSE(fs::exists(root_ + "/missing"));
}

}  // namespace
}  // namespace velmor::awggatewayweb
