// The floor for the daemon's control socket: the least a Boost.Beast HTTP/1.1
// server on a Unix socket can do per request. One thread, one io_context,
// each connection reads a request and writes a reply fixed in advance, and
// keeps the connection open. bench/run gives it the very bytes the daemon
// answered, so that a comparison measures the serving path and nothing else.
//
//   bare_server SOCKET METHOD TARGET REPLY_FILE [METHOD TARGET REPLY_FILE]...
//
// A request that matches no METHOD TARGET pair ends its connection.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;
using Replies = std::map<std::pair<std::string, std::string>, std::string>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Local::socket socket, const Replies& replies) : socket_(std::move(socket)), replies_(replies) {}

  void read() {
    request_ = {};
    http::async_read(socket_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->reply();
    });
  }

 private:
  void reply() {
    auto found = replies_.find({std::string(request_.method_string()), std::string(request_.target())});
    if (found == replies_.end()) return;
    asio::async_write(socket_, asio::buffer(found->second),
                      [self = shared_from_this(), keep = request_.keep_alive()](beast::error_code ec, std::size_t) {
                        if (!ec && keep) self->read();
                      });
  }

  Local::socket socket_;
  const Replies& replies_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

void accept(Local::acceptor& acceptor, const Replies& replies) {
  acceptor.async_accept([&](beast::error_code ec, Local::socket socket) {
    if (!ec) std::make_shared<Session>(std::move(socket), replies)->read();
    accept(acceptor, replies);
  });
}

bool loadReplies(int argc, char** argv, Replies& replies) {
  for (int i = 2; i + 2 < argc; i += 3) {
    std::ifstream in(argv[i + 2], std::ios::binary);
    if (!in) return false;
    replies[{argv[i], argv[i + 1]}] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return !replies.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Replies replies;
  if (argc < 5 || (argc - 2) % 3 != 0 || !loadReplies(argc, argv, replies)) {
    std::fprintf(stderr, "usage: bare_server SOCKET METHOD TARGET REPLY_FILE [METHOD TARGET REPLY_FILE]...\n");
    return 2;
  }
  try {
    asio::io_context ioc{1};
    std::remove(argv[1]);
    Local::acceptor acceptor(ioc, Local::endpoint(argv[1]));
    accept(acceptor, replies);
    asio::signal_set stop(ioc, SIGINT, SIGTERM);
    stop.async_wait([&](beast::error_code, int) { ioc.stop(); });
    ioc.run();
    std::remove(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bare_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
