#include "internal/base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmor::base {

std::string dirName(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  auto slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  auto last = path.find_last_not_of('/', slash);
  return last == std::string::npos ? "/" : path.substr(0, last + 1);
}

Status mkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") VELMOR_TRY(mkdirAll(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno("mkdir", path, err));
  }
  return {};
}

int UniqueFd::close() {
  int rc = fd_ >= 0 ? ::close(fd_) : 0;
  fd_ = -1;
  return rc;
}

Status replaceFile(const std::string& path, std::string_view data, unsigned mode) {
  const std::string temp = path + ".tmp";
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(Error::fromErrno("open", temp, errno));
  // A file left by an interrupted write may carry another mode, and the
  // umask may have narrowed this one.
  Status st = ::fchmod(fd.get(), mode) == 0 ? Status{} : fail(Error::fromErrno("chmod", temp, errno));
  if (st) st = writeAll(fd.get(), data, temp);
  if (st && ::fsync(fd.get()) != 0) st = fail(Error::fromErrno("sync", temp, errno));
  if (fd.close() != 0 && st) st = fail(Error::fromErrno("close", temp, errno));
  if (st && ::rename(temp.c_str(), path.c_str()) != 0) {
    st = fail(Error::fromErrno("rename", temp + " " + path, errno));
  }
  if (!st) ::unlink(temp.c_str());
  return st;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(Error::fromErrno("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace velmor::base
