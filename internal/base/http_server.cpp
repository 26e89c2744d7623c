/*
 * Serves HTTP/1.1 on a Unix socket with one I/O thread, the caller of Serve, and a pool of handler
 * threads. Each accepted connection becomes a session that its own pending callbacks keep alive;
 * the server holds only weak references, to expire or stop it. Serve returns once the event loop
 * has no work left, that is, after the acceptor and the sessions are done. Shutdown posts the stop
 * to the I/O thread, which owns the session list, and waits until Serve reports its end.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "internal/base/http_session.hpp"

namespace velmor::base::http {
namespace {

using Local = asio::local::stream_protocol;
using UnixStream = Local::socket;

// These errors leave the listener usable, so onAcceptFailed tries again after them; any other
// error ends the server.
bool temporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR:
    case EAGAIN: case EPROTO:
      return true;
    default:
      return false;
  }
}

}  // namespace

Status HandlerPool::start(unsigned threads) {
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  } catch (const std::system_error& e) {
    // Threads already started are waiting in next() and must be joined: destroying a joinable
    // std::thread terminates the program.
    stop();
    return fail(std::string("cannot start handler threads: ") + e.what());
  }
  return {};
}

void HandlerPool::post(std::function<void()> task) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    queued_.fetch_add(1, std::memory_order_release);
    // A thread not yet counted here has still to take mu_, and its wait then finds the task at
    // once, so skipping the notify loses no wake-up.
    wake = sleepers_ > 0;
  }
  if (wake) cv_.notify_one();
}

bool HandlerPool::next(std::function<void()>& task) {
  // A thread that has just finished a task looks for the next one a little
  // while before it sleeps: under load the next task comes within that
  // time, and neither side makes a system call to hand it over.
  constexpr auto kSpin = std::chrono::microseconds(50);
  auto until = std::chrono::steady_clock::now() + kSpin;
  while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  std::unique_lock lock(mu_);
  ++sleepers_;
  cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
  --sleepers_;
  // Empty after the wait means stopping; queued tasks are still handed out after stop() was
  // called.
  if (tasks_.empty()) return false;
  task = std::move(tasks_.front());
  tasks_.pop_front();
  queued_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void HandlerPool::loop() {
  std::function<void()> task;
  while (next(task)) {
    task();
    // Frees what the task captured, such as its session, before next() may sleep for long.
    task = nullptr;
  }
}

void HandlerPool::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

Response plainError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::string(text);
  return r;
}

std::optional<std::string_view> malformed(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& msg = parser.get();
  // A coding other than a final "chunked" leaves the body's end unknown:
  // guessing it would let the body pass for the next request.
  if (msg.find(bhttp::field::transfer_encoding) != msg.end() && !parser.chunked()) {
    return "400 Bad Request: unsupported transfer coding";
  }
  auto hosts = msg.count(bhttp::field::host);
  // Version 11 is HTTP/1.1; a 1.0 request may come without a Host.
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return "400 Bad Request: missing or repeated Host";
  if (hosts == 1 && !validHost(msg[bhttp::field::host])) return "400 Bad Request: invalid Host";
  return std::nullopt;
}

// Poll reports POLLHUP and POLLERR unasked. A failed poll counts as a peer that is gone, so the
// caller cancels the request.
bool peerHalfClosed(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLHUP | POLLERR)) == 0;
}

std::string replyBytes(const Response& resp, bool keepAlive, bool head) {
  bhttp::response<bhttp::string_body> msg;
  msg.version(11);
  msg.result(static_cast<unsigned>(resp.status));
  for (const auto& h : resp.headers) msg.insert(h.name, h.value);
  msg.keep_alive(keepAlive);
  msg.body() = resp.body;
  // Sets Content-Length from the body, so the body must be in place first, even for HEAD, which
  // then sends the header alone.
  msg.prepare_payload();
  std::ostringstream out;
  if (head) {
    out << msg.base();
  } else {
    out << msg;
  }
  return std::move(out).str();
}

std::size_t sendNow(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a SIGPIPE into an error return, and MSG_DONTWAIT keeps a full socket from
    // blocking the handler thread. If 60 of 100 bytes fit, the result is 60 and the I/O thread
    // writes the other 40.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) return bytes.size();
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

void Server::Impl::stopSessions() {
  for (auto& weak : sessions) {
    if (auto s = weak.lock()) s->stopIfIdle();
  }
}

void Server::Impl::onAccepted(const std::shared_ptr<Impl>& self, std::shared_ptr<SessionBase> session) {
  std::erase_if(sessions, [](const auto& w) { return w.expired(); });
  sessions.push_back(std::move(session));
  // Only one chain of sweeps may run; a running one rearms its own timer.
  if (!sweeping) sweep(self);
  accept(self);
}

void Server::Impl::sweep(const std::shared_ptr<Impl>& self) {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(sessions, [](const auto& w) { return w.expired(); });
  for (auto& weak : sessions) {
    if (auto s = weak.lock()) s->expireIfDue(now);
  }
  // The sweep sleeps while there is no connection to watch.
  sweeping = !sessions.empty();
  if (!sweeping) return;
  if (!sweepTimer) sweepTimer.emplace(ioc);
  sweepTimer->expires_after(std::chrono::milliseconds(100));
  sweepTimer->async_wait([self](boost::system::error_code ec) {
    if (!ec) self->sweep(self);
  });
}

void Server::Impl::onAcceptFailed(const std::shared_ptr<Impl>& self, const boost::system::error_code& ec) {
  if (temporaryAcceptError(ec)) {
    auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
    // The callback holds the timer, whose destruction would otherwise cancel the wait.
    timer->async_wait([self, timer](boost::system::error_code) {
      if (!self->stopping) self->accept(self);
    });
    return;
  }
  acceptError = Error("accept: " + ec.message());
  stopping = true;
  closeAcceptor();
  stopSessions();
}

Status Server::Impl::serve(std::shared_ptr<Impl> self) {
  VELMOR_TRY(pool.start(limits.handlerThreads));
  accept(self);
  // The accept must be pending first, since run() returns at once without work. The pool stops
  // only afterwards, as sessions still post to it while the loop runs.
  ioc.run();
  pool.stop();
  {
    std::lock_guard lock(mu);
    served = true;
  }
  cv.notify_all();
  if (acceptError) return fail(*acceptError);
  return {};
}

Server::Server(Handler handler, ServerLimits limits) : Server(QuickHandler(), std::move(handler), limits) {}

Server::Server(QuickHandler quick, Handler handler, ServerLimits limits)
    : impl_(std::make_shared<Impl>(std::move(quick), std::move(handler), limits)) {}

Server::~Server() = default;

Status Server::Serve(int listenFd) {
  VELMOR_ASSIGN_OR_RETURN(auto acceptor, adoptListener<Local::acceptor>(*impl_, listenFd, Local()));
  impl_->acceptOne = [acceptor](std::shared_ptr<Impl> self) {
    acceptor->async_accept([self](boost::system::error_code ec, Local::socket socket) {
      // Closing the acceptor completes this accept with an error. Checked first, stopping keeps an
      // ordinary shutdown from being recorded as an accept failure.
      if (self->stopping) return;
      if (ec) return self->onAcceptFailed(self, ec);
      auto session = std::make_shared<Session<UnixStream>>(self, std::move(socket));
      session->start();
      self->onAccepted(self, session);
    });
  };
  return impl_->serve(impl_);
}

Status Server::Shutdown(const Context& ctx) {
  // A weak reference: after Serve has ended nothing runs this, and a strong
  // one would keep the server alive through its own queue.
  asio::post(impl_->ioc, [weak = std::weak_ptr<Impl>(impl_)] {
    auto impl = weak.lock();
    if (!impl) return;
    impl->stopping = true;
    if (impl->closeAcceptor) impl->closeAcceptor();
    impl->stopSessions();
  });
  std::unique_lock lock(impl_->mu);
  for (;;) {
    if (impl_->served) return {};
    // An ended context does not signal cv, hence the short waits. Giving up here does not undo the
    // stop, which goes on.
    if (ctx.done()) return fail(ctx.err());
    impl_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace velmor::base::http
