// The retry loop around every upstream request: Fibonacci pauses between
// attempts, success only on status 200.
#pragma once

#include <chrono>
#include <functional>

#include "platform/error.hpp"
#include "platform/http_client.hpp"

namespace tavrin::upstream {

// Builds one new upstream request, afresh for every attempt, or fails.
using RequestMaker = std::function<Result<platform::ClientRequest>()>;
// Blocks the calling thread for a pause; tests stand in a recorder.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// The real pause: blocks the thread (cannot be cut short).
void RealSleep(std::chrono::milliseconds d);

// The pause after failed attempt number attempt: 1, 1, 2, 3, 5, 8 … seconds
// for attempts 1, 2, 3 …; 1 s for attempt 0 or less. No jitter, no upper bound
// (beyond the largest value a duration can hold).
std::chrono::seconds FibonacciDelay(int attempt);

// Sends a fresh request from makeReq up to maxRetries times until one answers
// with status 200, pausing FibonacciDelay(attempt) after every failed attempt
// but the last. Gives the 200 response, whose body has gone to onBody as it
// arrived (the bodies of failed attempts never reach onBody). A failing
// makeReq stops the loop at once with its error, unchanged. After maxRetries
// failures: "request failed after %d retries: %v" with the last failure's
// text ("HTTP status %d: %s" with the reply body, or the transport error),
// which is not kept as a cause.
Result<platform::ClientResponse> DoWithFibonacciRetry(platform::HttpClient& client,
                                                      const RequestMaker& makeReq, int maxRetries,
                                                      const platform::BodySink& onBody,
                                                      const Sleeper& sleep = RealSleep);

}  // namespace tavrin::upstream
