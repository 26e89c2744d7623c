// One DNS exchange over UDP, with the TCP retry for truncated replies.
#include <arpa/inet.h>
// ldns #defines bool, true and false for C unless stdbool.h came first.
#include <stdbool.h>
// clang-format off
#include <ldns/ldns.h>
// clang-format on
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "internal/base/fs.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/base/text.hpp"
#include "internal/policyresolver/resolver.hpp"

namespace velmor::policyresolver {

namespace {

using Clock = base::Context::Clock;

// Bounds the wait for a pending connect only; sending and reading are limited by the context
// alone.
constexpr auto kConnectTimeout = std::chrono::seconds(3);
// Waits are cut into slices so that a cancelled context (which has no
// deadline to wait for) still ends them promptly.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// Storage large enough for either address family, with the length that connect needs for the one
// in use.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Takes an IP literal with a port; a host name fails in the address parse, so no lookup is needed
// to reach the server.
base::Result<Endpoint> endpointOf(const std::string& server) {
  VELMOR_ASSIGN_OR_RETURN(auto hp, base::splitHostPort(server));
  VELMOR_ASSIGN_OR_RETURN(auto ip, base::IPAddr::parse(hp.host));
  auto number = base::parseUint16(hp.port);
  if (!number) return base::fail(fmt::format("address {}: invalid port", server));
  // Network byte order: port 53 is stored as the bytes 00 35.
  auto port = htons(*number);
  Endpoint ep;
  auto bytes = ip.bytes();
  if (ip.is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ep.addr);
    sin->sin_family = AF_INET;
    sin->sin_port = port;
    std::memcpy(&sin->sin_addr, bytes.data(), 4);
    ep.len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = port;
    std::memcpy(&sin6->sin6_addr, bytes.data(), 16);
    ep.len = sizeof(sockaddr_in6);
  }
  return ep;
}

// Waits until `fd` is ready for `events`, the context ends, or `limit`
// passes. The context's end is reported as the context's error.
base::Status waitReady(const base::Context& ctx, int fd, short events,
                       std::optional<Clock::time_point> limit, std::string_view op) {
  for (;;) {
    // Checked before the limit, so when both have passed the caller sees the context's error and
    // not a timeout.
    VELMOR_TRY(ctx.check());
    auto now = Clock::now();
    if (limit && now >= *limit) return base::fail(fmt::format("{}: i/o timeout", op));
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitSlice);
    for (auto end : {ctx.deadline(), limit}) {
      if (!end) continue;
      // Rounded up because 0.4 ms left would otherwise become 0 and make the loop spin until the
      // end.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*end - now));
    }
    pollfd p{fd, events, 0};
    // An end that has already passed gives a negative wait, which poll would take as "forever"; 0
    // makes it return and the next round report the end.
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
    if (n < 0 && errno != EINTR) return base::fail(base::Error::fromErrno(op, errno));
    // Error and hang-up conditions also count as ready; the caller's next socket call brings the
    // actual error to light. A timeout or a signal starts another round.
    if (n > 0) return {};
  }
}

// A connected non-blocking socket, bound to the interface first when one is
// named: the binding must hold for the connection's very first packet.
base::Result<base::UniqueFd> dial(const base::Context& ctx, const Endpoint& ep, int type,
                                  const std::string& interfaceName, const std::string& op) {
  base::UniqueFd fd(::socket(ep.addr.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::fail(base::Error::fromErrno(op, "socket", errno));
  if (!interfaceName.empty() &&
      ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, interfaceName.data(),
                   static_cast<socklen_t>(interfaceName.size())) != 0) {
    return base::fail(base::Error::fromErrno(op, "bind to device " + interfaceName, errno));
  }
  // A UDP connect sends nothing and completes at once; it fixes the peer, so the kernel delivers
  // only datagrams from that address and port. TCP normally continues below with EINPROGRESS.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) == 0) return fd;
  if (errno != EINPROGRESS) return base::fail(base::Error::fromErrno(op, errno));
  VELMOR_TRY(waitReady(ctx, fd.get(), POLLOUT, Clock::now() + kConnectTimeout, op));
  // Writability says only that the connect has finished. SO_ERROR tells whether it succeeded.
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
  if (soError != 0) return base::fail(base::Error::fromErrno(op, soError));
  return fd;
}

// Repeats until everything is handed to the kernel, as a stream may take only part of it. On UDP
// the first successful send carries the whole query as one datagram.
base::Status sendAll(const base::Context& ctx, int fd, std::string_view data,
                     const std::string& op) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
    // end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return base::fail(base::Error::fromErrno(op, errno));
    VELMOR_TRY(waitReady(ctx, fd, POLLOUT, std::nullopt, op));
  }
  return {};
}

