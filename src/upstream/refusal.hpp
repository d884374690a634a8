// The Space's refusals for now: a GPU quota that ran out, a full queue, an
// HTTP Retry-After. Read from what the Space says, so that the client hears
// a rate limit with a time to come back instead of a failure.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tavrin::upstream {

// A Retry-After header's value in seconds: delta-seconds ("120") or an
// HTTP-date (RFC 9110 §10.2.3), counted from now (a date in the past is 0).
// Nothing when the value is neither.
std::optional<std::chrono::seconds> ParseRetryAfter(
    std::string_view value,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// What a refusal text told.
struct Refusal {
  std::chrono::seconds retryAfter{0};  // 0: it named no time
};

// The Space's own text of a failure (an error event, an error reply's body)
// read as a refusal for now, matched loosely and in any letter case: a quota
// ("You have exceeded your GPU quota (60s requested vs. 56s left)", "ZeroGPU
// quota exceeded") or a full queue ("Queue is full", "queue full"). Its time,
// when it names one: "retry in 0:09:48", "retry in 9:48", "try again in 30
// seconds", "retry in 5 min". Nothing for any other text.
std::optional<Refusal> ReadRefusal(std::string_view text);

}  // namespace tavrin::upstream
