// The upstream side's metrics: the Space's join and stream requests (their
// durations, attempts and the causes of retries), SOCKS5 dial failures and
// the answers' stop sequences. Made at start-up on the process's registry
// (gateway/metrics_registry.hpp) and held by the service; safe from every thread.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <chrono>

#include "base/error.hpp"

namespace tavrin::upstream {

// The two requests of a Space call: the join (POST .../call/...) and the
// event stream (GET .../call/.../EVENT_ID).
enum class UpstreamPhase { kJoin, kStream };

class UpstreamMetrics {
 public:
  // socks5: every connection goes through a SOCKS5 proxy, so a failure to
  // connect is a failed dial through it.
  UpstreamMetrics(prometheus::Registry& r, bool socks5);

  void Attempt(UpstreamPhase phase) { attempts_[index(phase)]->Increment(); }
  // A failed attempt: counted as a retry (by its cause) when another follows.
  void AttemptFailed(UpstreamPhase phase, const Error& failure, bool retrying);
  // One retry loop from its first attempt to its outcome.
  void Duration(UpstreamPhase phase, std::chrono::steady_clock::duration d);
  void StopSequenceHit() { stops_.Increment(); }
  // JSON was asked for and the reply held no readable JSON value.
  void JsonExtractionFailed() { jsonFailures_.Increment(); }

 private:
  static size_t index(UpstreamPhase p) { return p == UpstreamPhase::kJoin ? 0 : 1; }

  bool socks5_;
  prometheus::Family<prometheus::Counter>& retries_;
  std::array<prometheus::Counter*, 2> attempts_{};
  std::array<prometheus::Histogram*, 2> durations_{};
  prometheus::Counter& dialFailures_;
  prometheus::Counter& stops_;
  prometheus::Counter& jsonFailures_;
};

}  // namespace tavrin::upstream
