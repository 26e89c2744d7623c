// HTTP/1.1 over Unix stream sockets: a small server whose handler is a plain
// function from request to response, and a one-shot client. Boost.Beast and
// Asio stay behind this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace velmor::base::http {

struct Header {
  std::string name;
  std::string value;
};

// The first header of that name (case-insensitive), or "".
std::string_view headerValue(const std::vector<Header>& headers, std::string_view name);

struct Request {
  std::string method;
  std::string target;  // exactly as sent
  std::vector<Header> headers;
  std::optional<std::uint64_t> contentLength;  // as declared
  bool hasTransferEncoding = false;
  std::string body;
  // The body was longer than the server reads, or was not read at all.
  bool bodyTruncated = false;
  // Ends when the client goes away.
  Context ctx = Context::background();

  // The first header of that name (case-insensitive), or "".
  std::string_view header(std::string_view name) const { return headerValue(headers, name); }
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
};

// Runs on a handler thread and may block.
using Handler = std::function<Response(const Request&)>;
// Runs on the I/O thread and must never block: answers what needs nothing
// slow (a refusal, a static file) or returns nullopt to hand the request to
// the Handler.
using QuickHandler = std::function<std::optional<Response>(const Request&)>;

// The longest request body the programs take; the control API refuses
// longer ones.
inline constexpr std::size_t kMaxBody = 1048576;

struct ServerLimits {
  std::chrono::milliseconds readHeader;
  std::chrono::milliseconds read;
  std::chrono::milliseconds write;
  std::chrono::milliseconds idle;
  std::size_t maxHeaderBytes;
  // The longest body read; a longer one is cut off, the request marked
  // truncated and the connection closed after the reply.
  std::size_t maxBody;
  // Threads that run the Handler; requests beyond them wait their turn.
  // They are started once, with the server, never per request.
  unsigned handlerThreads;
};

// A server certificate and key, ready for ServeTLS; only TLS 1.2 and later.
struct TlsContext;
[[nodiscard]] Result<std::shared_ptr<TlsContext>> makeTlsContext(std::string_view certificatePem,
                                                                 std::string_view keyPem);

// Serves each connection in turn of its requests on one I/O thread. The
// quick handler answers there; every other request runs on one of a fixed
// set of handler threads, so a slow handler never holds up reading or
// accepting other connections, and no thread is started per request.
//
// HTTP/1.1 rules the handlers need not repeat: a request without exactly one
// valid Host header (HTTP/1.0 may have none) or with a transfer coding other
// than chunked is answered 400 and the connection closed. A client that
// half-closes after its request still gets the reply; one that goes away
// cancels the request's context (over TCP the two look alike, and the reply
// is written).
class Server {
 public:
  Server(Handler handler, ServerLimits limits);
  Server(QuickHandler quick, Handler handler, ServerLimits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts on the listening socket `listenFd` (which stays the caller's)
  // until Shutdown. Returns ok after a shutdown, the error when accepting
  // fails for good or the handler threads cannot be started.
  [[nodiscard]] Status Serve(int listenFd);
  // The same over TLS on a listening IPv4 TCP socket (https_server.cpp, in
  // the library velmor_https, so that programs without TLS do not link it).
  [[nodiscard]] Status ServeTLS(int listenFd, std::shared_ptr<TlsContext> tls);
  // Stops accepting, closes connections waiting for a request, lets
  // requests in flight be answered and waits for Serve to end, at most
  // until `ctx` ends (then its error).
  [[nodiscard]] Status Shutdown(const Context& ctx);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

struct ClientRequest {
  std::string method;
  std::string target;
  // "Host: localhost" is added when there is no Host header.
  std::vector<Header> headers;
  std::string body;
  bool chunked = false;  // send the body in chunks rather than with a length
  // The body is only the start of a longer one that was not read: it is
  // sent with `declaredLength` (or, chunked, without the last chunk) so that
  // the server sees the request as the oversize one it is, never as a
  // complete shorter one.
  bool bodyIncomplete = false;
  std::optional<std::uint64_t> declaredLength = std::nullopt;
};

// HTTP/1.1 to one Unix socket, keeping connections for reuse. A kept
// connection is replaced by a fresh one only when none of the request was
// sent on it, so a request never reaches the server twice. When the server
// answers and closes before the whole request was sent, its answer is
// returned. Thread-safe.
class UnixClient {
 public:
  UnixClient(std::string socketPath, std::chrono::milliseconds connectTimeout,
             std::chrono::milliseconds exchangeTimeout);
  ~UnixClient();
  UnixClient(const UnixClient&) = delete;
  UnixClient& operator=(const UnixClient&) = delete;

  // One exchange, bounded by the exchange limit and by `ctx`.
  [[nodiscard]] Result<Response> Do(const Context& ctx, const ClientRequest& request);

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
};

// One request over a fresh connection to the Unix socket at `socketPath`,
// the whole exchange bounded by `timeout`.
[[nodiscard]] Result<Response> roundTrip(const std::string& socketPath, const ClientRequest& request,
                                         std::chrono::milliseconds timeout);

// The request target split as the servers check it.
struct Target {
  std::string rawPath;  // as sent
  std::string path;     // percent-decoded
  bool hasQuery = false;       // even a bare "?"
  std::string query;           // as sent, without the "?"
  bool nonStandardEscaping = false;  // rawPath is not the standard encoding of path
};
// Fails for a target that is not a valid origin-form URL path.
[[nodiscard]] Result<Target> parseTarget(std::string_view target);

// Whether a Host header's value is a valid host with an optional port (an
// empty value is valid: it names no authority).
bool validHost(std::string_view value);

}  // namespace velmor::base::http
