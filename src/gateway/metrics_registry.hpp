// Metrics in Prometheus's text format: the registry every layer registers its
// own counters in (prometheus-cpp's core) and the process's own gauges. One
// MetricsRegistry is made at start-up when the operator asks for metrics and
// its registry handed down; where there is none, nothing is counted. Label values come from fixed
// sets only: no client's text, model id, path outside the routes or request id ever becomes a
// label.
#pragma once

#include <prometheus/registry.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/metric_buckets.hpp"  // the duration buckets every layer shares
#include "http_server/router.hpp"

namespace tavrin::gateway {

// The exposition's media type (text format 0.0.4).
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class MetricsRegistry {
 public:
  // version: the build's version, for tavrin_build_info.
  explicit MetricsRegistry(std::string_view version);
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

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
http_server::Router NewMetricsRouter(const MetricsRegistry& m);

}  // namespace tavrin::gateway
