// The retry loop around every upstream request: Fibonacci pauses between
// attempts, success only on status 200.
#pragma once

#include <chrono>
#include <functional>

#include "base/error.hpp"
#include "http_client/client.hpp"
#include "runtime/cancel.hpp"

namespace tavrin::upstream {

class UpstreamMetrics;  // upstream/metrics.hpp
enum class UpstreamPhase;

// Builds one new upstream request, afresh for every attempt, or fails.
using RequestMaker = std::function<Result<http_client::ClientRequest>()>;
// Pauses the calling fiber (or thread), returning early once cancel is
// cancelled; tests stand in a recorder.
using Sleeper = std::function<void(std::chrono::milliseconds, const runtime::CancelToken& cancel)>;

// The real pause: waits d on the calling fiber (or thread), cut short by cancellation.
void RealSleep(std::chrono::milliseconds d, const runtime::CancelToken& cancel);

// The pause after failed attempt number attempt: 1, 1, 2, 3, 5, 8 … seconds
// for attempts 1, 2, 3 …; 1 s for attempt 0 or less. No jitter, no upper bound
// (beyond the largest value a duration can hold).
std::chrono::seconds FibonacciDelay(int attempt);

// Sends a fresh request from makeReq up to maxRetries times until one answers
// with status 200, pausing FibonacciDelay(attempt) after every failed attempt
// but the last. An answer a retry cannot change (400, 401, 403, 404, 405,
// 409, 410, 413, 422) ends the loop at once: "request failed without retry:
// HTTP status %d: %s", of kind kHttpStatus. A 429 is retried after its
// Retry-After when that is within the loop's pauses (their sum), and ends the
// loop at once when it is longer: "request refused for now: HTTP status 429:
// %s", of kind kRateLimit with that time. A loop whose last failure is a
// 429 gives kRateLimit too (with the reply's Retry-After, or a time its
// text names); a 503 stays kHttpStatus. Gives the 200 response, whose headers went to
// hooks.onHeaders and whose body went to hooks.onBody as it arrived (the
// headers and bodies of failed attempts reach neither). A failing makeReq
// stops the loop at once with its error, unchanged. After maxRetries failures:
// "request failed after %d retries: %v" with the last failure's text ("HTTP
// status %d: %s" with the reply body, or the transport error), which is not
// kept as a cause; the error has the last failure's kind (kHttpStatus with
// its code for a reply). Cancellation of hooks.cancel, seen before an
// attempt, during one or in a pause (which it cuts short), ends the loop at
// once with an error of kind kCancelled. metrics, when given, counts every
// attempt and failure (and the loop's duration) as phase.
Result<http_client::ClientResponse> DoWithFibonacciRetry(
    http_client::HttpClient& client, const RequestMaker& makeReq, int maxRetries,
    const http_client::ClientHooks& hooks, const Sleeper& sleep = RealSleep,
    UpstreamMetrics* metrics = nullptr, UpstreamPhase phase = {});

}  // namespace tavrin::upstream
