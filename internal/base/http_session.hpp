// The insides of http::Server, shared by the Unix-socket server
// (http_server.cpp) and the TLS server (https_server.cpp) and seen by no
// other file. Boost.Beast and Asio stay behind these two translation units.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/http.hpp"

namespace velmor::base::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

// A fixed set of threads that run handlers, started once with the server.
class HandlerPool {
 public:
  ~HandlerPool() { stop(); }
  // Fails, rather than throwing, when the threads cannot be started.
  [[nodiscard]] Status start(unsigned threads);
  void post(std::function<void()> task);
  // Lets the threads finish what is queued, then joins them.
  void stop();

 private:
  void loop();

  // Waits for a task; false when stopping with nothing left to do.
  bool next(std::function<void()>& task);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  // Threads asleep on cv_: a post wakes one only when there is one, so a
  // busy pool costs no system call per task.
  int sleepers_ = 0;
  // The queue's length, for threads that look without taking mu_.
  std::atomic<std::size_t> queued_{0};
  std::vector<std::thread> threads_;
};

// What the server needs of a session whatever its transport.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void stopIfIdle() = 0;
  // Closes the connection when its current deadline has passed.
  virtual void expireIfDue(std::chrono::steady_clock::time_point now) = 0;
};

struct Server::Impl {
  Impl(QuickHandler q, Handler h, ServerLimits l) : quick(std::move(q)), handler(std::move(h)), limits(l) {}

  QuickHandler quick;
  Handler handler;
  ServerLimits limits;
  HandlerPool pool;
  asio::io_context ioc{1};
  // Starts one asynchronous accept; set by Serve or ServeTLS.
  std::function<void(std::shared_ptr<Impl>)> acceptOne;
  std::function<void()> closeAcceptor;
  // Set on the I/O thread; handler threads read it to mark their replies
  // as the connection's last.
  std::atomic<bool> stopping{false};
  // Touched only on the I/O thread.
  std::vector<std::weak_ptr<SessionBase>> sessions;
  std::optional<Error> acceptError;
  std::optional<asio::steady_timer> sweepTimer;
  bool sweeping = false;

  std::mutex mu;
  std::condition_variable cv;
  bool served = false;

  void accept(std::shared_ptr<Impl> self) { acceptOne(std::move(self)); }
  void onAcceptFailed(const std::shared_ptr<Impl>& self, const boost::system::error_code& ec);
  void onAccepted(const std::shared_ptr<Impl>& self, std::shared_ptr<SessionBase> session);
  // Deadlines are checked by one sweep a few times a second rather than by
  // a timer per operation, which would cost two system calls per request.
  void sweep(const std::shared_ptr<Impl>& self);
  void stopSessions();
  Status serve(std::shared_ptr<Impl> self);
};

// Takes a duplicate of the listening socket `listenFd` into an acceptor of
// the server, which closes it on shutdown.
template <class Acceptor, class Protocol>
Result<std::shared_ptr<Acceptor>> adoptListener(Server::Impl& impl, int listenFd, Protocol protocol) {
  int fd = ::dup(listenFd);
  if (fd < 0) return fail(Error::fromErrno("dup", errno));
  auto acceptor = std::make_shared<Acceptor>(impl.ioc);
  boost::system::error_code ec;
  acceptor->assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return fail("listen: " + ec.message());
  }
  impl.closeAcceptor = [acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  };
  return acceptor;
}

Response plainError(int status, std::string_view text);
// Whether a request's framing and Host header are what HTTP/1.1 demands;
// the reason when not.
std::optional<std::string_view> malformed(const bhttp::request_parser<bhttp::string_body>& parser);
// Whether the peer of `fd` has closed its sending side only (a half-close):
// a Unix socket whose peer is gone altogether reports a hang-up as well.
bool peerHalfClosed(int fd);
// The reply as the bytes on the wire; for HEAD the header alone, with the
// length of the body it leaves out.
std::string replyBytes(const Response& resp, bool keepAlive, bool head);
// Sends what the socket takes now without blocking; the count sent. A
// failure counts as all sent: the peer is gone, and the I/O thread finds
// out on its own.
std::size_t sendNow(int fd, std::string_view bytes);

