#include "internal/statefile/statefile.hpp"

#include "internal/base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <openssl/rand.h>

#include <fmt/format.h>

namespace velmor::statefile {
namespace {

using base::Error;
using base::fail;
using base::Result;

Result<std::string> randomDigits() {
  std::uint64_t n = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) {
    return fail("random source failed");
  }
  return fmt::format("{}", n);
}

// Creates the temporary file exclusively, retrying on a name collision.
Result<std::pair<int, std::string>> createTemp(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    VELMOR_ASSIGN_OR_RETURN(std::string digits, randomDigits());
    std::string name = fmt::format("{}/{}{}", dir, kTempPrefix, digits);
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{fd, name};
    if (errno != EEXIST) return fail(Error::fromErrno("open", name, errno));
  }
  return fail(Error::fromErrno("open", dir + "/" + std::string(kTempPrefix) + "*", EEXIST));
}

Status checkDirectory(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return fail(Error::fromErrno("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0) {
    return fail("untrusted state directory");
  }
  return {};
}

Status checkTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return fail("untrusted target");
  }
  return {};
}

Status syncDirectory(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::fromErrno("open", dir, errno));
  if (::fsync(fd.get()) != 0) return fail(Error::fromErrno("sync", dir, errno));
  if (fd.close() != 0) return fail(Error::fromErrno("close", dir, errno));
  return {};
}

// Fills the temporary file and moves it onto `path`.
Status replaceWith(base::UniqueFd& fd, const std::string& temp, const std::string& path,
                   std::string_view data, unsigned mode) {
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::fromErrno("chmod", temp, errno));
  VELMOR_TRY(base::writeAll(fd.get(), data, temp));
  if (::fsync(fd.get()) != 0) return fail(Error::fromErrno("sync", temp, errno));
  if (fd.close() != 0) return fail(Error::fromErrno("close", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail(Error::fromErrno("rename", temp + " " + path, errno));
  }
  return {};
}

}  // namespace

Result<std::string> ReadBytes(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::fromErrno("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 ||
      st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return fail("untrusted state file");
  }
  std::string data;
  char buf[65536];
  while (data.size() <= kMaxFileSize) {
    size_t want = std::min(sizeof buf, kMaxFileSize + 1 - data.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("state read failed");
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.size() > kMaxFileSize) return fail("state read failed");
  return data;
}

Status Bytes(const std::string& path, std::string_view data, unsigned mode) {
  const std::string dir = base::dirName(path);
  VELMOR_TRY(checkDirectory(dir));
  VELMOR_TRY(checkTarget(path));
  VELMOR_ASSIGN_OR_RETURN(auto temp, createTemp(dir));
  base::UniqueFd fd(temp.first);
  const std::string& tempName = temp.second;
  if (Status replaced = replaceWith(fd, tempName, path, data, mode); !replaced) {
    fd.close();
    ::unlink(tempName.c_str());
    return replaced;
  }
  return syncDirectory(dir);
}

}  // namespace velmor::statefile
