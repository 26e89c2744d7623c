#include "internal/awggateway/password_recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "internal/base/fs.hpp"

namespace velmor::awggateway {

using base::Error;
using base::fail;

namespace {

constexpr std::string_view kCleared = "reset_password = false\n";

base::Status writeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  if (auto st = base::writeAll(fd, kCleared, path); !st) {
    ::close(fd);
    return st;
  }
  // The rename below must never leave an empty settings file after a crash.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::fromErrno("sync", path, err));
  }
  if (::close(fd) != 0) return fail(Error::fromErrno("close", path, errno));
  return {};
}

}  // namespace

base::Status consumePasswordRecovery(const std::string& path) {
  VELMOR_TRY(base::mkdirAll(base::dirName(path), 0755));
  const std::string temp = path + ".tmp";
  base::Status st = writeFile(temp);
  if (st && ::chmod(temp.c_str(), 0644) != 0) st = fail(Error::fromErrno("chmod", temp, errno));
  if (st && ::rename(temp.c_str(), path.c_str()) != 0) {
    st = fail(Error::fromErrno("rename", temp + " " + path, errno));
  }
  if (!st) ::unlink(temp.c_str());
  return st;
}

}  // namespace velmor::awggateway
