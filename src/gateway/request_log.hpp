// Request ids and the access log. Every answer carries an X-Request-Id: the
// client's own when it sent a sane one, else a fresh random id; the error log
// lines of a request name it. The access log, when the operator switches it
// on, writes one line per request once its answer is complete.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http_server/handler.hpp"
#include "http_server/router.hpp"

namespace tavrin::gateway {

class GatewayMetrics;  // gateway/metrics.hpp

inline constexpr std::string_view kRequestIDHeader = "X-Request-Id";

// True for an id taken over from a client: 1 to 128 characters, each a letter,
// a digit, '.', '_' or '-'. Anything else could split or forge a log line.
bool IsSaneRequestID(std::string_view id);

// The request id of the answer being written to w; "" when the request did not
// pass through the wrapper.
std::string RequestID(http_server::ResponseWriter& w);

// Where the access lines go: base::Log in the process, a recorder in tests.
using LogSink = std::function<void(std::string_view)>;

// The router's wrapper: chooses the request id, sets it on the answer and has
// the request served; with accessLog on, then writes the access line
//   access request_id=ID method=M path=P status=S duration_ms=D bytes=N stream=B
// (path without the query, bytes outside printable ASCII %-escaped; bytes =
// body bytes handed to the connection; stream = the answer was an event
// stream). It never carries a header value other than the id, nor any body.
// With metrics, every request is also counted by route, method and status.
http_server::Router::Around NewRequestWrapper(bool accessLog, LogSink log,
                                              std::shared_ptr<GatewayMetrics> metrics = nullptr);

}  // namespace tavrin::gateway
