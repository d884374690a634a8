// The upstream HTTP client on Boost.Beast and Asio, one instance shared by
// every request. Each exchange runs on the calling fiber (or thread) over one
// pooled connection (a TCP socket, TLS through Asio's OpenSSL layer where the
// URL asks for it), whose reads and writes wait in poll() until the attempt's
// deadline; a cancelled exchange shuts its socket down, which wakes the wait.
// A held stream costs the one socket: no helper descriptors, no threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http_client/client.hpp"
#include "http_client/pool.hpp"
#include "http_client/tls_sessions.hpp"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}  // namespace ssl
}  // namespace boost::asio
namespace boost::system {
class error_code;
}  // namespace boost::system

namespace tavrin::http_client {

struct BeastClientOptions {
  // The whole of one attempt: connecting, TLS, sending, the reply headers,
  // every redirect and reading the body to its end. 300 s bounds the longest
  // answer the Space streams while still freeing a connection whose upstream
  // has hung.
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  // The TCP connect, or the dial hook, of one new connection.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  // The TLS handshake of one new connection.
  std::chrono::milliseconds tlsTimeout = std::chrono::seconds(10);
  // Redirects followed before giving up; 10 is the common browser limit.
  int maxRedirects = 10;
  // Asks for gzip and unpacks it.
  bool acceptGzip = true;
  // A CA bundle file trusted instead of the system's store; empty: the
  // system's (which SSL_CERT_FILE can replace). The peer is always verified.
  std::string caInfo;

  // Idle connections kept at most, all origins together (all traffic goes
  // to one); the pool keeps fewer while fewer were busy at once lately
  // (pool.hpp). 1024 holds the connections of 512 chats at once (a join and
  // a stream each) and stays far below the descriptors a server has.
  size_t maxIdle = 1024;
  // An idle connection unused this long is closed; 90 s is below the idle
  // time-out of common servers and load balancers.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(90);
  // The pool's clock; tests replace it to age connections. Empty: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;

  // A non-200 body is kept only for the error text "HTTP status %d: %s"; the
  // first 1 MiB says all a person needs, and a hostile or broken upstream
  // must not make us buffer without bound. Reading stops there.
  size_t maxErrorBody = size_t{1} << 20;

  // When set, every new connection is made by dial instead of by the client.
  // dialKey names the hook (e.g. the proxy URL) so pooled connections are
  // never shared between different ways of dialing.
  DialFunc dial;
  std::string dialKey;
};

class BeastClient final : public HttpClient {
 public:
  explicit BeastClient(BeastClientOptions options = {});
  ~BeastClient() override;
  BeastClient(const BeastClient&) = delete;
  BeastClient& operator=(const BeastClient&) = delete;

  Result<ClientResponse> Do(const ClientRequest& req, const ClientHooks& hooks) override;

  // Idle connections waiting in the pool (for tests and diagnostics).
  size_t IdleConnections() const { return pool_.Idle(); }

 private:
  struct Hop;
  struct Lease;
  struct Reply;
  struct Target;
  Result<std::unique_ptr<ClientConn>> connect(const Target& t,
                                              std::chrono::steady_clock::time_point deadline,
                                              const runtime::CancelToken& cancel);
  // The steps of an exchange before its body are kept out of line too: the
  // exchange's frame waits on a held stream's stack while the body is read.
  [[gnu::noinline]] std::string requestHead(const Target& t, std::string_view& body) const;
  // One hop: take or make a connection, send the request, read the final
  // headers and the body, give the connection back to the pool.
  Result<Hop> exchange(const Target& t, std::chrono::steady_clock::time_point deadline,
                       const ClientHooks& hooks);
  [[gnu::noinline]] Result<Lease> takeOrConnect(const Target& t, bool mayReuse,
                                                std::chrono::steady_clock::time_point deadline,
                                                const runtime::CancelToken& cancel);
  [[gnu::noinline]] static boost::system::error_code readFinalHeaders(ClientConn& conn,
                                                                      std::optional<Reply>& reply,
                                                                      bool headRequest);
  [[gnu::noinline]] static Hop hopOf(const Reply& reply, const ClientHooks& hooks);
  bool deliverBody(ClientConn& conn, Reply& reply, const Target& t, const ClientHooks& hooks,
                   Hop& hop);
  // Kept out of line, as is checkRequest: Do's frame stays on a held
  // stream's stack while the body is read, their locals need not.
  [[gnu::noinline]] static Result<std::string> followRedirect(Target& t, const Hop& hop,
                                                              std::string_view from,
                                                              const std::string& firstOrigin);
  [[gnu::noinline]] static Status checkRequest(const ClientRequest& req);
  // Points t at req's URL, once req is found fit to send.
  [[gnu::noinline]] static Status aim(const ClientRequest& req, const ClientHooks& hooks,
                                      Target& t);
  // Points t at the redirect that ended hop (the redirects-th), current at
  // its URL; an error when it is not to be followed. firstOrigin: the
  // origin of the first hop, which the first redirect sets.
  [[gnu::noinline]] Status redirect(Target& t, const Hop& hop, int redirects, std::string& current,
                                    std::string& firstOrigin) const;

  // The TLS context, made on the first https connection: a client that
  // speaks only plain HTTP never sets up OpenSSL.
  Result<boost::asio::ssl::context*> tlsContext();

  BeastClientOptions options_;
  std::unique_ptr<boost::asio::io_context> ioc_;  // gives sockets an executor; never run
  std::once_flag tlsOnce_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::optional<Error> tlsError_;  // why tls_ could not be made
  // The sessions new connections resume, by the pool's key (the origin and
  // the dial path); it outlives the pool's connections.
  TlsSessionCache tlsSessions_;
  ConnectionPool pool_;
};

}  // namespace tavrin::http_client
