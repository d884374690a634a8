// The life of one client connection: requests read and answered in turn on
// the connection's fiber while the client keeps it alive, and the policy
// that ends it (limits, time limits, keep-alive, draining, handler faults).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "http_server/connection_stream.hpp"
#include "http_server/request_reader.hpp"
#include "http_server/router.hpp"
#include "runtime/cancel.hpp"

namespace tavrin::http_server {

struct ConnectionPolicy {
  ReaderOptions reader;
  // How long the client may accept no byte of an answer before the
  // connection is dropped (and the answer's work told the client is gone).
  std::chrono::milliseconds sendTimeout = std::chrono::seconds(60);
  // Once set (the server is draining), every answer begun from then on says
  // "Connection: close" and ends its connection; after an answer begun
  // before, the connection takes one more request within the drain's grace.
  const std::atomic<bool>* draining = nullptr;
  // Told of each request's cancellation source when its handler starts, and
  // of nullptr when the answer is done, so that whoever watches the
  // connection can cancel the work when the client goes away. The handler
  // sees the source's token as ResponseWriter::Cancellation(); a failed
  // write cancels it too.
  std::function<void(runtime::CancelSource*)> onRequest;
};

// Serves the requests of one connection until it closes or fails. A request
// the reader refuses gets its plain-text answer and ends the connection; so
// does a handler that throws (logged, no answer) and an answer that asks to
// close. Returns with the socket still open: its owner closes it.
void ServeConnection(ConnectionStream& stream, const Router& router,
                     const ConnectionPolicy& policy);

}  // namespace tavrin::http_server
