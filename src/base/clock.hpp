// The clocks: the wall clock as the OpenAI format counts it, and the one way
// to say that a wait on the steady clock has no deadline.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavrin::base {

// No deadline: the latest time the steady clock can hold. Every deadline of a
// wait, a dial or a stream is a steady_clock::time_point; this is its "none".
inline constexpr std::chrono::steady_clock::time_point kNoDeadline =
    std::chrono::steady_clock::time_point::max();

// Seconds since the Unix epoch: the "created" of answers, chunks and model items.
inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tavrin::base
