#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <vector>

#include "internal/base/http.hpp"

namespace velmor::base::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

bhttp::request<bhttp::string_body> message(const ClientRequest& request) {
  bhttp::request<bhttp::string_body> req;
  req.version(11);
  req.method_string(request.method);
  req.target(request.target);
  for (const auto& h : request.headers) req.insert(h.name, h.value);
  req.body() = request.body;
  if (request.chunked) {
    req.chunked(true);
  } else {
    req.content_length(request.body.size());
  }
  return req;
}

// One exchange on one connection; knows whether the failure came before any
// byte of the reply, when a kept connection that the server had closed may
// simply be replaced.
struct Exchange {
  asio::io_context ioc;
  beast::basic_stream<Local> stream{ioc};
  beast::error_code failure;
  std::string failedStep;
  bool replyStarted = false;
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
  int take() {
    std::lock_guard lock(mu);
    if (idle.empty()) return -1;
    int fd = idle.back();
    idle.pop_back();
    return fd;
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

Result<Response> UnixClient::Do(const Context& ctx, const ClientRequest& request) {
  auto deadline = Clock::now() + pool_->exchangeTimeout;
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
  for (int attempt = 0;; ++attempt) {
    int kept = attempt == 0 ? pool_->take() : -1;
    Exchange x;
    auto req = message(request);
    auto sendAndRead = [&] {
      x.stream.expires_at(deadline);
      bhttp::async_write(x.stream, req, [&](beast::error_code ec, std::size_t) {
        if (ec) return void((x.failure = ec, x.failedStep = "write unix " + pool_->path));
        x.stream.expires_at(deadline);
        bhttp::async_read_header(x.stream, x.buffer, x.parser, [&](beast::error_code ec, std::size_t) {
          if (ec) return void((x.failure = ec, x.failedStep = "read unix " + pool_->path));
          x.replyStarted = true;
          bhttp::async_read(x.stream, x.buffer, x.parser, [&](beast::error_code ec, std::size_t) {
            if (ec) x.failure = ec, x.failedStep = "read unix " + pool_->path;
          });
        });
      });
    };
    if (kept >= 0) {
      x.stream.socket().assign(Local(), kept);
      sendAndRead();
    } else {
      x.stream.expires_at(std::min(deadline, Clock::now() + pool_->connectTimeout));
      x.stream.async_connect(Local::endpoint(pool_->path), [&](beast::error_code ec) {
        if (ec) return void((x.failure = ec, x.failedStep = "dial unix " + pool_->path + ": connect"));
        sendAndRead();
      });
    }
    // Run in slices so that an ended context stops the exchange.
    while (!x.ioc.stopped()) {
      x.ioc.run_for(std::chrono::milliseconds(50));
      if (!x.ioc.stopped() && ctx.done()) {
        beast::error_code ignored;
        x.stream.socket().close(ignored);
        x.ioc.run();
        return fail(ctx.err());
      }
    }
    if (x.failure && ctx.done()) return fail(ctx.err());
    if (x.failure) {
      if (kept >= 0 && !x.replyStarted && x.failure != beast::error::timeout) continue;
      std::string why = x.failure == beast::error::timeout ? "i/o timeout" : x.failure.message();
      return fail(x.failedStep + ": " + why);
    }
    auto& res = x.parser.get();
    Response out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    out.body = std::move(res.body());
    if (res.keep_alive() && x.buffer.size() == 0) {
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
