// The wall clock as the OpenAI format counts it.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavrin::base {

// Seconds since the Unix epoch: the "created" of answers, chunks and model items.
inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tavrin::base
