#include "internal/vpn/state_tree.hpp"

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
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Status ensurePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::fromErrno("mkdir", path, errno));
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno("lstat", path, errno));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != ::geteuid()) {
    return fail("VPN_STATE_UNTRUSTED");
  }
  return {};
}

base::Status ensureProviderDir(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno("lstat", path, errno));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0022) != 0 || st.st_uid != ::geteuid()) {
    return fail("VPN_PROVIDER_DIR_UNTRUSTED");
  }
  return {};
}

base::Result<std::string> trustedConfig(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  std::string data;
  struct stat st;
  bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0022) == 0 &&
                 st.st_nlink == 1 && st.st_uid == ::geteuid() &&
                 static_cast<std::size_t>(st.st_size) <= kMaxConfigFile;
  char buf[65536];
  while (trusted && data.size() <= kMaxConfigFile) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxConfigFile + 1 - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) trusted = false;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!trusted || data.size() > kMaxConfigFile) return fail("UNTRUSTED_VPN_CONFIG");
  return data;
}

base::Status removeFileAndSync(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(Error::fromErrno("remove", path, errno));
  std::string dir = base::dirName(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(Error::fromErrno("sync", dir, err));
  return {};
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace velmor::vpn
