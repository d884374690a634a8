// The upstream HTTP client on libcurl: one instance shared by every request
// thread, with a pool of reusable easy handles (each keeps its connections
// alive between transfers) and a replaceable dial hook through which every new
// connection can be made (the SOCKS5 dialer plugs in there).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/http_client.hpp"

namespace tavrin::platform {

// The dial hook (DialFunc) under libcurl: curl 7.88 calls connect() once more
// on the socket it is given, so the socket must have been connected
// non-blocking (connect() giving EINPROGRESS, then poll): a socket connected
// by a blocking connect() makes that second call fail with EISCONN. The
// socket may be left non-blocking.

struct CurlClientOptions {
  // The whole of one transfer: connecting, TLS, sending, the reply headers and
  // reading the body to its end. 300 s bounds the longest answer the Space
  // streams while still freeing a thread whose upstream has hung.
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  // Covers TCP, the dial hook and the TLS handshake together; curl has no
  // TLS-only limit, and 10 s is the handshake limit the transport promises.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  // Redirects followed before giving up; 10 is the common browser/Go limit.
  long maxRedirects = 10;
  // Asks for gzip and unpacks it transparently.
  bool acceptGzip = true;
  // Certificate and host-name verification; tests of plain HTTP never need it
  // off, it is here only for tests with their own CA (caInfo).
  bool verifyTls = true;
  std::string caInfo;  // a CA bundle file instead of the system's; empty: system

  // Idle easy handles kept per scheme+host+port(+dialKey): 2, the usual
  // per-host default of HTTP client libraries.
  size_t maxIdlePerKey = 2;
  // Idle easy handles kept in all; the oldest goes first when more return.
  size_t maxIdleTotal = 100;
  // An idle handle (and its connection) unused this long is closed; 90 s is
  // below the idle time-out of common servers and load balancers.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(90);
  // The pool's clock; tests replace it to age idle handles. Empty: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;

  // A non-200 body is kept only for the error text "HTTP status %d: %s"; the
  // first 1 MiB says all a person needs, and a hostile or broken upstream must
  // not make us buffer without bound. Reading stops there.
  size_t maxErrorBody = size_t{1} << 20;

  // When set, every new connection is made by dial instead of by curl, and
  // only HTTP/1.1 is spoken. dialKey names the hook (e.g. the proxy URL) so
  // pooled connections are never shared between different ways of dialing.
  DialFunc dial;
  std::string dialKey;
};

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(CurlClientOptions options = {});
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Result<ClientResponse> Do(const ClientRequest& req, const ClientHooks& hooks) override;

  // Easy handles waiting in the pool (for tests and diagnostics).
  size_t IdleHandles() const;

 private:
  class Pool;
  CurlClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace tavrin::platform
