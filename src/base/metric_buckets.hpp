// The bucket bounds every duration histogram shares, as prometheus-cpp's
// BucketBoundaries (a vector of doubles), so that a layer's metrics need
// nothing but its own counters.
#pragma once

#include <vector>

namespace tavrin::base {

// Bucket bounds, in seconds, for the durations of requests and answers: from
// 5 ms to ten minutes, as a chat's answer may stream for minutes.
inline std::vector<double> DurationBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};
}

}  // namespace tavrin::base
