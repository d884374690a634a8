#include "platform/http_connection.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <exception>
#include <string>

#include "platform/http_response_writer.hpp"
#include "platform/log.hpp"

namespace tavrin::platform {

void ServeConnection(ClientStream& stream, const Router& router, const ConnectionPolicy& policy) {
  const std::string remote = stream.RemoteAddress();
  RequestReader reader(stream, policy.limits);
  for (;;) {
    ReadResult next = reader.Next();
    if (next.outcome == ReadResult::Outcome::kClosed) return;
    if (next.outcome == ReadResult::Outcome::kRefused) {
      RefuseRequest(stream, next.refusal, next.refusalBody);
      return;
    }
    const Request& req = next.request;
    ConnectionResponseWriter w(stream, req.method == "HEAD", next.version, next.keepAlive);
    try {
      router.ServeHTTP(w, req);
    } catch (const std::exception& e) {
      Log("http: panic serving " + remote + ": " + e.what());
      return;
    } catch (...) {
      Log("http: panic serving " + remote + ": unknown exception");
      return;
    }
    if (!w.Finish()) {
      stream.ShutdownSend();
      return;
    }
  }
}

}  // namespace tavrin::platform
