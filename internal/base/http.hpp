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

using Handler = std::function<Response(const Request&)>;

struct ServerLimits {
  std::chrono::milliseconds readHeader{std::chrono::seconds(3)};
  std::chrono::milliseconds read{std::chrono::seconds(35)};
  std::chrono::milliseconds write{std::chrono::seconds(35)};
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
  std::size_t maxHeaderBytes = 16384;
  // The longest body read; a longer one is cut off, the request marked
  // truncated and the connection closed after the reply.
  std::size_t maxBody = 1048576;
};

// A server certificate and key, ready for ServeTLS; only TLS 1.2 and later.
struct TlsContext;
[[nodiscard]] Result<std::shared_ptr<TlsContext>> makeTlsContext(std::string_view certificatePem,
                                                                 std::string_view keyPem);

// Serves each connection in turn of its requests; every handler call runs on
// a thread of its own, so a slow handler never holds up reading or
// accepting other connections.
class Server {
 public:
  Server(Handler handler, ServerLimits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts on the listening socket `listenFd` (which stays the caller's)
  // until Shutdown. Returns ok after a shutdown, the error when accepting
  // fails for good.
  [[nodiscard]] Status Serve(int listenFd);
  // The same over TLS on a listening IPv4 TCP socket.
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
  std::vector<Header> headers;
  std::string body;
  bool chunked = false;  // send the body in chunks rather than with a length
};

// HTTP/1.1 to one Unix socket, keeping connections for reuse. A kept
// connection that the server has closed meanwhile is replaced by a fresh
// one when the failure came before any byte of the reply. Thread-safe.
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

}  // namespace velmor::base::http
