#include "upstream/retry.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "upstream/metrics.hpp"
#include "upstream/refusal.hpp"

namespace tavrin::upstream {
namespace {

Error cancelled() { return Error("request cancelled", ErrorKind::kCancelled); }

// The answers a retry cannot change: the request itself (its form, its
// credentials, its size, its path) is what the Space refused.
bool isFinal(int status) {
  switch (status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 409:
    case 410:
    case 413:
    case 422:
      return true;
    default:
      return false;
  }
}

// All the pauses of a loop of maxRetries attempts: a Retry-After up to this
// long is waited for, since the loop would spend that much anyway.
std::chrono::seconds pauseScale(int maxRetries) {
  std::chrono::seconds total{0};
  for (int a = 1; a < maxRetries && a < 64; ++a) total += FibonacciDelay(a);
  return total;
}

// A refusal for now in a reply: its Retry-After, else a time its text names.
std::chrono::seconds retryAfterOf(const http_client::ClientResponse& r) {
  if (auto header = ParseRetryAfter(r.retryAfter)) return *header;
  if (auto said = ReadRefusal(r.body)) return said->retryAfter;
  return {};
}

// What the loop keeps of its failed attempts.
struct Failures {
  // Only with maxRetries < 1, when no attempt is made, does this error remain.
  Error last{"no attempt was made"};
  // When the last failure was a refusal for now (429): when to come back.
  // A 503 stays a failure: the Space may be down, not busy.
  std::optional<std::chrono::seconds> refusedFor;
};

// What the failed attempt resp (a reply other than 200, or no reply) means
// for the loop: an error that ends it at once, or none, with wait set when
// the Space asked for a pause. Out of line, as is exhausted: the loop's
// frame stays on a held stream's stack while a 200 body is read, what a
// failure needs does not.
[[gnu::noinline]] std::optional<Error> judge(Result<http_client::ClientResponse>& resp, Failures& f,
                                             std::chrono::seconds scale,
                                             std::optional<std::chrono::milliseconds>& wait,
                                             UpstreamMetrics* metrics, UpstreamPhase phase) {
  if (!resp) {
    const Error& e = resp.error();
    // Cancelled, or failing the same way every time.
    if (e.Is(ErrorKind::kCancelled) || e.Is(ErrorKind::kInvalid)) return e;
    f.last = e;
    f.refusedFor.reset();
    return std::nullopt;
  }
  f.last = Error::HttpStatus(resp->status,
                             "HTTP status " + std::to_string(resp->status) + ": " + resp->body);
  if (isFinal(resp->status)) {
    if (metrics != nullptr) metrics->AttemptFailed(phase, f.last, false);
    return Error("request failed without retry: " + f.last.Message(), f.last.Kind(),
                 f.last.HttpStatus());
  }
  f.refusedFor.reset();
  if (resp->status == 429) {
    auto after = ParseRetryAfter(resp->retryAfter);
    if (after && *after > scale) {
      // Longer than the loop would wait: the client hears when to come back.
      if (metrics != nullptr) metrics->AttemptFailed(phase, f.last, false);
      return Error::RateLimited("request refused for now: " + f.last.Message(), *after);
    }
    if (after) wait = std::chrono::milliseconds(*after);
    f.refusedFor = retryAfterOf(*resp);
  }
  return std::nullopt;
}

// The loop's error once all maxRetries attempts have failed.
[[gnu::noinline]] Error exhausted(int maxRetries, const Failures& f) {
  std::string message =
      "request failed after " + std::to_string(maxRetries) + " retries: " + f.last.Message();
  if (f.refusedFor) return Error::RateLimited(std::move(message), *f.refusedFor);
  return Error(std::move(message), f.last.Kind(), f.last.HttpStatus());
}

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
  Failures failures;
  const std::chrono::seconds scale = pauseScale(maxRetries);
  for (int attempt = 1; attempt <= maxRetries; ++attempt) {
    if (hooks.cancel.Cancelled()) return cancelled();
    Result<http_client::ClientRequest> req = makeReq();
    if (!req) return std::move(req).error();

    if (metrics != nullptr) metrics->Attempt(phase);
    Result<http_client::ClientResponse> resp = client.Do(*req, attemptHooks);
    if (resp && resp->status == 200) return resp;
    std::optional<std::chrono::milliseconds> wait;  // a pause the Space asked for
    if (auto end = judge(resp, failures, scale, wait, metrics, phase)) return *std::move(end);
    if (metrics != nullptr) metrics->AttemptFailed(phase, failures.last, attempt < maxRetries);
    if (attempt < maxRetries) {
      std::chrono::milliseconds pause = std::max<std::chrono::milliseconds>(
          FibonacciDelay(attempt), wait.value_or(std::chrono::milliseconds(0)));
      sleep ? sleep(pause, hooks.cancel) : RealSleep(pause, hooks.cancel);
    }
  }
  if (hooks.cancel.Cancelled()) return cancelled();
  return exhausted(maxRetries, failures);
}

}  // namespace tavrin::upstream
