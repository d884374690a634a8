// Reading requests off a client connection: Beast's parser filling a Request,
// the target split into path and query, and the refusals a request can earn
// before any handler sees it.
#pragma once

#include <cstdint>
#include <string_view>

// GCC's -Wmaybe-uninitialized misfires on Beast's parser (an optional
// Content-Length) in sanitizer builds; the warning is GCC's, not Beast's.
#pragma GCC diagnostic push
#ifndef __clang__  // clang has no such warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/core/flat_buffer.hpp>
#pragma GCC diagnostic pop

#include "platform/client_stream.hpp"
#include "platform/http.hpp"

namespace tavrin::platform {

struct RequestLimits {
  // Go's net/http default (DefaultMaxHeaderBytes): far above what real
  // clients send, small enough that a flood of header bytes cannot exhaust
  // memory.
  uint32_t headerBytes = 1 << 20;
  // Chat requests carry images as base64 inside the JSON body; 64 MiB leaves
  // room for several large ones while bounding what one request may hold.
  uint64_t bodyBytes = 64ull << 20;
};

struct ReadResult {
  enum class Outcome {
    kRequest,  // request holds a whole request
    kClosed,   // the client closed or the connection broke: nothing to answer
    kRefused,  // answer with RefuseRequest(refusal, refusalBody), then close
  };
  Outcome outcome = Outcome::kClosed;
  Request request;
  int version = 11;              // 10 for HTTP/1.0, 11 for HTTP/1.1
  bool keepAlive = false;        // the client allows another request on the connection
  std::string_view refusal;      // the status, e.g. "431 Request Header Fields Too Large"
  std::string_view refusalBody;  // the plain-text body of the refusal
};

// Reads the requests of one connection in turn; bytes the client sent ahead
// (pipelining) wait in the reader for the next call.
class RequestReader {
 public:
  RequestReader(ClientStream& stream, RequestLimits limits);

  // Reads the next request whole, body included. A request that expects
  // "100-continue" is told to go on before its body is read.
  ReadResult Next();

 private:
  ClientStream& stream_;
  const RequestLimits limits_;
  boost::beast::flat_buffer buffer_;
};

// Splits the request target into r.path and r.query. An absolute-form
// target ("http://host/p?q", RFC 9112 §3.2.2) loses its scheme and authority.
void SplitTarget(std::string_view target, Request& r);

}  // namespace tavrin::platform
