#include "upstream/retry.hpp"

#include <limits>
#include <string>

#include "upstream/metrics.hpp"

namespace tavrin::upstream {
namespace {

Error cancelled() { return Error("request cancelled", ErrorKind::kCancelled); }

}  // namespace

void RealSleep(std::chrono::milliseconds d, const runtime::CancelToken& cancel) {
  cancel.WaitFor(d);
}

std::chrono::seconds FibonacciDelay(int attempt) {
  using Rep = std::chrono::seconds::rep;
  // Delays stay small enough to convert to milliseconds (what a Sleeper
  // takes) without overflow; the sequence reaches this only past attempt 70.
  constexpr Rep kMax = std::numeric_limits<Rep>::max() / 1000;
  Rep a = 1, b = 1;
  for (int i = 1; i < attempt; ++i) {
    if (b > kMax - a) return std::chrono::seconds(b);
    Rep next = a + b;
    a = b;
    b = next;
  }
  return std::chrono::seconds(a);
}

Result<http_client::ClientResponse> DoWithFibonacciRetry(
    http_client::HttpClient& client, const RequestMaker& makeReq, int maxRetries,
    const http_client::ClientHooks& hooks, const Sleeper& sleep, UpstreamMetrics* metrics,
    UpstreamPhase phase) {
  // The loop's duration, whatever its outcome.
  struct Timed {
    UpstreamMetrics* m;
    UpstreamPhase phase;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Timed() {
      if (m != nullptr) m->Duration(phase, std::chrono::steady_clock::now() - start);
    }
  } timed{metrics, phase};
  // Only the attempt that answers 200 is passed on to the caller's headers hook.
  http_client::ClientHooks attemptHooks = hooks;
  if (hooks.onHeaders) {
    attemptHooks.onHeaders = [&hooks](int status) {
      if (status == 200) hooks.onHeaders(status);
    };
  }
  // Only with maxRetries < 1, when no attempt is made, does this error remain.
  Error last("no attempt was made");
  for (int attempt = 1; attempt <= maxRetries; ++attempt) {
    if (hooks.cancel.Cancelled()) return cancelled();
    Result<http_client::ClientRequest> req = makeReq();
    if (!req) return std::move(req).error();

    if (metrics != nullptr) metrics->Attempt(phase);
    Result<http_client::ClientResponse> resp = client.Do(*req, attemptHooks);
    if (resp && resp->status == 200) return resp;
    if (resp) {
      last = Error::HttpStatus(resp->status,
                               "HTTP status " + std::to_string(resp->status) + ": " + resp->body);
    } else if (resp.error().Is(ErrorKind::kCancelled) || resp.error().Is(ErrorKind::kInvalid)) {
      return std::move(resp).error();  // cancelled, or failing the same way every time
    } else {
      last = resp.error();
    }
    if (metrics != nullptr) metrics->AttemptFailed(phase, last, attempt < maxRetries);
    if (attempt < maxRetries) {
      std::chrono::milliseconds pause = FibonacciDelay(attempt);
      sleep ? sleep(pause, hooks.cancel) : RealSleep(pause, hooks.cancel);
    }
  }
  if (hooks.cancel.Cancelled()) return cancelled();
  return Error("request failed after " + std::to_string(maxRetries) + " retries: " + last.Message(),
               last.Kind(), last.HttpStatus());
}

}  // namespace tavrin::upstream
