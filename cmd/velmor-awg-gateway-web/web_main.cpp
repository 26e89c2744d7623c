#include "cmd/velmor-awg-gateway-web/web_main.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/awggatewayweb/web.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/fs.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/base/serving.hpp"
#include "internal/base/text.hpp"

namespace velmor::gatewayweb {

using base::Context;
using base::Error;
using base::fail;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::string listen = "0.0.0.0:8443";
  std::string stateDir = "/var/lib/velmor-awg-gateway-web";
  std::string settings = "/etc/velmor/awg-gateway-web.conf";
  std::string socket = "/run/velmor-awg-gateway/api.sock";
  bool init = false;
  std::string hosts = "localhost,127.0.0.1";
  long long uid = -1;
  long long gid = -1;
};

std::vector<std::string> parseOptions(Options& o, int argc, char** argv) {
  base::FlagSet flags("velmor-awg-gateway-web");
  flags.addString("listen", &o.listen, "HTTPS listener");
  flags.addString("state-dir", &o.stateDir, "Web state");
  flags.addString("settings", &o.settings, "Password recovery settings");
  flags.addString("socket", &o.socket, "Gateway daemon socket");
  flags.addBool("init", &o.init, "Initialize TLS and credential");
  flags.addString("hosts", &o.hosts, "Certificate hosts");
  flags.addInt("uid", &o.uid, "Web UID for initialization");
  flags.addInt("gid", &o.gid, "Web GID for initialization");
  return base::parseFlagsOrExit(flags, argc, argv);
}

// An IPv4 TCP listener; an IPv6 address cannot be listened on.
class Listener {
 public:
  explicit Listener(int fd) : fd_(fd) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

Result<std::unique_ptr<Listener>> listenIPv4(const std::string& address) {
  auto bad = [&](const std::string& why) { return fail("listen tcp4 " + address + ": " + why); };
  auto hp = base::splitHostPort(address);
  if (!hp) return bad(hp.error().text());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (!hp->host.empty()) {
    auto ip = base::IPAddr::parse(hp->host);
    if (!ip || !ip->unmap().is4()) return bad("no suitable address");
    const base::IPAddr v4 = ip->unmap();
    std::memcpy(&sa.sin_addr, v4.bytes().data(), 4);
  }
  if (!base::allDigits(hp->port) || hp->port.size() > 5 || std::stoi(hp->port) > 65535) return bad("invalid port");
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hp->port)));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::fromErrno("socket", errno));
  auto listener = std::make_unique<Listener>(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    return bad(std::strerror(errno));
  }
  return listener;
}

base::http::ServerLimits webLimits() {
  base::http::ServerLimits limits;
  limits.readHeader = 3s;
  limits.read = 45s;
  limits.write = 45s;
  limits.idle = 30s;
  limits.maxHeaderBytes = 16384;
  // One byte past the daemon's limit, so that an oversize body still
  // reaches the daemon as oversize and is refused there.
  limits.maxBody = 1048577;
  return limits;
}

Status serve(const Options& o) {
  VELMOR_ASSIGN_OR_RETURN(std::shared_ptr<awggatewayweb::Gateway> gateway,
                          awggatewayweb::Gateway::New(o.stateDir, o.settings, o.socket));
  VELMOR_ASSIGN_OR_RETURN(std::string certificate, base::readFile(o.stateDir + "/server.crt"));
  VELMOR_ASSIGN_OR_RETURN(std::string key, base::readFile(o.stateDir + "/server.key"));
  VELMOR_ASSIGN_OR_RETURN(auto tls, base::http::makeTlsContext(certificate, key));
  VELMOR_ASSIGN_OR_RETURN(std::shared_ptr<Listener> listener, listenIPv4(o.listen));
  auto server = std::make_shared<base::http::Server>(
      [gateway](const base::http::Request& req) { return gateway->ServeHTTP(req); }, webLimits());
  Context stop = Context::background().withCancel();
  return base::serveUntilStopped([server, listener, tls] { return server->ServeTLS(listener->fd(), tls); },
                                 server, stop, 10s);
}

}  // namespace

Status run(int argc, char** argv) {
  Options o;
  if (!parseOptions(o, argc, argv).empty()) return fail("unexpected arguments");
  if (o.init) {
    VELMOR_ASSIGN_OR_RETURN(std::string password, Initialize(o.stateDir, o.hosts, o.uid, o.gid));
    std::printf("%s\n", password.c_str());
    return {};
  }
  if (::geteuid() == 0) return fail("web service must not run as root");
  return serve(o);
}

}  // namespace velmor::gatewayweb
