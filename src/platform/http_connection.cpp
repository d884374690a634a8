#include "platform/http_connection.hpp"

#include <exception>
#include <string>

#include "platform/http_response_writer.hpp"
#include "platform/log.hpp"

namespace tavrin::platform {

void ServeConnection(ClientStream& stream, const Router& router, const ConnectionPolicy& policy) {
  const std::string remote = stream.RemoteAddress();
  stream.SetSendTimeout(policy.sendTimeout);
  RequestReader reader(stream, policy.reader);
  auto draining = [&] { return policy.draining != nullptr && policy.draining->load(); };
  for (;;) {
    ReadResult next = reader.Next();
    if (next.outcome == ReadResult::Outcome::kClosed) return;
    if (next.outcome == ReadResult::Outcome::kRefused) {
      RefuseRequest(stream, next.refusal, next.refusalBody);
      return;
    }
    const Request& req = next.request;
    CancelSource cancel;
    ConnectionResponseWriter w(stream, req.method == "HEAD", next.version,
                               next.keepAlive && !draining(), &cancel);
    struct Watched {
      const ConnectionPolicy& policy;
      explicit Watched(const ConnectionPolicy& p, CancelSource* s) : policy(p) {
        if (policy.onRequest) policy.onRequest(s);
      }
      ~Watched() {
        if (policy.onRequest) policy.onRequest(nullptr);
      }
    };
    try {
      Watched scope(policy, &cancel);
      router.ServeHTTP(w, req);
    } catch (const std::exception& e) {
      Log("http: panic serving " + remote + ": " + e.what());
      return;
    } catch (...) {
      Log("http: panic serving " + remote + ": unknown exception");
      return;
    }
    // A drain that began while the answer streamed ends the connection too;
    // the answer itself is whole, so the client loses nothing.
    if (!w.Finish() || draining()) {
      stream.ShutdownSend();
      return;
    }
  }
}

}  // namespace tavrin::platform
