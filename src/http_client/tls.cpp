#include "http_client/tls.hpp"

#include <openssl/ssl.h>

#include "http_client/tls_sessions.hpp"

namespace tavrin::http_client {

namespace ssl = boost::asio::ssl;

Result<std::shared_ptr<ssl::context>> NewClientTlsContext(const std::string& caFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression, ec);
  if (!ec && SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return Error("TLS setup: cannot require TLS 1.2", ErrorKind::kTls);
  }
  // OpenSSL frees a connection's record buffers (some 34 KiB) once a record
  // is consumed; the read that then waits sets its buffer up again, which
  // the connection's TLS read gives back (SSL_free_buffers) while it waits.
  if (!ec) SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  // Sessions go to the cache each connection is attached to, if any.
  if (!ec) TlsSessionCache::Enable(ctx->native_handle());
  if (!ec) ctx->set_verify_mode(ssl::verify_peer, ec);
  if (!ec) {
    if (caFile.empty()) {
      ctx->set_default_verify_paths(ec);
    } else {
      ctx->load_verify_file(caFile, ec);
    }
  }
  if (ec) return Error("TLS setup: " + ec.message(), ErrorKind::kTls);
  return ctx;
}

}  // namespace tavrin::http_client
