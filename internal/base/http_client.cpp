#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/base/http.hpp"

namespace velmor::base::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

// The request as bytes. Written by hand rather than by Beast's serializer
// because an incomplete body must go out with the length it really has.
std::string serialize(const ClientRequest& request) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", request.method, request.target);
  bool host = false;
  for (const auto& h : request.headers) {
    host = host || beast::iequals(h.name, "Host");
    out += fmt::format("{}: {}\r\n", h.name, h.value);
  }
  if (!host) out += "Host: localhost\r\n";
  if (request.chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    if (!request.body.empty()) out += fmt::format("{:x}\r\n{}\r\n", request.body.size(), request.body);
    if (!request.bodyIncomplete) out += "0\r\n\r\n";
    return out;
  }
  auto length = request.bodyIncomplete && request.declaredLength ? *request.declaredLength : request.body.size();
  out += fmt::format("Content-Length: {}\r\n\r\n", length);
  return out + request.body;
}

// A kept connection is worth reusing only while the server has neither
// closed it nor sent anything unasked.
bool stillOpen(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

// One exchange on one connection.
struct Exchange {
  asio::io_context ioc{1};
  beast::basic_stream<Local> stream{ioc};
  beast::error_code failure;
  std::string failedStep;
  std::size_t written = 0;
  bool writeFailed = false;
  bhttp::response_parser<bhttp::string_body> parser;
  beast::flat_buffer buffer;

  Exchange() { parser.body_limit(boost::none); }
};

}  // namespace

struct UnixClient::Pool {
  std::string path;
  std::chrono::milliseconds connectTimeout, exchangeTimeout;
  std::mutex mu;
  std::vector<int> idle;

  ~Pool() {
    for (int fd : idle) ::close(fd);
  }
  // A kept connection that still looks usable, or -1.
  int take() {
    std::lock_guard lock(mu);
    while (!idle.empty()) {
      int fd = idle.back();
      idle.pop_back();
      if (stillOpen(fd)) return fd;
      ::close(fd);
    }
    return -1;
  }
  void give(int fd) {
    std::lock_guard lock(mu);
    idle.push_back(fd);
  }
};

UnixClient::UnixClient(std::string socketPath, std::chrono::milliseconds connectTimeout,
                       std::chrono::milliseconds exchangeTimeout)
    : pool_(std::make_shared<Pool>()) {
  pool_->path = std::move(socketPath);
  pool_->connectTimeout = connectTimeout;
  pool_->exchangeTimeout = exchangeTimeout;
}

UnixClient::~UnixClient() = default;

namespace {

// Sends the request and reads the reply. When the server stops reading
// before the whole request was sent (it refused it early and closed), its
// reply may still be waiting: it is read all the same.
void sendAndRead(Exchange& x, const std::string& raw, Clock::time_point deadline, const std::string& path) {
  x.stream.expires_at(deadline);
  asio::async_write(x.stream, asio::buffer(raw), [&x, deadline, path](beast::error_code ec, std::size_t n) {
    x.written = n;
    if (ec) {
      x.writeFailed = true;
      x.failure = ec;
      x.failedStep = "write unix " + path;
      if (n == 0 || ec == beast::error::timeout) return;
    }
    x.stream.expires_at(deadline);
    bhttp::async_read(x.stream, x.buffer, x.parser, [&x, path](beast::error_code ec, std::size_t) {
      if (ec && !x.writeFailed) x.failure = ec, x.failedStep = "read unix " + path;
      if (!ec) x.failure = {};
    });
  });
}

// Runs the exchange in slices so that an ended context stops it.
Status runUntilDone(Exchange& x, const Context& ctx) {
  while (!x.ioc.stopped()) {
    x.ioc.run_for(std::chrono::milliseconds(50));
    if (!x.ioc.stopped() && ctx.done()) {
      beast::error_code ignored;
      x.stream.socket().close(ignored);
      x.ioc.run();
      return fail(ctx.err());
    }
  }
  return {};
}

}  // namespace

Result<Response> UnixClient::Do(const Context& ctx, const ClientRequest& request) {
  auto deadline = Clock::now() + pool_->exchangeTimeout;
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
  const std::string raw = serialize(request);
  for (int attempt = 0;; ++attempt) {
    int kept = attempt == 0 ? pool_->take() : -1;
    Exchange x;
    if (kept >= 0) {
      x.stream.socket().assign(Local(), kept);
      sendAndRead(x, raw, deadline, pool_->path);
    } else {
      x.stream.expires_at(std::min(deadline, Clock::now() + pool_->connectTimeout));
      x.stream.async_connect(Local::endpoint(pool_->path), [&](beast::error_code ec) {
        if (ec) return void((x.failure = ec, x.failedStep = "dial unix " + pool_->path + ": connect"));
        sendAndRead(x, raw, deadline, pool_->path);
      });
    }
    VELMOR_TRY(runUntilDone(x, ctx));
    if (x.failure && ctx.done()) return fail(ctx.err());
    if (x.failure) {
      // Only a request of which nothing was sent may go again: anything
      // more may have reached the server, and running it twice could
      // repeat a change.
      if (kept >= 0 && x.writeFailed && x.written == 0 && x.failure != beast::error::timeout) continue;
      std::string why = x.failure == beast::error::timeout ? "i/o timeout" : x.failure.message();
      return fail(x.failedStep + ": " + why);
    }
    auto& res = x.parser.get();
    Response out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    out.body = std::move(res.body());
    if (!x.writeFailed && res.keep_alive() && x.buffer.size() == 0) {
      beast::error_code ec;
      int fd = x.stream.socket().release(ec);
      if (!ec) pool_->give(fd);
    }
    return out;
  }
}

Result<Response> roundTrip(const std::string& socketPath, const ClientRequest& request,
                           std::chrono::milliseconds timeout) {
  UnixClient client(socketPath, timeout, timeout);
  return client.Do(Context::background(), request);
}

}  // namespace velmor::base::http
