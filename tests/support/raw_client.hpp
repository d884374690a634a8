// The tests' HTTP/1.1 client: one TCP connection to 127.0.0.1 that sends
// bytes exactly as the test wrote them and reads the answers back byte for
// byte, so that framing, header order and misbehaving clients (half a
// request, a reset, a reader that never reads) can all be tested:
//
//   RawClient c(port);
//   Answer a = c.RoundTrip(RawRequest("GET", "/healthz"));
//   EXPECT_EQ(a.status, 200);
//   c.Send(RawRequest("POST", "/v1/chat/completions", body));
//   ASSERT_TRUE(c.WaitFor("data: [DONE]"));      // nothing consumed yet
//   Answer streamed = ParseAnswer(c.ReadAll());  // to the end of the connection
//
// Every read gives up after the client's patience, so a server that hangs
// fails its test instead of hanging it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "support/local_http_server.hpp"

namespace tavrin::testsupport {

// Far beyond what any exchange of the tests needs, short enough that a
// faulty server fails the test well inside CTest's limit.
constexpr std::chrono::milliseconds kClientPatience{30000};

// One answer as it arrived.
struct Answer {
  int status = 0;         // 0 when no whole status line and head arrived
  std::string reason;     // the status line's reason phrase
  std::string version;    // "HTTP/1.1"
  Fields headers;         // in order, names as sent
  std::string body;       // chunked framing undone
  bool chunked = false;   // Transfer-Encoding: chunked
  bool complete = false;  // the framing says the body arrived whole
  std::string head;       // the head's bytes, up to and including the blank line

  // The first value of the header name (ASCII letter case ignored), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Parses the first answer in raw. head says it answers a HEAD request (so it
// has no body whatever its headers say). A body that is neither chunked nor
// of a stated length runs to the end of raw.
Answer ParseAnswer(std::string_view raw, bool head = false);

// A request as clients write it: the request line, "Host: localhost",
// "Connection: close" (unless keepAlive), extraHeaders (each ending in CR LF),
// a Content-Length when there is a body or the method is POST, and the body.
std::string RawRequest(std::string_view method, std::string_view target, std::string_view body = "",
                       std::string_view extraHeaders = "", bool keepAlive = false);

struct RawClientOptions {
  // A receive buffer this small (bytes) makes a slow reader; 0 keeps the
  // system's.
  int receiveBuffer = 0;
  std::chrono::milliseconds patience = kClientPatience;
};

class RawClient {
 public:
  explicit RawClient(uint16_t port, RawClientOptions options = {});
  RawClient(RawClient&&) = default;
  RawClient& operator=(RawClient&&) = default;

  bool Connected() const { return connected_; }

  // Sends all of bytes; false when the connection fails first.
  bool Send(std::string_view bytes);

  // Reads until the bytes received and not yet consumed contain want;
  // consumes nothing. False at the end of the connection or the deadline.
  bool WaitFor(std::string_view want);
  // Reads until the unconsumed bytes contain marker and consumes them up to
  // and including it; at the end or the deadline consumes and gives what
  // came, without the marker.
  std::string ReadUntil(std::string_view marker);
  // Reads one whole answer and consumes it (a 100 Continue is an answer of
  // its own). An answer cut short comes back with complete false.
  Answer Read(bool head = false);
  // Send, then Read.
  Answer RoundTrip(std::string_view request, bool head = false);
  // Reads to the end of the connection (or the deadline) and consumes and
  // gives everything not consumed before.
  std::string ReadAll();

  // True when the server has closed its side and nothing unconsumed is left;
  // waits up to the patience for that.
  bool AtEof();
  // Drops the connection with a reset (SO_LINGER 0), the way a crashing
  // client goes.
  void Abort();
  // Closes the connection in the ordinary way.
  void Close() { fd_.reset(); }

  int Fd() const { return fd_.get(); }

 private:
  // Reads what arrives next into in_; false at the end, on error or when
  // the deadline passes.
  bool readSome(std::chrono::steady_clock::time_point deadline);
  std::chrono::steady_clock::time_point deadline() const;

  base::UniqueFd fd_;
  bool connected_ = false;
  std::chrono::milliseconds patience_;
  std::string in_;  // received, not yet consumed
};

// Connects, sends request and reads the whole answer to the end of the
// connection (request should say "Connection: close", as RawRequest does).
Answer Exchange(uint16_t port, std::string_view request, bool head = false);

}  // namespace tavrin::testsupport
