#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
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
using Tcp = asio::ip::tcp;
using UnixStream = beast::basic_stream<Local>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

// What the server needs of a session whatever its transport.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void stopIfIdle() = 0;
};

}  // namespace

struct TlsContext {
  asio::ssl::context ssl{asio::ssl::context::tls_server};
};

struct Server::Impl {
  Impl(Handler h, ServerLimits l) : handler(std::move(h)), limits(l) {}

  Handler handler;
  ServerLimits limits;
  asio::io_context ioc;
  std::optional<Local::acceptor> unixAcceptor;
  std::optional<Tcp::acceptor> tcpAcceptor;
  std::shared_ptr<TlsContext> tls;
  // Touched only on the I/O thread.
  bool stopping = false;
  std::vector<std::weak_ptr<SessionBase>> sessions;
  std::optional<Error> acceptError;

  std::mutex mu;
  std::condition_variable cv;
  bool served = false;

  void accept(std::shared_ptr<Impl> self);
  void retryAccept(std::shared_ptr<Impl> self, std::chrono::milliseconds delay);
  void onAccepted(const std::shared_ptr<Impl>& self, std::shared_ptr<SessionBase> session);
  void closeAcceptor();
  Status serve(std::shared_ptr<Impl> self);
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
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  explicit Session(std::shared_ptr<Server::Impl> server, Args&&... args)
      : server_(std::move(server)), stream_(std::forward<Args>(args)...) {}

