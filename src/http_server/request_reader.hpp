// Reading requests off a client connection: Beast's parser filling a Request,
// the target split into path and query, the time limits of each phase, and the
// refusals a request can earn before any handler sees it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

// GCC's -Wmaybe-uninitialized misfires on Beast's parser (an optional
// Content-Length) in sanitizer builds; the warning is GCC's, not Beast's.
#pragma GCC diagnostic push
#ifndef __clang__  // clang has no such warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/core/flat_buffer.hpp>
#pragma GCC diagnostic pop

#include "http_server/connection_stream.hpp"
#include "http_server/handler.hpp"

namespace tavrin::http_server {

class ServerMetrics;  // http_server/server_metrics.hpp
enum class TimeLimit;

struct RequestLimits {
  // Far above what real clients send, small enough that a flood of header
  // bytes cannot exhaust memory. Chunk extensions and trailer fields count
  // against it too: they are header-like bytes that would otherwise be
  // unbounded.
  uint32_t headerBytes = 1 << 20;
  // Chat requests carry images as base64 inside the JSON body; 64 MiB leaves
  // room for several large ones while bounding what one request may hold.
  uint64_t bodyBytes = 64ull << 20;
};

// How long a client may keep the server waiting in each phase of a request
// (nginx's defaults: client_header_timeout, client_body_timeout,
// keepalive_timeout). None of them bounds how long an answer may take.
struct ReadTimeouts {
  // From the connection's start (or the next request's first byte) to the
  // end of the headers; past it a request gets 408.
  std::chrono::milliseconds header = std::chrono::seconds(60);
  // The longest silence while a body arrives; past it the request gets 408.
  std::chrono::milliseconds body = std::chrono::seconds(60);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle = std::chrono::seconds(75);
};

// What serving a request body holds, by the piece as it arrives: its bytes
// and the working memory that reading and answering it take beside them
// (the records, texts and upstream request made from it). Bytes alone when
// none is given.
using BodyCost = std::function<uint64_t(std::string_view piece)>;

// The memory that the request bodies of all connections of a server hold at
// once (as their BodyCost counts it), bounded so that many large uploads
// cannot take all memory: a body that does not fit is refused with 503.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t bytes, BodyCost cost = {}) : left_(bytes), cost_(std::move(cost)) {}
  // What piece costs.
  uint64_t Cost(std::string_view piece) const { return cost_ ? cost_(piece) : piece.size(); }
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The part of the budget that one request holds, given back when it goes.
  class Share {
   public:
    Share() = default;
    explicit Share(BodyBudget* budget) : budget_(budget) {}
    Share(Share&& o) noexcept : budget_(o.budget_), held_(std::exchange(o.held_, 0)) {}
    Share& operator=(Share&& o) noexcept {
      if (this != &o) {
        Release();
        budget_ = o.budget_;
        held_ = std::exchange(o.held_, 0);
      }
      return *this;
    }
    ~Share() { Release(); }
    // Takes n more bytes; false (taking nothing) when the budget has no room.
    bool Grow(uint64_t n);
    void Release();

   private:
    BodyBudget* budget_ = nullptr;
    uint64_t held_ = 0;
  };

  uint64_t Left() const { return left_.load(); }

 private:
  std::atomic<uint64_t> left_;
  const BodyCost cost_;
};

struct ReadResult {
  enum class Outcome {
    kRequest,  // request holds a whole request
    kClosed,   // the client closed, went quiet between requests or broke the connection
    kRefused,  // answer with RefuseRequest(refusal, refusalBody), then close
  };
  Outcome outcome = Outcome::kClosed;
  Request request;
  int version = 11;              // 10 for HTTP/1.0, 11 for HTTP/1.1
  bool keepAlive = false;        // the client allows another request on the connection
  std::string_view refusal;      // the status, e.g. "431 Request Header Fields Too Large"
  std::string_view refusalBody;  // the plain-text body of the refusal
  BodyBudget::Share body;        // the budget request.body holds
};

// Where a connection is on the road to its next request, for the server's
// choice of whom to drop when it is full.
enum class ReadPhase {
  kIdle,    // waiting for the first byte of a request
  kHeader,  // reading the request line and headers
  kBody,    // reading the body
  kDone,    // the request is read; its handler and answer follow
};

struct ReaderOptions {
  RequestLimits limits;
  ReadTimeouts timeouts;
  BodyBudget* budget = nullptr;  // none: bodies are bounded by limits only
  // While the connection waits between requests, this descriptor (-1 for
  // none) turning readable means the server is draining: the connection then
  // waits only a short grace for a request already on its way.
  int drainWake = -1;
  runtime::PollRegistration* drainWatch = nullptr;  // drainWake's registration, if any
  std::function<void(ReadPhase)> onPhase;           // told of every change of phase
  ServerMetrics* metrics = nullptr;                 // counts time limits and refusals
};

// Reads the requests of one connection in turn; bytes the client sent ahead
// (pipelining) wait in the reader for the next call.
class RequestReader {
 public:
  RequestReader(ConnectionStream& stream, ReaderOptions options);

  // Reads the next request whole, body included. A request that expects
  // "100-continue" is told to go on before its body is read.
  ReadResult Next();

 private:
  void phase(ReadPhase p);
  void timeLimitHit(TimeLimit which);
  ConnectionStream::Wait waitForRequest();
  // Waits (see ConnectionStream::WaitReadable) until bytes of a request, the
  // end or an error have come; the bytes go into the buffer.
  ConnectionStream::Wait awaitBytes(ConnectionStream::Clock::time_point deadline, int wake);

  ConnectionStream& stream_;
  const ReaderOptions options_;
  const ConnectionStream::Clock::time_point connected_;
  bool first_ = true;
  boost::beast::flat_buffer buffer_;
};

// Splits the request target into r.path and r.query. An absolute-form
// target ("http://host/p?q", RFC 9112 §3.2.2) loses its scheme and authority.
void SplitTarget(std::string_view target, Request& r);

}  // namespace tavrin::http_server
