#include "cmd/velmor-awg-gatewayd/daemon.hpp"

#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "internal/awggateway/api.hpp"
#include "internal/awggateway/service.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/http.hpp"
#include "internal/base/log.hpp"
#include "internal/base/notify.hpp"
#include "internal/base/serving.hpp"

namespace velmor::gatewayd {

using base::Context;
using base::fail;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::string socket = "/run/velmor-awg-gateway/api.sock";
  std::string stateDir = "/var/lib/velmor-awg-gateway";
  bool reload = false;
  std::string webGroup = "velmor-awg-web";
};

std::vector<std::string> parseOptions(Options& o, int argc, char** argv) {
  base::FlagSet flags("velmor-awg-gatewayd");
  flags.addString("socket", &o.socket, "Unix API socket");
  flags.addString("state-dir", &o.stateDir, "Persistent state");
  flags.addBool("reload", &o.reload, "Synchronously reapply gateway configuration");
  flags.addString("web-group", &o.webGroup, "Unprivileged Web group");
  return base::parseFlagsOrExit(flags, argc, argv);
}

// Unlike most calls here, getgrnam_r returns the error number itself rather than setting errno,
// and it reports an unknown group as success with `found` left null.
base::Result<long long> lookupGroup(const std::string& name) {
  group entry;
  group* found = nullptr;
  // Holds the strings and member list that `entry` points to. A group too large for it comes back
  // as ERANGE and is reported as a failed lookup.
  std::vector<char> buf(16384);
  int rc = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
  if (rc != 0) return fail(base::Error::fromErrno("group: lookup groupname " + name, rc));
  if (!found) return fail("group: unknown group " + name);
  return static_cast<long long>(found->gr_gid);
}

base::Status serve(base::StopSignals& signals, const std::shared_ptr<awggateway::Service>& service,
                   const base::Listener& listener) {
  // The API is given the service by reference, so both handlers capture the shared pointer too and
  // keep it alive as long as they exist.
  auto api = std::make_shared<awggateway::ControlApi>(*service);
  // Refusals are answered on the I/O thread; everything else waits for the
  // service mutex on a handler thread.
  auto server = std::make_shared<base::http::Server>(
      [api, service](const base::http::Request& req) { return api->refuse(req); },
      [api, service](const base::http::Request& req) { return api->ServeHTTP(req); }, awggateway::kControlLimits);
  Context stop = Context::background().withCancel();
  // The failover and access-list tasks run beside the server from the
  // moment the socket is open and end with it: a stop signal cancels
  // `stop`, which ends their waits and any pass in progress.
  std::thread failover;
  std::thread access;
  // The std::thread constructor throws when the system cannot start a thread.
  try {
    failover = std::thread([service, stop] { service->RunFailover(stop); });
    access = std::thread([service, stop] { service->RunAccessLists(stop); });
  } catch (const std::system_error& e) {
    // If the second thread fails to start, the first is already running. It has to be cancelled
    // and joined, because destroying a joinable std::thread terminates the process. If the first
    // one failed, there is nothing to join.
    stop.cancel();
    if (failover.joinable()) failover.join();
    return base::fail(std::string("cannot start a background task: ") + e.what());
  }
  auto served = base::serveUntilStopped(
      signals, [server, fd = listener.fd()] { return server->Serve(fd); }, server, stop, 10s);
  // Serving can also end without a stop signal, for instance on an error. Cancelling here as well
  // keeps the joins from waiting for tasks that were never told to end.
  stop.cancel();
  failover.join();
  access.join();
  return served;
}

}  // namespace

base::Status run(int argc, char** argv) {
  Options options;
  auto positional = parseOptions(options, argc, argv);
  if (!positional.empty() || ::geteuid() != 0) {
    return fail("gateway daemon requires root and no positional arguments");
  }
  if (options.reload) return requestReload(options.socket);

  awggateway::ServiceOptions production = awggateway::productionOptions(options.stateDir);
  // Under systemd (Type=notify) the manager waits for word that the socket
  // accepts before it starts the web console.
  const std::string notifySocket = production.env("NOTIFY_SOCKET");
  std::shared_ptr<awggateway::Service> service = awggateway::Service::New(std::move(production));
  {
    Context init = Context::background().withTimeout(90s);
    VELMOR_TRY(service->Init(init));
  }
  VELMOR_ASSIGN_OR_RETURN(long long gid, lookupGroup(options.webGroup));
  base::StopSignals signals;
  VELMOR_ASSIGN_OR_RETURN(auto listener, openSocket(options.socket, gid));
  // The socket queues connections from here on, before the server takes
  // its first one. A manager that missed the word stops the daemon at its
  // own time-out, which the journal then explains with this line.
  if (auto told = base::notifyServiceManager(notifySocket, "READY=1"); !told) {
    base::logLine("awg gateway readiness notification failed: " + told.error().text());
  }
  return serve(signals, service, *listener);
}

}  // namespace velmor::gatewayd
