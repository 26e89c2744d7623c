/*
 * Opens listening stream sockets, Unix or IPv4 TCP, and hands each back as an owning object whose
 * destruction releases it. Both factories check the address before creating a socket, then bind
 * and listen. They differ in when ownership begins, because destroying a Unix listener also
 * deletes its path.
 */
#include "internal/base/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/netaddr.hpp"
#include "internal/base/text.hpp"

namespace velmor::base {

Listener::~Listener() {
  ::close(fd_);
  if (!unlinkPath_.empty()) ::unlink(unlinkPath_.c_str());
}

Result<std::unique_ptr<Listener>> Listener::unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, since the copy below includes the terminating NUL.
  if (path.size() >= sizeof addr.sun_path) return fail(Error::fromErrno("listen unix", path, ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::fromErrno("socket", errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno. No Listener exists yet, so a failed bind
    // leaves alone a path that someone else may own.
    int err = errno;
    ::close(fd);
    return fail(Error::fromErrno("listen unix", path, err));
  }
  // From here on the path is ours, and goes with the listener.
  std::unique_ptr<Listener> listener(new Listener(fd, path));
  // The error is built before the local listener is destroyed, so errno is read ahead of its close
  // and unlink.
  if (::listen(fd, SOMAXCONN) != 0) return fail(Error::fromErrno("listen unix", path, errno));
  return listener;
}

Result<std::unique_ptr<Listener>> Listener::tcp4(const std::string& address) {
  auto bad = [&](const std::string& why) { return fail("listen tcp4 " + address + ": " + why); };
  auto hp = splitHostPort(address);
  if (!hp) return bad(hp.error().text());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // With an empty host sin_addr stays zero, which is INADDR_ANY.
  if (!hp->host.empty()) {
    auto ip = IPAddr::parse(hp->host);
    if (!ip || !ip->unmap().is4()) return bad("no suitable address");
    const IPAddr v4 = ip->unmap();
    // Both sides are in network order, so the address needs no swap, unlike the port.
    std::memcpy(&sa.sin_addr, v4.bytes().data(), 4);
  }
  auto port = parseUint16(hp->port);
  if (!port) return bad("invalid port");
  sa.sin_port = htons(*port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::fromErrno("socket", errno));
  // Owned before bind, so every later return closes the descriptor; the empty path means nothing
  // is unlinked.
  std::unique_ptr<Listener> listener(new Listener(fd, ""));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    return bad(std::strerror(errno));
  }
  return listener;
}

}  // namespace velmor::base
