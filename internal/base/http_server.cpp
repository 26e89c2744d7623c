#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "internal/base/http.hpp"

namespace velmor::base::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Local = asio::local::stream_protocol;
using Stream = beast::basic_stream<Local>;
using Clock = std::chrono::steady_clock;

class Session;

}  // namespace

struct Server::Impl {
  Impl(Handler h, ServerLimits l) : handler(std::move(h)), limits(l), acceptor(ioc) {}

  Handler handler;
  ServerLimits limits;
  asio::io_context ioc;
  Local::acceptor acceptor;
  // Touched only on the I/O thread.
  bool stopping = false;
  std::vector<std::weak_ptr<Session>> sessions;
  std::optional<Error> acceptError;

  std::mutex mu;
  std::condition_variable cv;
  bool served = false;

  void accept(std::shared_ptr<Impl> self);
  void retryAccept(std::shared_ptr<Impl> self, std::chrono::milliseconds delay);
};

namespace {

bool temporaryAcceptError(const boost::system::error_code& ec) {
  using boost::system::errc::errc_t;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR:
    case EAGAIN: case EPROTO:
      return true;
    default:
      return false;
  }
}

Response plainError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::string(text);
  return r;
}

// One connection: reads requests one after another, hands each to the
// handler on a thread of its own and writes the reply. Lives on the I/O
// thread except for that handler call.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Impl> server, Local::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)) {}

  void start() {
    started_ = Clock::now();
    readHeader();
  }

  // Closes the connection if it is between requests; otherwise the reply in
  // progress is the last one.
  void stopIfIdle() {
    if (awaiting_) close();
  }

 private:
  const ServerLimits& limits() const { return server_->limits; }

  void awaitRequest() {
    awaiting_ = true;
    if (server_->stopping) return close();
    if (buffer_.size() > 0) {
      started_ = Clock::now();
      return readHeader();
    }
    stream_.expires_after(limits().idle);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](
                                                       beast::error_code ec, std::size_t n) {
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
    stream_.expires_at(started_ + limits().readHeader);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               self->onHeader(ec);
                             });
  }

  void onHeader(beast::error_code ec) {
    awaiting_ = false;
    if (ec == bhttp::error::header_limit) {
      return writeFinal(plainError(431, "431 Request Header Fields Too Large"));
    }
    if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return close();
    }
    if (ec) return writeFinal(plainError(400, "400 Bad Request"));
    headerRead_ = Clock::now();
    auto& req = parser_->get();
    auto length = parser_->content_length();
    if (length && *length > limits().maxBody) {
      // Not worth reading: the reply says no, and the connection cannot be
      // reused with an unread body in it.
      bodyTruncated_ = true;
      return dispatch();
    }
    if (parser_->is_done()) return dispatch();
    if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      stream_.expires_at(started_ + limits().read);
      bhttp::async_write(stream_, *cont,
                         [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                           if (ec) return self->close();
                           self->readBody();
                         });
      return;
    }
    readBody();
  }

  void readBody() {
    parser_->body_limit(limits().maxBody);
    stream_.expires_at(started_ + limits().read);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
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
    Request req;
    req.method = std::string(msg.method_string());
    isHead_ = msg.method() == bhttp::verb::head;
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    if (auto length = parser_->content_length()) req.contentLength = *length;
    req.hasTransferEncoding = msg.find(bhttp::field::transfer_encoding) != msg.end();
    req.body = std::move(msg.body());
    req.bodyTruncated = bodyTruncated_;
    keepAlive_ = msg.keep_alive() && !bodyTruncated_;
    requestCtx_ = Context::background().withCancel();
    req.ctx = *requestCtx_;
    return req;
  }

  void dispatch() {
    Request req = takeRequest();
    work_.emplace(server_->ioc.get_executor());
    stream_.expires_at(headerRead_ + limits().write);
    std::thread([self = shared_from_this(), req = std::move(req)]() mutable {
      Response resp = self->server_->handler(req);
      asio::post(self->server_->ioc, [self, resp = std::move(resp)]() mutable {
        self->onHandled(std::move(resp));
      });
    }).detach();
    // A read while the handler runs tells when the client goes away. An
    // unread rest of a body would look like a next request, so then there
    // is no such read.
    if (!bodyTruncated_) watchPeer();
  }

  void watchPeer() {
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(512), [self = shared_from_this()](
                                                      beast::error_code ec, std::size_t n) {
      self->watching_ = false;
      self->buffer_.commit(n);
      if (ec && ec != asio::error::operation_aborted) {
        self->peerGone_ = true;
        if (self->requestCtx_) self->requestCtx_->cancel();
      }
      if (self->pending_) self->writeResponse();
    });
  }

  void onHandled(Response resp) {
    pending_ = std::move(resp);
    if (watching_) {
      beast::error_code ignored;
      stream_.socket().cancel(ignored);  // the watch's callback writes the reply
      return;
    }
    writeResponse();
  }

  void writeResponse() {
    Response resp = std::move(*pending_);
    pending_.reset();
    work_.reset();
    if (peerGone_) return close();
    if (server_->stopping) keepAlive_ = false;
    write(std::move(resp));
  }

  // A reply after which the connection is closed whatever the request said.
  void writeFinal(Response resp) {
    keepAlive_ = false;
    stream_.expires_after(limits().write);
    write(std::move(resp));
  }

  void write(Response resp) {
    // A reply to HEAD announces its length but carries no body, or the
    // client would read the body as the next reply.
    if (isHead_) {
      auto msg = std::make_shared<bhttp::response<bhttp::empty_body>>();
      fill(*msg, resp);
      msg->content_length(resp.body.size());
      return send(msg);
    }
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
    fill(*msg, resp);
    msg->body() = std::move(resp.body);
    msg->prepare_payload();
    send(msg);
  }

  template <class Message>
  void fill(Message& msg, const Response& resp) {
    msg.version(11);
    msg.result(static_cast<unsigned>(resp.status));
    for (const auto& h : resp.headers) msg.insert(h.name, h.value);
    msg.keep_alive(keepAlive_);
  }

  template <class Message>
  void send(const std::shared_ptr<Message>& msg) {
    bhttp::async_write(stream_, *msg, [self = shared_from_this(), msg](beast::error_code ec, std::size_t) {
      if (ec || !self->keepAlive_) return self->close();
      self->requestCtx_.reset();
      self->bodyTruncated_ = false;
      self->isHead_ = false;
      self->awaitRequest();
    });
  }

  void close() {
    awaiting_ = false;
    beast::error_code ignored;
    stream_.socket().shutdown(Local::socket::shutdown_both, ignored);
    stream_.close();
  }

  std::shared_ptr<Server::Impl> server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Clock::time_point started_, headerRead_;
  std::optional<Context> requestCtx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<Response> pending_;
  bool awaiting_ = false, watching_ = false, peerGone_ = false;
  bool bodyTruncated_ = false, keepAlive_ = false, isHead_ = false;
};

}  // namespace

