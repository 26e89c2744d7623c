#include "internal/base/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace velmor::base {

Status notifyServiceManager(std::string_view socketName, std::string_view state) {
  if (socketName.empty()) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if ((socketName[0] != '/' && socketName[0] != '@') || socketName.size() >= sizeof(address.sun_path)) {
    return fail("notify socket: unusable name");
  }
  std::memcpy(address.sun_path, socketName.data(), socketName.size());
  // An abstract address starts with a NUL byte and is as long as its name.
  if (socketName[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size() +
                                             (socketName[0] == '@' ? 0 : 1));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::fromErrno("socket", errno));
  ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                          length);
  int err = errno;
  ::close(fd);
  if (sent < 0) return fail(Error::fromErrno("notify " + std::string(socketName), err));
  return {};
}

}  // namespace velmor::base
