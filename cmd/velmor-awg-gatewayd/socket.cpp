/*
 * Opens the daemon's control socket: it creates the parent directory, clears a stale socket,
 * listens, then sets owner and mode. The chown comes before the chmod so that group access is
 * opened only once the right group is in place.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/velmor-awg-gatewayd/daemon.hpp"
#include "internal/base/fs.hpp"

namespace velmor::gatewayd {

using base::Error;
using base::fail;

namespace {

// Removes a socket left by an earlier run; refuses to touch anything else.
base::Status clearPath(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a symlink is refused as a non-socket even when it points to
  // a socket.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno("lstat", path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) return fail("refusing to replace non-socket");
  if (::unlink(path.c_str()) != 0) return fail(Error::fromErrno("remove", path, errno));
  return {};
}

}  // namespace

base::Result<std::unique_ptr<base::Listener>> openSocket(const std::string& path, long long gid) {
  if (gid < 1) return fail("web group must be unprivileged");
  VELMOR_TRY(base::mkdirAll(base::dirName(path), 0750));
  VELMOR_TRY(clearPath(path));
  VELMOR_ASSIGN_OR_RETURN(auto listener, base::Listener::unix(path));
  int rc;
  do {
    rc = ::chown(path.c_str(), 0, static_cast<gid_t>(gid));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::fromErrno("chown", path, errno));  // the listener goes too
  // On Linux, connecting needs write permission on the socket, so 0660 admits root and the group
  // and nobody else.
  if (::chmod(path.c_str(), 0660) != 0) return fail(Error::fromErrno("chmod", path, errno));
  return listener;
}

}  // namespace velmor::gatewayd