void Server::Impl::accept(std::shared_ptr<Impl> self) {
  acceptor.async_accept([self](boost::system::error_code ec, Local::socket socket) {
    if (self->stopping) return;
    if (ec) {
      if (temporaryAcceptError(ec)) return self->retryAccept(self, std::chrono::milliseconds(50));
      self->acceptError = Error("accept: " + ec.message());
      self->stopping = true;
      boost::system::error_code ignored;
      self->acceptor.close(ignored);
      for (auto& weak : self->sessions) {
        if (auto s = weak.lock()) s->stopIfIdle();
      }
      return;
    }
    auto session = std::make_shared<Session>(self, std::move(socket));
    std::erase_if(self->sessions, [](const auto& w) { return w.expired(); });
    self->sessions.push_back(session);
    session->start();
    self->accept(self);
  });
}

void Server::Impl::retryAccept(std::shared_ptr<Impl> self, std::chrono::milliseconds delay) {
  auto timer = std::make_shared<asio::steady_timer>(ioc, delay);
  timer->async_wait([self, timer](boost::system::error_code) {
    if (!self->stopping) self->accept(self);
  });
}

Server::Server(Handler handler, ServerLimits limits)
    : impl_(std::make_shared<Impl>(std::move(handler), limits)) {}

Server::~Server() = default;

Status Server::Serve(int listenFd) {
  int fd = ::dup(listenFd);
  if (fd < 0) return fail(Error::fromErrno("dup", errno));
  boost::system::error_code ec;
  impl_->acceptor.assign(Local(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail("listen: " + ec.message());
  }
  impl_->accept(impl_);
  impl_->ioc.run();
  {
    std::lock_guard lock(impl_->mu);
    impl_->served = true;
  }
  impl_->cv.notify_all();
  if (impl_->acceptError) return fail(*impl_->acceptError);
  return {};
}

Status Server::Shutdown(const Context& ctx) {
  // A weak reference: after Serve has ended nothing runs this, and a strong
  // one would keep the server alive through its own queue.
  asio::post(impl_->ioc, [weak = std::weak_ptr<Impl>(impl_)] {
    auto impl = weak.lock();
    if (!impl) return;
    impl->stopping = true;
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& weak : impl->sessions) {
      if (auto s = weak.lock()) s->stopIfIdle();
    }
  });
  std::unique_lock lock(impl_->mu);
  for (;;) {
    if (impl_->served) return {};
    if (ctx.done()) return fail(ctx.err());
    impl_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace velmor::base::http
