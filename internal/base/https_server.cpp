// The TLS half of http::Server, in a library of its own so that a program
// that serves no TLS does not link OpenSSL's TLS library.
#include <unistd.h>

#include <boost/beast/ssl.hpp>

#include "internal/base/http_session.hpp"

namespace velmor::base::http {
namespace {

using Tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<Tcp::socket>;

}  // namespace

struct TlsContext {
  asio::ssl::context ssl{asio::ssl::context::tls_server};
};

// Fails at the first step that does not hold, so a context that is returned has a TLS 1.2 floor
// and a certificate and key that match.
Result<std::shared_ptr<TlsContext>> makeTlsContext(std::string_view certificatePem, std::string_view keyPem) {
  auto ctx = std::make_shared<TlsContext>();
  boost::system::error_code ec;
  if (SSL_CTX_set_min_proto_version(ctx->ssl.native_handle(), TLS1_2_VERSION) != 1) {
    return fail("tls: cannot require TLS 1.2");
  }
  ctx->ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression, ec);
  // The first certificate in the PEM text must be the server's own; those after it are sent along
  // as its chain.
  ctx->ssl.use_certificate_chain(asio::buffer(certificatePem.data(), certificatePem.size()), ec);
  if (ec) return fail("tls: certificate: " + ec.message());
  ctx->ssl.use_private_key(asio::buffer(keyPem.data(), keyPem.size()), asio::ssl::context::pem, ec);
  if (ec) return fail("tls: private key: " + ec.message());
  if (SSL_CTX_check_private_key(ctx->ssl.native_handle()) != 1) {
    return fail("tls: private key does not match the certificate");
  }
  return ctx;
}

Status Server::ServeTLS(int listenFd, std::shared_ptr<TlsContext> tls) {
  VELMOR_ASSIGN_OR_RETURN(auto acceptor, adoptListener<Tcp::acceptor>(*impl_, listenFd, Tcp::v4()));
  // Starts one accept. Impl comes in as an argument because acceptOne is stored inside Impl, and a
  // captured shared pointer to it would keep it alive for good.
  impl_->acceptOne = [acceptor, tls](std::shared_ptr<Impl> self) {
    acceptor->async_accept([self, tls](boost::system::error_code ec, Tcp::socket socket) {
      // Tested before ec, since an accept ended by stopping reports an error too and should not
      // count as a failed accept.
      if (self->stopping) return;
      if (ec) return self->onAcceptFailed(self, ec);
      auto session = std::make_shared<Session<TlsStream>>(self, std::move(socket), tls->ssl);
      session->start([](std::shared_ptr<Session<TlsStream>> s) {
        // The captured s keeps the session alive until the handshake ends.
        s->stream().async_handshake(asio::ssl::stream_base::server,
                                    [s](beast::error_code ec) { s->onHandshake(ec); });
      });
      self->onAccepted(self, session);
    });
  };
  return impl_->serve(impl_);
}

}  // namespace velmor::base::http
