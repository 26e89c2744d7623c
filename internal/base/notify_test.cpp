/*
 * Exercises notifyServiceManager over real Unix datagram sockets: a listener bound by the test
 * plays the service manager and must receive exactly the state text sent. It is bound before each
 * send, because a datagram to an unbound name fails. Names without a listener are checked by
 * return value alone.
 */
#include "internal/base/notify.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace velmor::base {
namespace {

// A datagram socket bound at `name` (a path, or "@" and an abstract name).
struct Listener {
  int fd = -1;
  explicit Listener(const std::string& name) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      a.sun_path[0] = '\0';
    } else {
      // A path's length includes its terminating NUL, already zero in `a`; in an abstract name
      // that extra byte would count as part of the name.
      len += 1;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
  }
  ~Listener() { ::close(fd); }
  std::string receive() {
    char buf[256];
    // A successful local send has already queued its datagram, so not waiting loses nothing, and a
    // missing message fails the comparison instead of hanging the test.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? std::string("(nothing)") : std::string(buf, static_cast<std::size_t>(n));
  }
};

TEST(NotifyServiceManager, SendsTheStateToAPathOrAnAbstractSocket) {
  char tmpl[] = "/tmp/velmor-notify-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/notify";
  {
    Listener manager(path);
    ASSERT_TRUE(notifyServiceManager(path, "READY=1"));
    EXPECT_EQ(manager.receive(), "READY=1");
  }
  const std::string abstract = "@velmor-notify-test-" + std::to_string(::getpid());
  Listener manager(abstract);
  ASSERT_TRUE(notifyServiceManager(abstract, "STOPPING=1"));
  EXPECT_EQ(manager.receive(), "STOPPING=1");
  std::filesystem::remove_all(dir);
}

TEST(NotifyServiceManager, NoManagerIsNoErrorAndAnUnusableNameIsRefused) {
  EXPECT_TRUE(notifyServiceManager("", "READY=1")) << "started without a manager that asked";
  EXPECT_FALSE(notifyServiceManager("relative/socket", "READY=1"));
  // 201 bytes with the slash, while sun_path holds 108 on Linux.
  EXPECT_FALSE(notifyServiceManager("/" + std::string(200, 'x'), "READY=1")) << "longer than a socket address";
  EXPECT_FALSE(notifyServiceManager("/nonexistent-velmor-dir/notify", "READY=1")) << "nobody listens there";
}

}  // namespace
}  // namespace velmor::base
