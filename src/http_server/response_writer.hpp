// Writing the answer to one request on a client connection: the status line
// and headers, then the body framed by Content-Length when the handler's
// whole answer is known, or by chunks once it streams.
//
// A whole answer goes out with a Content-Length once the handler returns;
// after a Flush (or once the answer outgrows the writer's buffer) the
// response turns to chunked transfer encoding and every Flush puts the bytes
// on the wire at once. HTTP/1.0 has no chunks: a streamed answer there ends
// with the connection. A Flush also gives the buffer's room back: a handler
// flushes when it has nothing more to write for now (a stream that waits
// for its next event), and a held stream then holds no write buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http_server/connection_stream.hpp"
#include "http_server/handler.hpp"
#include "runtime/cancel.hpp"

namespace tavrin::http_server {

class ConnectionResponseWriter final : public ResponseWriter, public Flusher {
 public:
  // head: the request was HEAD (headers only); version: 10 or 11;
  // clientKeepAlive: the client allows another request on the connection.
  // cancel (may be null) is the request's: the writer cancels it once a
  // write fails, and hands out its token as Cancellation().
  ConnectionResponseWriter(ConnectionStream& stream, bool head, int version, bool clientKeepAlive,
                           runtime::CancelSource* cancel = nullptr);

  base::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  Flusher* GetFlusher() override { return this; }
  void Flush() override;
  runtime::CancelToken Cancellation() const override {
    return cancel_ != nullptr ? cancel_->Token() : runtime::CancelToken();
  }

  // Ends the response: a whole answer goes out now with its Content-Length,
  // a streamed one gets its last chunk. True when the connection may serve
  // another request.
  bool Finish();

 private:
  // The fields the framing decides, and which of the handler's own they replace.
  struct Framing {
    std::string length;       // Content-Length; "" for none
    std::string_view coding;  // Transfer-Encoding; "" for none
    std::string connection;   // Connection; "" for none
    bool dropLength = false;
  };
  Framing framing(bool whole);
  std::string header(bool whole);
  // What Flush puts on the wire, keeping the buffer's room.
  void sendBuffered();
  void send(const std::string& head, bool last);

  ConnectionStream& stream_;
  runtime::CancelSource* const cancel_;
  const bool head_;
  const int version_;
  base::Headers headers_;
  int status_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool closeAfter_;
  bool failed_ = false;
  std::string buf_;
  size_t headBytes_ = 0;
};

// The Date header value (RFC 9110 §5.6.7) for now, independent of the C locale.
std::string HttpDate();

}  // namespace tavrin::http_server
