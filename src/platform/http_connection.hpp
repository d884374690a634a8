// The life of one client connection: requests read and answered in turn on
// the connection's thread while the client keeps it alive, and the policy
// that ends it (limits, keep-alive, handler faults).
#pragma once

#include "platform/client_stream.hpp"
#include "platform/http_request_reader.hpp"
#include "platform/router.hpp"

namespace tavrin::platform {

struct ConnectionPolicy {
  RequestLimits limits;
};

// Serves the requests of one connection until it closes or fails. A request
// the reader refuses gets its plain-text answer and ends the connection; so
// does a handler that throws (logged, no answer) and an answer that asks to
// close. Returns with the socket still open: its owner closes it.
void ServeConnection(ClientStream& stream, const Router& router, const ConnectionPolicy& policy);

}  // namespace tavrin::platform
