// The embedded response store: records held in the process, bounded by the
// bytes they take and by their age. When a new record does not fit, the
// oldest go first; a record older than the age limit is gone. Nothing
// outlives the process, and instances do not share it (RedisStore does).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/response_store.hpp"
#include "store/store_metrics.hpp"

namespace tavrin::store {

struct MemoryStoreLimits {
  // The bytes the store may take: its records, each counted at its
  // encoding and a small header (store/record_codec.hpp), and the index
  // that finds them. 64 MiB keeps an idle gateway small while holding a
  // hundred thousand turns and more.
  size_t maxBytes = size_t{64} << 20;
  // How long a record lives. An hour covers a conversation's pauses; a
  // client that comes back later sends the whole conversation again.
  std::chrono::seconds maxAge{3600};
};

// Records are kept encoded in rings, written at a ring's head and dropped
// from its tail: every answer adds a record and, once its ring is full,
// pushes out that ring's oldest, so the store works like a log. Putting one
// costs a copy into the ring and no allocation of its own (a heap of
// long-lived records among short-lived ones would fragment, and the
// allocator's work would grow with the store); writing it past the caches
// with non-temporal stores was tried, and cost more than the plain copy.
// Reading one decodes it, and says whether it is Fading. The rings' pages
// are taken from the system as the records reach them.
//
// The bound holds everything the store takes: each ring gets its share of
// it less its index, an open-addressed table of 4 bytes a slot (a record's
// place in the ring; its id is read from the ring to compare) reserved once
// at a sixteenth of the share at most (about 4 % of it). The index holds as
// many records as the ring does when they average about 150 bytes (a turn
// takes 300 and more); smaller ones reach the index's count first, which
// drops the oldest as the ring's bytes do.
//
// The bound is split among a few rings (shards), each with its own lock,
// that a record's id picks: ids are random, so each ring's oldest are about
// the store's oldest, and the loop threads that store an answer each seldom
// wait for another. A shard is at least kMinShardBytes, so a record of up to
// 15/16 of that (a long conversation) is always taken.
class MemoryStore final : public ResponseStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxShards = 8;
  static constexpr size_t kMinShardBytes = size_t{8} << 20;

  // metrics, when given, must outlive the store. now: the clock the ages
  // are measured by (tests move it); the steady clock when empty.
  explicit MemoryStore(MemoryStoreLimits limits, StoreMetrics* metrics = nullptr,
                       std::function<Clock::time_point()> now = {});
  ~MemoryStore() override;

  Status Put(StoredResponse r) override;
  Result<std::shared_ptr<const StoredResponse>> Get(std::string_view id) override;
  Result<bool> Delete(std::string_view id) override;

  // What r is counted at in its ring: its encoding, a header and the
  // padding to the next record.
  static size_t CostOf(const StoredResponse& r);

  // The bytes and the number of the records held.
  size_t Bytes() const;
  size_t Count() const;
  // The bytes the rings may hold records in (the bound less the indexes),
  // and the most a record may cost (the largest ring).
  size_t RecordRoom() const;
  size_t MaxRecord() const;
  // The bytes the indexes took from the system.
  size_t IndexBytes() const;

 private:
  class Shard;
  Shard& shardOf(std::string_view id) const;
  // now_(), in whole seconds from epoch_.
  uint32_t seconds() const;
  // Publishes the totals after a shard changed them by the deltas.
  void changed(int64_t bytes, int64_t entries, size_t evicted, size_t expired);

  const MemoryStoreLimits limits_;
  StoreMetrics* metrics_;
  std::function<Clock::time_point()> now_;
  const Clock::time_point epoch_;  // the records' times count seconds from here
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> entries_{0};
};

}  // namespace tavrin::store
