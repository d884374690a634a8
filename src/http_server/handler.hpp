// The HTTP types that handlers see: the request and the response writer
// (header fields: base/http_fields.hpp). The Beast server (server.hpp)
// implements them; tests implement ResponseWriter with a recorder.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_fields.hpp"
#include "runtime/cancel.hpp"

namespace tavrin::http_server {

using base::Headers;

struct Request {
  std::string method;  // as received, letter case kept
  std::string target;  // request target as received: path and query
  std::string path;    // target up to '?'
  std::string query;   // after '?', without it; empty when there is none
  base::Headers headers;
  // Mutable so that a handler that has read the body may free it while it
  // goes on serving the request (ReleaseBody): a long body is the largest
  // thing a request holds, and the handler's own reading of it the next.
  mutable std::string body;
};

// Frees r's body; r.body is empty after it. A long body's pages go back to
// the system at once when the allocator gives blocks that long pages of
// their own (tavrin's start-up sets M_MMAP_THRESHOLD): left in its heap they
// would stay resident, a hole that what the handler builds next (a little
// larger) does not fit in.
void ReleaseBody(const Request& r);

// Pushes written bytes to the client at once.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual void Flush() = 0;
};

// The response of one exchange: headers
// may change until the status is sent; WriteHeader sends it (at most once);
// the first Write sends status 200 when none was sent. Writes to a client that
// has gone away are dropped silently.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual base::Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
  // The writer's flush capability, or nullptr when it has none.
  virtual Flusher* GetFlusher() { return nullptr; }
  // Cancelled once the answer can no longer reach the client: its connection
  // closed or reset, or a write to it failed. The handler passes it to the
  // work it starts (upstream requests, retry pauses), which then stops within
  // a second. The default never cancels (writers with no connection).
  virtual runtime::CancelToken Cancellation() const { return {}; }
};

// A plain-text error answer: status and the message followed
// by one line feed. Content-Length is dropped, Content-Type set to
// "text/plain; charset=utf-8" and X-Content-Type-Options to "nosniff"; other
// headers set before (CORS) stay.
void WriteError(ResponseWriter& w, int status, std::string_view message);

// A JSON answer (an error object, most often): status and body followed by
// one line feed, Content-Length dropped and Content-Type "application/json";
// other headers set before stay.
void WriteJson(ResponseWriter& w, int status, std::string body);

}  // namespace tavrin::http_server
