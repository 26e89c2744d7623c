#include "internal/vpn/state_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fs.hpp"
#include "internal/base/text.hpp"

namespace velmor::vpn {

using base::Error;
using base::fail;

bool validName(std::string_view raw) {
  std::string_view name = base::trimSpace(raw);
  if (name.empty() || name.size() > 15) return false;
  // Both pass the character rule but can never name a network interface,
  // and "<dir>/...conf" is not a file a tunnel could own.
  if (name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool validNewName(std::string_view raw) {
  std::string_view name = base::trimSpace(raw);
  return validName(name) && name.front() != '-';
}

namespace {

using base::FileKind;
using base::TrustRule;

constexpr TrustRule kPrivateDir{.kind = FileKind::Directory, .exactBits = 0700,
                                .refusal = "VPN_STATE_UNTRUSTED"};
constexpr TrustRule kProviderDir{.kind = FileKind::Directory, .forbiddenBits = 0022,
                                 .refusal = "VPN_PROVIDER_DIR_UNTRUSTED"};
// Provider files may be world-readable (they are the tools' own files), but
// nobody else may have written them.
constexpr TrustRule kConfigFile{.kind = FileKind::Regular, .forbiddenBits = 0022, .links = 1,
                                .maxSize = kMaxConfigFile, .refusal = "UNTRUSTED_VPN_CONFIG"};

}  // namespace

base::Status ensurePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::fromErrno("mkdir", path, errno));
  }
  return base::checkPath(path, kPrivateDir);
}

base::Status ensureProviderDir(const std::string& path) { return base::checkPath(path, kProviderDir); }

base::Result<std::string> trustedConfig(const std::string& path) {
  base::FileStamp ignored;
  return trustedConfig(path, ignored);
}

base::Result<std::string> trustedConfig(const std::string& path, base::FileStamp& stamp) {
  VELMOR_ASSIGN_OR_RETURN(base::UniqueFd fd, base::openFile(path, O_RDONLY | O_NOFOLLOW));
  // Stamped before the read: a writer in place meanwhile moves the time.
  VELMOR_TRY(base::checkOpenFile(fd.get(), kConfigFile, &stamp));
  // The size was checked above, but the file may grow while it is read.
  auto data = base::readAtMost(fd.get(), kMaxConfigFile, path);
  if (!data) return fail(std::string(kConfigFile.refusal));
  return data;
}

bool configUnchanged(const std::string& path, const base::FileStamp& stamp) {
  return base::unchangedFile(path, kConfigFile, stamp);
}

}  // namespace velmor::vpn