// One read of whatever is there (a whole datagram on UDP); 0 bytes is the
// peer's end of a stream.
base::Result<std::size_t> readSome(const base::Context& ctx, int fd, char* buf, std::size_t size,
                                   const std::string& op) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return base::fail(base::Error::fromErrno(op, errno));
    // Reading is tried first and waiting comes only when nothing is there. With no limit passed,
    // only the context ends this wait.
    VELMOR_TRY(waitReady(ctx, fd, POLLIN, std::nullopt, op));
  }
}

// For streams, where one read may return any part of the message; an end before `size` bytes is a
// failure, never a short result.
base::Status readExact(const base::Context& ctx, int fd, char* buf, std::size_t size,
                       const std::string& op) {
  std::size_t got = 0;
  while (got < size) {
    VELMOR_ASSIGN_OR_RETURN(auto n, readSome(ctx, fd, buf + got, size - got, op));
    if (n == 0) return base::fail(fmt::format("{}: unexpected end of stream", op));
    got += n;
  }
  return {};
}

base::Result<std::string> exchangeTCP(const base::Context& ctx, const Endpoint& ep,
                                      const std::string& server, const std::string& interfaceName,
                                      const std::string& query) {
  const std::string op = "tcp " + server;
  VELMOR_ASSIGN_OR_RETURN(auto fd, dial(ctx, ep, SOCK_STREAM, interfaceName, op));
  std::string framed;
  // DNS over TCP puts a two-byte length, high byte first, before each message: a 300-byte query
  // starts with 01 2C.
  framed.push_back(static_cast<char>((query.size() >> 8) & 0xff));
  framed.push_back(static_cast<char>(query.size() & 0xff));
  framed += query;
  VELMOR_TRY(sendAll(ctx, fd.get(), framed, op));
  unsigned char prefix[2];
  VELMOR_TRY(readExact(ctx, fd.get(), reinterpret_cast<char*>(prefix), sizeof prefix, op));
  // The prefix is unsigned so that bytes from 0x80 up are not sign-extended: 01 2C gives 256 + 44
  // = 300.
  std::size_t length = (static_cast<std::size_t>(prefix[0]) << 8) | prefix[1];
  // Refused before the body is read, since such a reply could not hold even the DNS header.
  if (length < LDNS_HEADER_SIZE) {
    return base::fail(
        fmt::format("POLICY_RESOLVER_RESPONSE_INVALID: {}: reply of {} bytes", op, length));
  }
  std::string reply(length, '\0');
  VELMOR_TRY(readExact(ctx, fd.get(), reply.data(), length, op));
  return reply;
}

}  // namespace

// Returns the reply in wire form. Both transports share the parsed endpoint and the context, so
// the TCP retry gets only what time the UDP attempt left.
base::Result<std::string> exchangeDNS(const base::Context& ctx, const std::string& server,
                                      const std::string& interfaceName, const std::string& query) {
  VELMOR_TRY(ctx.check());
  VELMOR_ASSIGN_OR_RETURN(auto ep, endpointOf(server));
  const std::string op = "udp " + server;
  std::string reply(kMaxUDPResponseBytes, '\0');
  {
    VELMOR_ASSIGN_OR_RETURN(auto fd, dial(ctx, ep, SOCK_DGRAM, interfaceName, op));
    VELMOR_TRY(sendAll(ctx, fd.get(), query, op));
    VELMOR_ASSIGN_OR_RETURN(auto n, readSome(ctx, fd.get(), reply.data(), reply.size(), op));
    // Cuts the buffer to the datagram received. An empty datagram gives 0 here, which is no end of
    // stream on UDP, and falls to the size check below.
    reply.resize(n);
  }
  if (reply.size() < LDNS_HEADER_SIZE) {
    return base::fail(
        fmt::format("POLICY_RESOLVER_RESPONSE_INVALID: {}: reply of {} bytes", op, reply.size()));
  }
  // The size check above must come first: the truncation flag is read straight from the header
  // bytes.
  const auto* header = reinterpret_cast<const std::uint8_t*>(reply.data());
  if (LDNS_TC_WIRE(header) == 0) return reply;
  // Too large for a datagram: the full answer comes over a stream from the
  // same server, through the same interface.
  return exchangeTCP(ctx, ep, server, interfaceName, query);
}

}  // namespace velmor::policyresolver
