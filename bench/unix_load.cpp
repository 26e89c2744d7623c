// Closed-loop HTTP/1.1 load on a Unix socket. Each of N kept-alive
// connections sends a request, reads the whole reply (by its
// Content-Length) and sends the next, for a warm-up and then a measured
// time. Prints one JSON line: requests per second and the latency
// percentiles of the requests that started and ended inside the measured
// time. One thread drives every connection, so that the client takes as
// little of the machine as it can from the server it measures.
//
//   unix_load -socket PATH -connections 4 -ms 2000 -warmup-ms 500
//             -method POST -target /v1/x -body x -status 400
#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/flags.hpp"
#include "internal/base/text.hpp"

namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

struct Options {
  std::string socket;
  long long connections = 1;
  long long ms = 2000;
  long long warmupMs = 500;
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  long long status = 0;  // 0: any status is fine
};

// What every connection adds to; all of it lives on the one I/O thread.
struct Run {
  Clock::time_point measureFrom;
  Clock::time_point until;
  std::string request;
  int expectStatus = 0;
  std::vector<double> latenciesUs;
  long long errors = 0;
  long long reconnects = 0;
  // Connections still running; the last one to end stops the deadline.
  long long running = 0;
  asio::steady_timer* deadline = nullptr;

  void ended() {
    if (--running == 0) deadline->cancel();
  }
};

std::string requestBytes(const Options& o) {
  std::string r = o.method + " " + o.target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!o.body.empty() || o.method == "POST") {
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(o.body.size()) + "\r\n";
  }
  return r + "\r\n" + o.body;
}

// The status code, Content-Length and whether the server closes after
// this reply, from a header block that ends in an empty line.
struct ReplyHead {
  int status = 0;
  std::size_t contentLength = 0;
  bool closes = false;
};

ReplyHead parseHead(std::string_view head) {
  ReplyHead h;
  if (head.size() > 12) h.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  std::string lower = velmor::base::toLower(head);
  constexpr std::string_view kLength = "\r\ncontent-length:";
  auto at = lower.find(kLength);
  if (at != std::string::npos) h.contentLength = std::strtoull(lower.c_str() + at + kLength.size(), nullptr, 10);
  h.closes = lower.find("\r\nconnection: close") != std::string::npos;
  return h;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& ioc, Local::endpoint endpoint, Run& run)
      : socket_(ioc), endpoint_(std::move(endpoint)), run_(run) {}

  void start() {
    socket_.async_connect(endpoint_, [self = shared_from_this()](ErrorCode ec) {
      if (ec) return self->fail();
      self->send();
    });
  }

  void stop() {
    ErrorCode ignored;
    socket_.close(ignored);
  }

 private:
  void send() {
    sent_ = Clock::now();
    if (sent_ >= run_.until) return end();
    asio::async_write(socket_, asio::buffer(run_.request), [self = shared_from_this()](ErrorCode ec, std::size_t) {
      if (ec) return self->retry();
      self->readHead();
    });
  }

  void readHead() {
    asio::async_read_until(socket_, asio::dynamic_buffer(in_), "\r\n\r\n",
                           [self = shared_from_this()](ErrorCode ec, std::size_t headLength) {
                             if (ec) return self->retry();
                             self->readBody(headLength);
                           });
  }

  void readBody(std::size_t headLength) {
    ReplyHead head = parseHead(std::string_view(in_).substr(0, headLength));
    std::size_t whole = headLength + head.contentLength;
    auto done = [self = shared_from_this(), head, whole](ErrorCode ec, std::size_t) {
      if (ec) return self->retry();
      self->finish(head, whole);
    };
    if (in_.size() >= whole) return done({}, 0);
    asio::async_read(socket_, asio::dynamic_buffer(in_), asio::transfer_exactly(whole - in_.size()), done);
  }

  void finish(const ReplyHead& head, std::size_t whole) {
    auto now = Clock::now();
    in_.erase(0, whole);
    if (run_.expectStatus != 0 && head.status != run_.expectStatus) ++run_.errors;
    if (sent_ >= run_.measureFrom && now <= run_.until) {
      run_.latenciesUs.push_back(std::chrono::duration<double, std::micro>(now - sent_).count());
    }
    if (head.closes) return reconnect();
    send();
  }

  // A server may close a kept-alive connection between requests; the
  // request is sent again on a new one, and the reconnection counted.
  void retry() {
    if (Clock::now() >= run_.until) return end();
    if (!in_.empty()) return fail();
    reconnect();
  }

  void reconnect() {
    ++run_.reconnects;
    ErrorCode ignored;
    socket_.close(ignored);
    in_.clear();
    start();
  }

  void fail() {
    ++run_.errors;
    end();
  }

  void end() {
    stop();
    run_.ended();
  }

  Local::socket socket_;
  Local::endpoint endpoint_;
  Run& run_;
  std::string in_;
  Clock::time_point sent_;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(rank, sorted.size() - 1)];
}

Options parseOptions(int argc, char** argv) {
  Options o;
  velmor::base::FlagSet flags("unix_load");
  flags.addString("socket", &o.socket, "Unix socket of the server");
  flags.addInt("connections", &o.connections, "kept-alive connections, each in a closed loop");
  flags.addInt("ms", &o.ms, "measured time in milliseconds");
  flags.addInt("warmup-ms", &o.warmupMs, "unmeasured time before it");
  flags.addString("method", &o.method, "request method");
  flags.addString("target", &o.target, "request target");
  flags.addString("body", &o.body, "request body");
  flags.addInt("status", &o.status, "the status every reply must have (0: any)");
  if (!velmor::base::parseFlagsOrExit(flags, argc, argv).empty() || o.socket.empty() || o.connections < 1 ||
      o.ms < 1 || o.warmupMs < 0) {
    std::fprintf(stderr, "%s", flags.usage().c_str());
    std::exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  Run run;
  run.request = requestBytes(o);
  run.expectStatus = static_cast<int>(o.status);
  auto start = Clock::now();
  run.measureFrom = start + std::chrono::milliseconds(o.warmupMs);
  run.until = run.measureFrom + std::chrono::milliseconds(o.ms);

  asio::io_context ioc{1};
  // A server that stops answering must not hold the run up for ever.
  asio::steady_timer deadline(ioc, run.until + std::chrono::seconds(5));
  run.deadline = &deadline;
  run.running = o.connections;
  std::vector<std::shared_ptr<Connection>> connections;
  for (long long i = 0; i < o.connections; ++i) {
    connections.push_back(std::make_shared<Connection>(ioc, Local::endpoint(o.socket), run));
    connections.back()->start();
  }
  bool late = false;
  deadline.async_wait([&](ErrorCode ec) {
    if (ec) return;
    late = true;
    for (auto& c : connections) c->stop();
  });
  ioc.run();

  std::sort(run.latenciesUs.begin(), run.latenciesUs.end());
  double seconds = static_cast<double>(o.ms) / 1000.0;
  std::printf(
      "{\"connections\":%lld,\"seconds\":%.3f,\"requests\":%zu,\"rps\":%.1f,\"p50_us\":%.1f,\"p90_us\":%.1f,"
      "\"p99_us\":%.1f,\"errors\":%lld,\"reconnects\":%lld,\"late\":%s}\n",
      o.connections, seconds, run.latenciesUs.size(), static_cast<double>(run.latenciesUs.size()) / seconds,
      percentile(run.latenciesUs, 50), percentile(run.latenciesUs, 90), percentile(run.latenciesUs, 99), run.errors,
      run.reconnects, late ? "true" : "false");
  return run.errors == 0 && !late && !run.latenciesUs.empty() ? 0 : 1;
}