  void start() {
    started_ = Clock::now();
    awaiting_ = true;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // The handshake counts against the time allowed for the first header.
      lowest().expires_at(started_ + limits().readHeader);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = shared()](beast::error_code ec) {
        if (ec) return self->close();
        self->readHeader();
      });
    } else {
      readHeader();
    }
  }

  // Closes the connection if it is between requests; otherwise the reply in
  // progress is the last one.
  void stopIfIdle() override {
    if (awaiting_) close();
  }

 private:
  std::shared_ptr<Session> shared() { return this->shared_from_this(); }
  auto& lowest() { return beast::get_lowest_layer(stream_); }

  const ServerLimits& limits() const { return server_->limits; }

  void awaitRequest() {
    awaiting_ = true;
    if (server_->stopping) return close();
    if (buffer_.size() > 0) {
      started_ = Clock::now();
      return readHeader();
    }
    lowest().expires_after(limits().idle);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared()](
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
    lowest().expires_at(started_ + limits().readHeader);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared()](beast::error_code ec, std::size_t) {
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
      lowest().expires_at(started_ + limits().read);
      bhttp::async_write(stream_, *cont,
                         [self = shared(), cont](beast::error_code ec, std::size_t) {
                           if (ec) return self->close();
                           self->readBody();
                         });
      return;
    }
    readBody();
  }

  void readBody() {
    parser_->body_limit(limits().maxBody);
    lowest().expires_at(started_ + limits().read);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared()](beast::error_code ec, std::size_t) {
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
    lowest().expires_at(headerRead_ + limits().write);
    std::thread([self = shared(), req = std::move(req)]() mutable {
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
    stream_.async_read_some(buffer_.prepare(512), [self = shared()](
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
      lowest().socket().cancel(ignored);  // the watch's callback writes the reply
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
    lowest().expires_after(limits().write);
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
    bhttp::async_write(stream_, *msg, [self = shared(), msg](beast::error_code ec, std::size_t) {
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
    lowest().socket().shutdown(asio::socket_base::shutdown_both, ignored);
    lowest().close();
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

void Server::Impl::closeAcceptor() {
  boost::system::error_code ignored;
  if (unixAcceptor) unixAcceptor->close(ignored);
  if (tcpAcceptor) tcpAcceptor->close(ignored);
}

void Server::Impl::onAccepted(const std::shared_ptr<Impl>& self, std::shared_ptr<SessionBase> session) {
  std::erase_if(sessions, [](const auto& w) { return w.expired(); });
  sessions.push_back(session);
  accept(self);
}

void Server::Impl::accept(std::shared_ptr<Impl> self) {
  auto failed = [self](const boost::system::error_code& ec) {
    if (temporaryAcceptError(ec)) return self->retryAccept(self, std::chrono::milliseconds(50));
    self->acceptError = Error("accept: " + ec.message());
    self->stopping = true;
    self->closeAcceptor();
    for (auto& weak : self->sessions) {
      if (auto s = weak.lock()) s->stopIfIdle();
    }
  };
  if (unixAcceptor) {
    unixAcceptor->async_accept([self, failed](boost::system::error_code ec, Local::socket socket) {
      if (self->stopping) return;
      if (ec) return failed(ec);
      auto session = std::make_shared<Session<UnixStream>>(self, std::move(socket));
      session->start();
      self->onAccepted(self, session);
    });
    return;
  }
  tcpAcceptor->async_accept([self, failed](boost::system::error_code ec, Tcp::socket socket) {
    if (self->stopping) return;
    if (ec) return failed(ec);
    auto session = std::make_shared<Session<TlsStream>>(self, std::move(socket), self->tls->ssl);
    session->start();
    self->onAccepted(self, session);
  });
}

void Server::Impl::retryAccept(std::shared_ptr<Impl> self, std::chrono::milliseconds delay) {
  auto timer = std::make_shared<asio::steady_timer>(ioc, delay);
  timer->async_wait([self, timer](boost::system::error_code) {
    if (!self->stopping) self->accept(self);
  });
}

Status Server::Impl::serve(std::shared_ptr<Impl> self) {
  accept(self);
  ioc.run();
  {
    std::lock_guard lock(mu);
    served = true;
  }
  cv.notify_all();
  if (acceptError) return fail(*acceptError);
  return {};
}

Result<std::shared_ptr<TlsContext>> makeTlsContext(std::string_view certificatePem, std::string_view keyPem) {
  auto ctx = std::make_shared<TlsContext>();
  boost::system::error_code ec;
  if (SSL_CTX_set_min_proto_version(ctx->ssl.native_handle(), TLS1_2_VERSION) != 1) {
    return fail("tls: cannot require TLS 1.2");
  }
  ctx->ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression, ec);
  ctx->ssl.use_certificate_chain(asio::buffer(certificatePem.data(), certificatePem.size()), ec);
  if (ec) return fail("tls: certificate: " + ec.message());
  ctx->ssl.use_private_key(asio::buffer(keyPem.data(), keyPem.size()), asio::ssl::context::pem, ec);
  if (ec) return fail("tls: private key: " + ec.message());
  if (SSL_CTX_check_private_key(ctx->ssl.native_handle()) != 1) {
    return fail("tls: private key does not match the certificate");
  }
  return ctx;
}

Server::Server(Handler handler, ServerLimits limits)
    : impl_(std::make_shared<Impl>(std::move(handler), limits)) {}

Server::~Server() = default;

Status Server::Serve(int listenFd) {
  int fd = ::dup(listenFd);
  if (fd < 0) return fail(Error::fromErrno("dup", errno));
  boost::system::error_code ec;
  impl_->unixAcceptor.emplace(impl_->ioc);
  impl_->unixAcceptor->assign(Local(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail("listen: " + ec.message());
  }
  return impl_->serve(impl_);
}

Status Server::ServeTLS(int listenFd, std::shared_ptr<TlsContext> tls) {
  int fd = ::dup(listenFd);
  if (fd < 0) return fail(Error::fromErrno("dup", errno));
  boost::system::error_code ec;
  impl_->tls = std::move(tls);
  impl_->tcpAcceptor.emplace(impl_->ioc);
  impl_->tcpAcceptor->assign(Tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail("listen: " + ec.message());
  }
  return impl_->serve(impl_);
}

Status Server::Shutdown(const Context& ctx) {
  // A weak reference: after Serve has ended nothing runs this, and a strong
  // one would keep the server alive through its own queue.
  asio::post(impl_->ioc, [weak = std::weak_ptr<Impl>(impl_)] {
    auto impl = weak.lock();
    if (!impl) return;
    impl->stopping = true;
    impl->closeAcceptor();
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
