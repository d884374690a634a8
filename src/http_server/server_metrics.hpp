// The HTTP server's connection metrics, registered in the process's registry
// (gateway/metrics_registry.hpp). Label values come from fixed sets only.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <array>
#include <cstddef>

namespace tavrin::http_server {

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

}  // namespace tavrin::http_server
