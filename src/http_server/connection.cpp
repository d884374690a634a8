#include "http_server/connection.hpp"

#include <exception>
#include <string>

#include "base/log.hpp"
#include "http_server/response_writer.hpp"

namespace tavrin::http_server {
namespace {

// Out of line: ServeConnection's frame waits as long as a request is served.
[[gnu::noinline]] void logPanic(const std::string& remote, std::string_view what) {
  base::Log("http: panic serving " + remote + ": " + std::string(what));
}

}  // namespace

void ServeConnection(ConnectionStream& stream, const Router& router,
                     const ConnectionPolicy& policy) {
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
    runtime::CancelSource cancel;
    ConnectionResponseWriter w(stream, req.method == "HEAD", next.version,
                               next.keepAlive && !draining(), &cancel);
    struct Watched {
      const ConnectionPolicy& policy;
      explicit Watched(const ConnectionPolicy& p, runtime::CancelSource* s) : policy(p) {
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
      logPanic(remote, e.what());
      return;
    } catch (...) {
      logPanic(remote, "unknown exception");
      return;
    }
    if (!w.Finish()) {
      stream.ShutdownSend();
      return;
    }
    // A drain that began while the answer streamed found its headers gone
    // out without "Connection: close": the client may send its next request
    // at once. The reader's next wait takes the drain's grace, serves a
    // request that comes within it (answered with "Connection: close") and
    // ends the connection otherwise, so that no request is lost to a close.
  }
}

}  // namespace tavrin::http_server
