#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/base/http.hpp"

namespace velmor::base::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Local = asio::local::stream_protocol;

}  // namespace

Result<Response> roundTrip(const std::string& socketPath, const ClientRequest& request,
                           std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::basic_stream<Local> stream(ioc);
  bhttp::request<bhttp::string_body> req;
  req.version(11);
  req.method_string(request.method);
  req.target(request.target);
  for (const auto& h : request.headers) req.insert(h.name, h.value);
  req.body() = request.body;
  req.prepare_payload();
  if (request.body.empty() && request.method == "POST") req.content_length(0);

  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  beast::error_code failure;
  std::string failedStep;
  auto deadline = std::chrono::steady_clock::now() + timeout;

  stream.expires_at(deadline);
  stream.async_connect(Local::endpoint(socketPath), [&](beast::error_code ec) {
    if (ec) return void((failure = ec, failedStep = "dial unix " + socketPath + ": connect"));
    stream.expires_at(deadline);
    bhttp::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      if (ec) return void((failure = ec, failedStep = "write unix " + socketPath));
      stream.expires_at(deadline);
      bhttp::async_read(stream, buffer, res, [&](beast::error_code ec, std::size_t) {
        if (ec) failure = ec, failedStep = "read unix " + socketPath;
      });
    });
  });
  ioc.run();
  if (failure) {
    std::string why = failure == beast::error::timeout ? "i/o timeout" : failure.message();
    return fail(failedStep + ": " + why);
  }
  Response out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  out.body = std::move(res.body());
  return out;
}

}  // namespace velmor::base::http
