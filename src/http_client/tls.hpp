// The TLS settings of the upstream HTTP client: one OpenSSL context shared by
// every connection, verifying the peer against the system's CA store.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace tavrin::http_client {

// A client context that always verifies the peer's certificate chain. With
// caFile empty it trusts the system's CA store, where OpenSSL's own
// SSL_CERT_FILE and SSL_CERT_DIR variables, when set, name other files (tests
// point them at a CA of their own); otherwise it trusts the CAs in caFile.
// TLS 1.2 is the oldest version offered. Its connections resume the sessions
// of the TlsSessionCache they are attached to (tls_sessions.hpp).
Result<std::shared_ptr<boost::asio::ssl::context>> NewClientTlsContext(const std::string& caFile);

}  // namespace tavrin::http_client
