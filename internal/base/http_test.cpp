/*
 * Exercises the HTTP server and the Unix-socket client over real sockets, pinning down framing,
 * limits, cancellation, connection reuse and shutdown. A fixture test calls start with its own
 * handler, which binds a socket and runs Serve on a second thread; the test then talks to it
 * through roundTrip, UnixClient or raw bytes, and TearDown shuts the server down and collects the
 * status of Serve. The echo handler puts what the server understood of a request into the reply
 * body, so assertions on that text check the parsing. RawServer takes the server's place where the
 * client itself is under test.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/base/http.hpp"

namespace velmor::base::http {
namespace {

using namespace std::chrono_literals;

// Checks each target against the decoded path and two flags. A bare "?" already counts as a query,
// and a target with a scheme and host is refused, as is an escape that is not two hex digits.
TEST(ParseTarget, QueryAndEscaping) {
  struct Case {
    const char* target;
    bool ok;
    bool query;
    bool nonStandard;
    const char* path;
  };
  // The flag for odd escaping is set where the escape was not needed or changes the structure: %73
  // is a plain "s", and %2F decodes to a slash that would look like a path separator. A blank and
  // a question mark must be escaped in a path, so %20 and %3F leave it clear.
  const Case cases[] = {
      {"/v1/status", true, false, false, "/v1/status"},
      {"/v1/status?", true, true, false, "/v1/status"},
      {"/v1/status?x=1", true, true, false, "/v1/status"},
      {"/v1/%73tatus", true, false, true, "/v1/status"},
      {"/v1/a%2Fb", true, false, true, "/v1/a/b"},
      {"/v1/a%2fb", true, false, true, "/v1/a/b"},
      {"/v1/a%20b", true, false, false, "/v1/a b"},
      {"/v1/a%3Fb", true, false, false, "/v1/a?b"},
      {"/v1/a%zz", false, false, false, ""},
      {"http://localhost/v1/status", false, false, false, ""},
  };
  for (const auto& c : cases) {
    auto t = parseTarget(c.target);
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(t->hasQuery, c.query) << c.target;
    EXPECT_EQ(t->nonStandardEscaping, c.nonStandard) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
  }
}

// Baseline limits that tests copy and change one at a time. The 30 s idle limit is longer than the
// 10 s receive timeout of connectRaw.
ServerLimits testLimits() {
  return ServerLimits{.readHeader = 3s, .read = 35s, .write = 35s, .idle = 30s, .maxHeaderBytes = 16384,
                      .maxBody = kMaxBody, .handlerThreads = 4};
}

// A server on a socket in a temporary directory, serving on its own thread.
class ServerFixture : public ::testing::Test {
 protected:
  // Each test calls this itself, because the handler differs. A failed ASSERT returns from start
  // only, before server_ is set, which is why TearDown looks at server_ first.
  void start(Handler handler, ServerLimits limits = testLimits(), QuickHandler quick = {}) {
    dir_ = std::filesystem::temp_directory_path() / ("velmor-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "s.sock").string();
    std::filesystem::remove(path_);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the serving thread does, so a client may connect as soon as start
    // returns; it waits in the backlog until the first accept.
    ASSERT_EQ(::listen(listenFd_, 16), 0);
    server_ = std::make_unique<Server>(std::move(quick), std::move(handler), limits);
    served_ = std::async(std::launch::async, [this] { return server_->Serve(listenFd_); });
  }

  // Shutdown has to come before served_.get(), which blocks until Serve returns. A test that has
  // already taken the status must reset server_, as a future can be read only once.
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(Context::background().withTimeout(10s)));
      EXPECT_TRUE(served_.get());
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    std::filesystem::remove_all(dir_);
  }

  int connectRaw() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  // Sends `raw` and reads until the server closes (or 10 s pass).
  std::string exchange(const std::string& raw) {
    int fd = connectRaw();
    EXPECT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    // The request should make the server close, by a "Connection: close" header or by an error; a
    // connection left open would hold this read for the full 10 s.
    std::string out = readAll(fd);
    ::close(fd);
    return out;
  }

  static std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  std::filesystem::path dir_;
  std::string path_;
  int listenFd_ = -1;
  std::unique_ptr<Server> server_;
  // Declared last so that it is destroyed first: a future from std::async waits for its thread in
  // the destructor, and that thread still uses server_.
  std::future<Status> served_;
};

Response echo(const Request& req) {
  Response r;
  r.headers.push_back({"Content-Type", "text/plain"});
  // The body reads as method, target, body length, flags and the probe header, so a 3-byte chunked
  // POST to /c gives "POST /c 3 te " with a trailing blank when no probe was sent.
  r.body = req.method + " " + req.target + " " + std::to_string(req.body.size()) +
           (req.hasTransferEncoding ? " te" : "") + (req.bodyTruncated ? " truncated" : "") + " " +
           std::string(req.header("x-probe"));
  return r;
}

TEST_F(ServerFixture, RoundTripAndKeepAlive) {
  start(echo);
  auto r = roundTrip(path_, {"POST", "/v1/x", {{"X-Probe", "p"}}, "abc"}, 5s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST /v1/x 3 p");

  // Both requests go out in one write, so the server must keep the bytes it read past the first
  // one and parse them as the second.
  std::string two = exchange(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(two.find("GET /a 0"), std::string::npos) << two;
  EXPECT_NE(two.find("GET /b 0"), std::string::npos) << two;

  // HEAD gets the length of the body but not the body, so the next reply on
  // the connection is read as a reply.
  std::string head = exchange(
      "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.find("HEAD /h"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;  // "HEAD /h 0 "
  auto second = head.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << head;
  // "GET /after 0 " is 13 characters, so the stream must end exactly with the second body.
  EXPECT_EQ(head.substr(head.size() - 13), "GET /after 0 ") << head;
}

TEST_F(ServerFixture, BodiesChunkedAndOversized) {
  ServerLimits limits = testLimits();
  limits.maxBody = 10;
  start(echo, limits);
  std::string chunked = exchange(
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_NE(chunked.find("POST /c 3 te"), std::string::npos) << chunked;
  // A declared length past the limit is not read, and the connection ends.
  std::string big = exchange("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n0123456789");
  // Only 10 of the 11 declared bytes are sent, so a server that waited for the whole body would
  // not answer; the reply has to come from the header alone.
  EXPECT_NE(big.find("POST /big 0 truncated"), std::string::npos) << big;
  EXPECT_NE(big.find("Connection: close"), std::string::npos) << big;
  std::string fits = exchange(
      "POST /fits HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
  EXPECT_NE(fits.find("POST /fits 10 "), std::string::npos) << fits;
  // Chunk size "c" is hexadecimal for 12, two over the limit. No length is declared up front, so
  // the limit has to be noticed from the chunks.
  std::string longChunks = exchange(
      "POST /lc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "c\r\n0123456789ab\r\n0\r\n\r\n");
  EXPECT_NE(longChunks.find("POST /lc 0 te truncated"), std::string::npos) << longChunks;
}

TEST_F(ServerFixture, HeaderLimitAndMalformedRequests) {
  start(echo);
  // The 17000 padding bytes alone pass the 16384-byte header limit; the fitting request further
  // down comes to 16055 bytes with all its lines.
  std::string huge = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(17000, 'a') + "\r\n\r\n";
  std::string reply = exchange(huge);
  EXPECT_EQ(reply.rfind("HTTP/1.1 431 ", 0), 0u) << reply.substr(0, 100);
  std::string fitting = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: " +
                        std::string(16000, 'a') + "\r\n\r\n";
  EXPECT_EQ(exchange(fitting).rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_EQ(exchange("NOT HTTP AT ALL\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
}

TEST_F(ServerFixture, SlowHeaderIsCutOffWhileOthersAreServed) {
  ServerLimits limits = testLimits();
  limits.readHeader = 300ms;
  start(echo, limits);
  int slow = connectRaw();
  // These 16 bytes are the request line only; without the blank line that ends the headers, the
  // request never becomes complete.
  ASSERT_GT(::write(slow, "GET / HTTP/1.1\r\n", 16), 0);
  auto quick = roundTrip(path_, {"GET", "/quick", {}, ""}, 5s);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, "GET /quick 0 ");
  EXPECT_EQ(readAll(slow), "");  // closed without a reply
  ::close(slow);
}

TEST_F(ServerFixture, ClientGoingAwayCancelsTheRequest) {
  std::promise<bool> cancelled;
  std::atomic<bool> once{false};
  start([&](const Request& req) {
    // sleepFor returns false when the context ends before the time is up, so ended is true for a
    // cancelled request.
    bool ended = !req.ctx.sleepFor(20s);
    // A promise takes one value, and setting it again would throw; the flag lets only the first
    // call set it.
    if (!once.exchange(true)) cancelled.set_value(ended);
    return Response{};
  });
  int fd = connectRaw();
  std::string raw = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
  std::this_thread::sleep_for(100ms);
  ::close(fd);
  auto result = cancelled.get_future();
  // The 10 s wait is shorter than the handler's 20 s sleep, so a handler that was never cancelled
  // fails here.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST_F(ServerFixture, ShutdownLetsRequestsInFlightFinish) {
  std::promise<void> entered;
  start([&](const Request& req) {
    Response r;
    r.body = "warm";
    // The warm-up request leaves before entered is set, since the promise can be set only once and
    // belongs to the request in flight.
    if (req.target == "/warm") return r;
    entered.set_value();
    std::this_thread::sleep_for(300ms);
    r.body = "finished";
    return r;
  });
  // A kept-alive connection waiting for its next request.
  int idle = connectRaw();
  std::string warm = "GET /warm HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(idle, warm.data(), warm.size()), static_cast<ssize_t>(warm.size()));
  std::string first;
  char buf[512];
  while (first.find("warm") == std::string::npos) {
    ssize_t n = ::read(idle, buf, sizeof buf);
    ASSERT_GT(n, 0);
    first.append(buf, static_cast<size_t>(n));
  }

  auto inflight = std::async(std::launch::async, [&] {
    return roundTrip(path_, {"GET", "/", {}, ""}, 10s);
  });
  entered.get_future().wait();
  ASSERT_TRUE(server_->Shutdown(Context::background().withTimeout(10s)));
  ASSERT_TRUE(served_.get());
  // The status has been taken, so TearDown must find no server. The client's result is read after
  // the server is gone, which shows that the reply had left before.
  server_.reset();
  auto r = inflight.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  EXPECT_NE(r->headers.end(), std::find_if(r->headers.begin(), r->headers.end(), [](const Header& h) {
              return h.name == "Connection" && h.value == "close";
            }));
  EXPECT_EQ(readAll(idle), "");
  ::close(idle);
}

TEST_F(ServerFixture, ShutdownGivesUpAtItsDeadline) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  start([&, released](const Request&) {
    entered.set_value();
    released.wait();
    return Response{};
  });
  auto inflight = std::async(std::launch::async, [&] {
    return roundTrip(path_, {"GET", "/", {}, ""}, 10s);
  });
  entered.get_future().wait();
  auto st = server_->Shutdown(Context::background().withTimeout(100ms));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  // The handler has to be let go before the client's result is awaited and before TearDown, whose
  // second Shutdown then succeeds within its 10 s.
  release.set_value();
  EXPECT_TRUE(inflight.get());
}

TEST_F(ServerFixture, ClientKeepsConnectionsAndReplacesClosedOnes) {
  ServerLimits limits = testLimits();
  limits.idle = 100ms;
  std::atomic<int> calls{0};
  start([&](const Request& req) {
    ++calls;
    Response r;
    r.body = req.body + (req.hasTransferEncoding ? " chunked" : "");
    if (req.target == "/slow") req.ctx.sleepFor(5s);
    return r;
  }, limits);
  UnixClient client(path_, 3s, 10s);
  auto first = client.Do(Context::background(), {"POST", "/a", {}, "one"});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->body, "one");
  std::this_thread::sleep_for(300ms);  // the server drops the idle connection
  auto second = client.Do(Context::background(), {"POST", "/b", {}, "two", true});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->body, "two chunked");
  // Two calls for two requests: replacing the dead connection ran neither of them twice.
  EXPECT_EQ(calls.load(), 2);

  auto start = std::chrono::steady_clock::now();
  // The caller's 100 ms deadline is shorter than both times given to the client and has to win.
  // The 3 s bound below stays under the handler's 5 s sleep, so waiting for the reply would fail.
  auto cut = client.Do(Context::background().withTimeout(100ms), {"GET", "/slow", {}, ""});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(RoundTrip, ReportsDialFailures) {
  auto r = roundTrip("/nonexistent-velmor/s.sock", {"POST", "/", {}, ""}, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dial unix /nonexistent-velmor/s.sock: connect: No such file or directory");
}

}  // namespace
}  // namespace velmor::base::http

namespace velmor::base::http {
namespace {

TEST_F(ServerFixture, FramingAndHostThatHttp11Refuses) {
  start(echo);
  struct Case {
    const char* name;
    std::string raw;
    bool refused;
  };
  // A body whose last transfer coding is not chunked has no end the server can find, so those
  // requests are refused and the GET after them must not be taken for a request. With "gzip,
  // chunked" the chunks mark the end. HTTP/1.1 needs exactly one valid Host, which may be empty;
  // HTTP/1.0 may leave it out.
  const Case cases[] = {
      {"gzip coding", "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       true},
      {"identity coding", "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       true},
      {"empty coding", "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       true},
      {"no Host", "GET /t HTTP/1.1\r\nConnection: close\r\n\r\n", true},
      {"two Hosts", "GET /t HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", true},
      {"Host with user", "GET /t HTTP/1.1\r\nHost: u@a\r\nConnection: close\r\n\r\n", true},
      {"Host with a blank", "GET /t HTTP/1.1\r\nHost: a b\r\nConnection: close\r\n\r\n", true},
      {"Host with a bad port", "GET /t HTTP/1.1\r\nHost: a:8x\r\nConnection: close\r\n\r\n", true},
      {"chunked last", "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n0\r\n\r\n",
       false},
      {"empty Host", "GET /t HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", false},
      {"Host with port", "GET /t HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.0 without Host", "GET /t HTTP/1.0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    std::string reply = exchange(c.raw);
    if (c.refused) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << c.name << ": " << reply;
      // Nothing after the refusal is taken for a request: one reply only.
      EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << c.name << ": " << reply;
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(reply.find(" 200 OK"), std::string::npos) << c.name << ": " << reply;
    }
  }
}

TEST_F(ServerFixture, HalfClosedClientGetsItsReply) {
  std::atomic<int> ran{0};
  start([&](const Request& req) {
    std::this_thread::sleep_for(100ms);  // the half-close arrives while this runs
    ++ran;
    Response r;
    r.body = req.ctx.done() ? "cancelled" : "done";
    return r;
  });
  int fd = connectRaw();
  std::string raw = "POST /op HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
  // Ends the sending side only: the server reads end of stream while the client can still receive.
  // Compare ClientGoingAwayCancelsTheRequest, where a full close cancels.
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  std::string reply = readAll(fd);
  ::close(fd);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 4), "done") << reply;
}

TEST_F(ServerFixture, FixedHandlerThreadsQueueWhileQuickAnswersGoOn) {
  ServerLimits limits = testLimits();
  limits.handlerThreads = 2;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> running{0}, most{0};
  start(
      [&, released](const Request&) {
        int now = ++running;
        // Raises most to now unless it is already as high. A failed exchange reloads seen: with
        // now 2 and seen 1, a thread that loses to another storing 2 sees 2 and stops.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        released.wait();
        --running;
        Response r;
        r.body = "slow";
        return r;
      },
      limits,
      [](const Request& req) -> std::optional<Response> {
        // No value hands the request on to the handler and its threads.
        if (req.target != "/quick") return std::nullopt;
        Response r;
        r.body = "quick";
        return r;
      });
  std::vector<std::future<Result<Response>>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return roundTrip(path_, {"GET", "/slow", {}, ""}, 20s); }));
  }
  while (running.load() < 2) std::this_thread::sleep_for(5ms);
  // Every handler thread is busy; a quick answer does not wait for them.
  auto quick = roundTrip(path_, {"GET", "/quick", {}, ""}, 5s);
  ASSERT_TRUE(quick) << quick.error().text();
  EXPECT_EQ(quick->body, "quick");
  release.set_value();
  for (auto& f : slow) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "slow");
  }
  // The wait above proves that two ran together, and six requests never made it three.
  EXPECT_EQ(most.load(), 2);
}

// A one-connection server that reads one whole request and answers with
// `script(request)`; an empty answer closes without a reply.
class RawServer {
 public:
  explicit RawServer(std::function<std::string(const std::string&)> script) : script_(std::move(script)) {
    dir_ = std::filesystem::temp_directory_path() / ("velmor-raw-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "raw.sock").string();
    std::filesystem::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { loop(); });
  }
  // loop returns only when accept fails, so the listener is shut down before the join. A
  // connection still open would hold loop in read, so clients must be gone by then.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  int requests() const { return requests_.load(); }

 private:
  void loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      for (;;) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        if (req.empty()) break;
        ++requests_;
        std::string reply = script_(req);
        if (reply.empty()) break;
        EXPECT_EQ(::write(c, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
      }
      ::close(c);
    }
  }

  std::function<std::string(const std::string&)> script_;
  std::filesystem::path dir_;
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

TEST(UnixClient, NeverSendsARequestTwice) {
  // The first request is answered and the connection kept; the second
  // arrives whole and the server dies without a word. Sending it again on a
  // fresh connection would run it twice.
  std::atomic<int> n{0};
  RawServer server([&](const std::string&) -> std::string {
    if (++n == 1) return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    return "";
  });
  UnixClient client(server.path(), 3s, 10s);
  auto first = client.Do(Context::background(), {"POST", "/v1/clients/create", {}, "{}"});
  ASSERT_TRUE(first) << first.error().text();
  auto second = client.Do(Context::background(), {"POST", "/v1/clients/create", {}, "{}"});
  EXPECT_FALSE(second);
  std::this_thread::sleep_for(100ms);
  // One arrival for each Do; a resend would make it three, and the pause gives one time to show
  // up.
  EXPECT_EQ(server.requests(), 2);
}

TEST_F(ServerFixture, EarlyRefusalReachesTheClientWhileItStillWrites) {
  ServerLimits limits = testLimits();
  // The 4 MiB body is far past this limit and past what a socket buffer usually holds, so the
  // client is still writing when the answer comes.
  limits.maxBody = 1024;
  start(echo, limits);
  UnixClient client(path_, 3s, 10s);
  // The server answers at the header and closes with most of the body
  // unread; its answer is what the client returns.
  auto big = client.Do(Context::background(), {"POST", "/big", {}, std::string(4 << 20, 'x')});
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->body, "POST /big 0 truncated ");
  // A body that is only the start of a longer one goes out with the length
  // it really has, never as a complete short one.
  ClientRequest partial{"POST", "/partial", {}, "abc"};
  partial.bodyIncomplete = true;
  // 5000 is over the 1024 limit, so the server refuses at the header. Sent with its real 3 bytes
  // as the length, the request would echo "POST /partial 3 " instead.
  partial.declaredLength = 5000;
  auto cut = client.Do(Context::background(), partial);
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(cut->body, "POST /partial 0 truncated ");
}

}  // namespace
}  // namespace velmor::base::http
