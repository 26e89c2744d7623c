/*
 * Turns the command line into one of two modes. With -init it creates the state directory, which
 * needs root, and prints the initial password; without it, it serves HTTPS from that directory and
 * refuses to run as root. The gateway, certificate and key are loaded before the listener is
 * opened, so a missing or bad file ends the start before the port is taken.
 */
#include "cmd/velmor-awg-gateway-web/web_main.hpp"

#include <unistd.h>

#include <cstdio>

#include "internal/awggatewayweb/initialize.hpp"
#include "internal/awggatewayweb/web.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/fs.hpp"
#include "internal/base/listener.hpp"
#include "internal/base/serving.hpp"

namespace velmor::gatewayweb {

using base::Context;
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
  // The -1 defaults are refused by Initialize, so -init works only when both -uid and -gid are
  // given.
  long long uid = -1;
  long long gid = -1;
};

// Fills `o` in place, leaving the defaults where a flag is absent, and returns the positional
// arguments.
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

Status serve(const Options& o) {
  VELMOR_ASSIGN_OR_RETURN(std::shared_ptr<awggatewayweb::Gateway> gateway,
                          awggatewayweb::Gateway::New(o.stateDir, o.settings, o.socket));
  VELMOR_ASSIGN_OR_RETURN(std::string certificate, base::readFile(o.stateDir + "/server.crt"));
  VELMOR_ASSIGN_OR_RETURN(std::string key, base::readFile(o.stateDir + "/server.key"));
  VELMOR_ASSIGN_OR_RETURN(auto tls, base::http::makeTlsContext(certificate, key));
  base::StopSignals signals;
  // IPv4 only: an IPv6 address cannot be listened on.
  VELMOR_ASSIGN_OR_RETURN(std::shared_ptr<base::Listener> listener, base::Listener::tcp4(o.listen));
  // Static files are answered on the I/O thread; sign-in, the session and
  // the proxy may wait for the store's key derivation or the daemon, and run
  // on a handler thread.
  auto server = std::make_shared<base::http::Server>(
      [gateway](const base::http::Request& req) { return gateway->ServeQuick(req); },
      [gateway](const base::http::Request& req) { return gateway->ServeHTTP(req); }, awggatewayweb::kConsoleLimits);
  Context stop = Context::background().withCancel();
  // The lambda holds its own reference to the listener, so the descriptor stays open for as long
  // as ServeTLS may use it.
  return base::serveUntilStopped(signals, [server, listener, tls] { return server->ServeTLS(listener->fd(), tls); },
                                 server, stop, 10s);
}

}  // namespace

Status run(int argc, char** argv) {
  Options o;
  // Checked before either mode starts, so a mistyped command line changes nothing on disk.
  if (!parseOptions(o, argc, argv).empty()) return fail("unexpected arguments");
  if (o.init) {
    VELMOR_ASSIGN_OR_RETURN(std::string password,
                            awggatewayweb::Initialize(o.stateDir, o.hosts, o.uid, o.gid));
    // The password goes to stdout on a line of its own, while main reports errors on stderr, so a
    // calling script can capture it.
    std::printf("%s\n", password.c_str());
    return {};
  }
  // Must stay below the -init branch, which does need root. The service is meant to run as the uid
  // that initialisation gave the state files to.
  if (::geteuid() == 0) return fail("web service must not run as root");
  return serve(o);
}

}  // namespace velmor::gatewayweb
