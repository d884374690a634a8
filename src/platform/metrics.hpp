// Metrics in Prometheus's text format: the registry every layer registers its
// own counters in (prometheus-cpp's core), the process's own gauges, and the
// connection metrics of the HTTP server. One Metrics is made at start-up when
// the operator asks for them and handed down; where there is none, nothing is
// counted. Label values come from fixed sets only: no client's text, model
// id, path outside the routes or request id ever becomes a label.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/router.hpp"

namespace tavrin::platform {

// The exposition's media type (text format 0.0.4).
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Bucket bounds, in seconds, for the durations of requests and answers: from
// 5 ms to ten minutes, as a chat's answer may stream for minutes.
prometheus::Histogram::BucketBoundaries DurationBuckets();

class Metrics {
 public:
  // version: the build's version, for tavrin_build_info.
  explicit Metrics(std::string_view version);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  prometheus::Registry& Registry() { return *registry_; }

  // Everything registered, then the process's gauges (resident memory,
  // descriptors, threads, CPU and start time), read from /proc at the call.
  std::string Exposition() const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  double startTime_;  // seconds since the epoch
};

// "/metrics" answers GET (and HEAD) with m's exposition; every other path
// gets 404. m must outlive the router.
Router NewMetricsRouter(const Metrics& m);

// The time limits on a client connection that can run out.
enum class TimeLimit { kHeader, kBody, kIdle, kSend };
// Why a client was answered 503 before its request was served.
enum class Refusal { kConnections, kThreads, kDescriptors, kBodyMemory };

// The HTTP server's connection metrics; safe from every thread.
class ServerMetrics {
 public:
  explicit ServerMetrics(prometheus::Registry& r);

  void ConnectionOpened() { open_.Increment(); }
  void ConnectionClosed() { open_.Decrement(); }
  void Refused(Refusal why) { refused_[static_cast<size_t>(why)]->Increment(); }
  void TimeLimitHit(TimeLimit which) { timeLimits_[static_cast<size_t>(which)]->Increment(); }

 private:
  prometheus::Gauge& open_;
  std::array<prometheus::Counter*, 4> refused_{};
  std::array<prometheus::Counter*, 4> timeLimits_{};
};

}  // namespace tavrin::platform
