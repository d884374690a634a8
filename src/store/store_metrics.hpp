// The response store's metrics: the embedded store's bound, size and
// evictions, the store calls that failed (by operation and kind), and the
// Redis store's breaker. Made
// at start-up on the process's registry (gateway/metrics_registry.hpp); safe from
// every thread.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <array>
#include <cstddef>

#include "base/error.hpp"
#include "store/circuit_breaker.hpp"

namespace tavrin::store {

// Why a record left the embedded store before anyone deleted it.
enum class Eviction { kBound, kAge };
// The store call that failed.
enum class StoreOp { kSave, kRead, kDelete };

class StoreMetrics {
 public:
  explicit StoreMetrics(prometheus::Registry& r);

  // The embedded store's bound in bytes (set once).
  void Bound(size_t bytes) { bound_.Set(static_cast<double>(bytes)); }
  // The embedded store's records and the bytes they are counted at.
  void Size(size_t bytes, size_t entries) {
    bytes_.Set(static_cast<double>(bytes));
    entries_.Set(static_cast<double>(entries));
  }
  void Evicted(Eviction why, size_t n = 1) {
    evictions_[why == Eviction::kBound ? 0 : 1]->Increment(static_cast<double>(n));
  }
  void Failed(StoreOp op, const Error& error);
  // The Redis store's breaker: one of its states is 1, the others 0.
  void Circuit(CircuitBreaker::State s);

 private:
  prometheus::Gauge& bound_;
  prometheus::Gauge& bytes_;
  prometheus::Gauge& entries_;
  std::array<prometheus::Counter*, 2> evictions_{};
  prometheus::Family<prometheus::Counter>& failures_;
  std::array<prometheus::Gauge*, 3> circuit_{};  // closed, open, probing
};

}  // namespace tavrin::store
