// The upstream HTTP client interface. The implementation lives in
// beast_client.hpp; tests may stand in for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "runtime/cancel.hpp"

namespace tavrin::http_client {

struct ClientRequest {
  std::string method;  // "GET", "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with Content-Length (never chunked) when the method is not GET
  // The most bytes of a 200 body the caller takes, counted as they reach
  // onBody (after unpacking, so a packed body cannot slip past it); past it
  // the exchange ends with a bodyError of kind kTooLarge. 0: no bound.
  size_t maxBody = 0;
  // Instead of body, a body that every attempt of a call shares (a long
  // payload is then held once, not once more per attempt); set, it is sent.
  std::shared_ptr<const std::string> sharedBody = nullptr;

  std::string_view Body() const { return sharedBody ? std::string_view(*sharedBody) : body; }
};

struct ClientResponse {
  int status = 0;
  // A reply whose status is not 200: its body, collected whole (capped).
  std::string body;
  // A reply whose status is not 200: its Retry-After header as sent (the
  // peer's word on when to come back), empty when it sent none.
  std::string retryAfter;
  // A 200 reply whose body ended early (time limit, reset, cancellation):
  // what ended it.
  // The bytes before it have already reached the sink.
  std::optional<Error> bodyError;
};

// Receives the body of a reply with status 200, piece by piece as it arrives.
using BodySink = std::function<void(std::string_view)>;

// Makes one new TCP connection to host:port (host as it appears in the URL,
// IPv6 literals without brackets) by deadline and gives the connected socket,
// or an error that then becomes the exchange's error unchanged. The client's
// replaceable connection step; the SOCKS5 dialer plugs in here.
using DialFunc = std::function<Result<base::UniqueFd>(
    std::string_view host, uint16_t port, std::chrono::steady_clock::time_point deadline)>;

// What the caller hears of one exchange, and how it ends it early. Every hook
// is optional and runs on the fiber (or thread) that called Do.
struct ClientHooks {
  // The final reply's status line and headers have arrived (redirects that
  // are followed and 1xx replies do not count). Called at most once, before
  // the first body byte reaches onBody.
  std::function<void(int status)> onHeaders;
  // The body of a 200 reply, piece by piece.
  BodySink onBody;
  // During a 200 body: every byte received so far has gone to onBody, and
  // the next read waits for the server. A caller that passes the body on
  // can hold the pieces of one read back until here and send them together.
  std::function<void()> onCaughtUp;
  // Cancelling it ends the exchange within a second in every phase (connect,
  // TLS, waiting for the reply, reading the body); the connection is then
  // closed, not kept for reuse. Before the reply status: Do gives an error of
  // kind kCancelled; during a 200 body: the response's bodyError is of that
  // kind.
  runtime::CancelToken cancel;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends req and runs the exchange to its end. A 200 body goes to
  // hooks.onBody as it arrives; any other body is collected into the
  // response. Gives an error only when no reply status was received, with a
  // kind: kConnect (refused, unreachable, name or proxy failure), kTls,
  // kTimeout, kClosed (the peer closed or reset before the status),
  // kProtocol (a reply that is not HTTP), kCancelled, kOther (a request that
  // cannot be sent, e.g. a malformed URL). A bodyError carries kTimeout,
  // kClosed, kProtocol or kCancelled likewise. Safe to call from many
  // threads at once.
  virtual Result<ClientResponse> Do(const ClientRequest& req, const ClientHooks& hooks) = 0;
};

}  // namespace tavrin::http_client