// One connection: reads requests one after another, answers each with the
// quick handler or hands it to a handler thread, and writes the reply.
// Lives on the I/O thread except for that handler call.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  using Clock = std::chrono::steady_clock;

 public:
  template <class... Args>
  explicit Session(std::shared_ptr<Server::Impl> server, Args&&... args)
      : server_(std::move(server)), stream_(std::forward<Args>(args)...) {}

  // `handshake` is empty for plain streams; for TLS it runs the handshake
  // and then calls its argument.
  void start(std::function<void(std::shared_ptr<Session>)> handshake = {}) {
    started_ = Clock::now();
    awaiting_ = true;
    if (!handshake) return readHeader();
    // The handshake counts against the time allowed for the first header.
    deadline_ = started_ + limits().readHeader;
    handshake(shared());
  }

  void onHandshake(beast::error_code ec) {
    if (ec) return close();
    readHeader();
  }

  Stream& stream() { return stream_; }

  // Closes the connection if it is between requests; otherwise the reply in
  // progress is the last one.
  void stopIfIdle() override {
    if (awaiting_) close();
  }

  void expireIfDue(Clock::time_point now) override {
    if (handlerRunning_) {
      // A handler thread writes on this connection: it is closed once the
      // handler is done. A reply written while the client sends nothing
      // more is taken up here.
      if (now >= deadline_) expired_ = true;
      if ((expired_ || handoff_.load() == kReplied) && watching_) {
        beast::error_code ignored;
        lowest().cancel(ignored);
      }
      return;
    }
    if (now >= deadline_) close();
  }

 private:
  std::shared_ptr<Session> shared() { return this->shared_from_this(); }
  auto& lowest() { return beast::get_lowest_layer(stream_); }
  int socketFd() { return lowest().native_handle(); }
  const ServerLimits& limits() const { return server_->limits; }

  void awaitRequest() {
    awaiting_ = true;
    if (server_->stopping || halfClosed_) return close();
    if (buffer_.size() > 0) {
      started_ = Clock::now();
      return readHeader();
    }
    deadline_ = Clock::now() + limits().idle;
    stream_.async_read_some(buffer_.prepare(4096), [self = shared()](beast::error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      if (ec) return self->close();
      self->started_ = Clock::now();
      self->readHeader();
    });
  }

  void readHeader() {
    awaiting_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().maxHeaderBytes));
    parser_->body_limit(boost::none);
    deadline_ = started_ + limits().readHeader;
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    awaiting_ = false;
    if (ec == bhttp::error::header_limit) {
      return writeFinal(plainError(431, "431 Request Header Fields Too Large"));
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return close();
    }
    if (ec) return writeFinal(plainError(400, "400 Bad Request"));
    // Anything read after a refused header could be a body taken for the
    // next request, so the connection ends with the refusal.
    if (auto why = malformed(*parser_)) return writeFinal(plainError(400, *why));
    headerRead_ = Clock::now();
    auto length = parser_->content_length();
    if (length && *length > limits().maxBody) {
      // Not worth reading: the reply says no, and the connection cannot be
      // reused with an unread body in it.
      bodyTruncated_ = true;
      return dispatch();
    }
    if (parser_->is_done()) return dispatch();
    if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      deadline_ = started_ + limits().read;
      bhttp::async_write(stream_, *cont, [self = shared(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    parser_->body_limit(limits().maxBody);
    deadline_ = started_ + limits().read;
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared()](beast::error_code ec, std::size_t) {
      if (ec == bhttp::error::body_limit) {
        self->bodyTruncated_ = true;
      } else if (ec) {
        return self->close();
      }
      self->dispatch();
    });
  }

  Request takeRequest() {
    auto& msg = parser_->get();
    isHead_ = msg.method() == bhttp::verb::head;
    keepAlive_ = msg.keep_alive() && !bodyTruncated_;
    std::vector<Header> headers;
    for (const auto& f : msg) headers.push_back({std::string(f.name_string()), std::string(f.value())});
    std::optional<std::uint64_t> length;
    if (auto declared = parser_->content_length()) length = *declared;
    // The request's own root context: cancelling it when the client goes
    // away touches nothing else, and it costs one allocation per request.
    Request req{
        .method = std::string(msg.method_string()),
        .target = std::string(msg.target()),
        .headers = std::move(headers),
        .contentLength = length,
        .hasTransferEncoding = msg.find(bhttp::field::transfer_encoding) != msg.end(),
        .body = std::move(msg.body()),
        .bodyTruncated = bodyTruncated_,
        .ctx = Context::background(),
    };
    requestCtx_ = req.ctx;
    return req;
  }

  void dispatch() {
    Request req = takeRequest();
    deadline_ = headerRead_ + limits().write;
    if (server_->quick) {
      if (auto resp = server_->quick(req)) return write(std::move(*resp));
    }
    work_.emplace(server_->ioc.get_executor());
    if constexpr (kDirectWrite) {
      return dispatchDirect(std::move(req));
    }
    server_->pool.post([self = shared(), req = std::move(req)]() mutable {
      Response resp = self->server_->handler(req);
      asio::post(self->server_->ioc, [self, resp = std::move(resp)]() mutable {
        self->onHandled(std::move(resp));
      });
    });
    // A read while the handler runs tells when the client goes away. An
    // unread rest of a body would look like a next request, so then there
    // is no such read.
    if (!bodyTruncated_) watchPeer();
  }

  // The handler thread writes the reply itself, so that the client does not
  // wait for the I/O thread to wake up first; the I/O thread never closes
  // the connection while a handler runs, so the descriptor stays valid.
  // Who learns first that the other is done, the handler thread (reply
  // written) or the I/O thread (the watch read ended), is settled on
  // `handoff_`: a reply written while the watch still waits costs no wake-up
  // at all, as the client's next request ends the watch.
  void dispatchDirect(Request req) {
    handlerRunning_ = true;
    handoff_.store(bodyTruncated_ ? kWatchDone : kRunning);
    server_->pool.post([self = shared(), req = std::move(req), fd = socketFd(), keep = keepAlive_, head = isHead_] {
      Response resp = self->server_->handler(req);
      bool keepAlive = keep && !self->server_->stopping;
      std::string bytes = replyBytes(resp, keepAlive, head);
      bytes.erase(0, sendNow(fd, bytes));
      self->sentRest_ = std::move(bytes);
      self->sentKeepAlive_ = keepAlive;
      int running = kRunning;
      if (!self->handoff_.compare_exchange_strong(running, kReplied)) {
        asio::post(self->server_->ioc, [self] { self->onSent(); });
      }
    });
    if (!bodyTruncated_) watchPeer();
  }

  void watchPeer() {
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(512), [self = shared()](beast::error_code ec, std::size_t n) {
      self->watching_ = false;
      self->buffer_.commit(n);
      if (ec && ec != asio::error::operation_aborted) self->peerEnded();
      if (self->handlerRunning_) {
        int running = kRunning;
        if (self->handoff_.compare_exchange_strong(running, kWatchDone)) return;  // the handler posts
        return self->onSent();
      }
      if (self->pending_) self->writeResponse();
    });
  }

  // The read side ended while the handler runs. A client that only
  // half-closed still waits for its reply; one that is gone cancels the
  // request.
  void peerEnded() {
    if (peerHalfClosed(socketFd())) {
      halfClosed_ = true;
      keepAlive_ = false;
      return;
    }
    peerGone_ = true;
    if (requestCtx_) requestCtx_->cancel();
  }

  void onHandled(Response resp) {
    pending_ = std::move(resp);
    work_.reset();
    if (watching_) {
      beast::error_code ignored;
      lowest().cancel(ignored);  // the watch's callback writes the reply
      return;
    }
    writeResponse();
  }

  // The handler thread wrote the reply, all but sentRest_.
  void onSent() {
    work_.reset();
    handlerRunning_ = false;
    auto rest = std::make_shared<std::string>(std::move(sentRest_));
    keepAlive_ = sentKeepAlive_ && !halfClosed_ && !expired_;
    if (peerGone_ || expired_) return close();
    if (rest->empty()) return afterWrite({});
    asio::async_write(stream_, asio::buffer(*rest),
                      [self = shared(), rest](beast::error_code ec, std::size_t) { self->afterWrite(ec); });
  }

  void writeResponse() {
    Response resp = std::move(*pending_);
    pending_.reset();
    if (peerGone_) return close();
    write(std::move(resp));
  }

  // A reply after which the connection is closed whatever the request said.
  void writeFinal(Response resp) {
    keepAlive_ = false;
    deadline_ = Clock::now() + limits().write;
    write(std::move(resp));
  }

  void write(Response resp) {
    if (server_->stopping) keepAlive_ = false;
    auto bytes = std::make_shared<std::string>(replyBytes(resp, keepAlive_, isHead_));
    asio::async_write(stream_, asio::buffer(*bytes),
                      [self = shared(), bytes](beast::error_code ec, std::size_t) { self->afterWrite(ec); });
  }

  void afterWrite(beast::error_code ec) {
    if (ec) return close();
    if (!keepAlive_) return bodyTruncated_ ? linger() : close();
    requestCtx_.reset();
    bodyTruncated_ = false;
    isHead_ = false;
    awaitRequest();
  }

  // The client may still be sending the body we did not read. Closing now
  // would reset the connection, and a reset can destroy our reply before
  // the client reads it; so stop sending, and read and drop what still
  // comes for a little while first.
  void linger() {
    beast::error_code ignored;
    lowest().shutdown(asio::socket_base::shutdown_send, ignored);
    deadline_ = Clock::now() + std::chrono::seconds(2);
    drain(std::make_shared<std::array<char, 16384>>());
  }

  void drain(std::shared_ptr<std::array<char, 16384>> scratch) {
    lowest().async_read_some(asio::buffer(*scratch), [self = shared(), scratch](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain(scratch);
    });
  }

  void close() {
    awaiting_ = false;
    beast::error_code ignored;
    lowest().shutdown(asio::socket_base::shutdown_both, ignored);
    lowest().close(ignored);
    deadline_ = Clock::time_point::max();
  }

  std::shared_ptr<Server::Impl> server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Clock::time_point started_, headerRead_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::optional<Context> requestCtx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<Response> pending_;
  // The direct write: what the handler thread left of its reply (written
  // before handoff_ says kReplied, read after), and who finished first.
  enum : int { kRunning, kReplied, kWatchDone };
  std::atomic<int> handoff_{kRunning};
  std::string sentRest_;
  bool sentKeepAlive_ = false;
  bool handlerRunning_ = false, expired_ = false;
  static constexpr bool kDirectWrite = std::is_same_v<Stream, asio::local::stream_protocol::socket>;
  bool awaiting_ = false, watching_ = false, peerGone_ = false, halfClosed_ = false;
  bool bodyTruncated_ = false, keepAlive_ = false, isHead_ = false;
};

}  // namespace velmor::base::http
