// The embedded response store: records held in the process, bounded by the
// bytes they take and by their age. When a new record does not fit, the
// oldest go first; a record older than the age limit is gone. Nothing
// outlives the process, and instances do not share it (RedisStore does).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/response_store.hpp"
#include "store/store_metrics.hpp"

namespace tavrin::store {

struct MemoryStoreLimits {
  // The bytes the records may take, each counted at its encoding
  // (store/record_codec.hpp). 64 MiB keeps an idle gateway small while
  // holding some tens of thousands of turns.
  size_t maxBytes = size_t{64} << 20;
  // How long a record lives. An hour covers a conversation's pauses; a
  // client that comes back later sends the whole conversation again.
  std::chrono::seconds maxAge{3600};
};

// Records are kept encoded in one ring of maxBytes, written at its head and
// dropped from its tail: every answer adds a record and, once the ring is
// full, pushes out the oldest, so the store works like a log. Putting one
// costs a copy into the ring and no allocation of its own (a heap of
// long-lived records among short-lived ones would fragment, and the
// allocator's work would grow with the store); reading one decodes it.
// The ring's pages are taken from the system as the records reach them.
// Its index costs about 100 bytes a record beyond the bound.
class MemoryStore final : public ResponseStore {
 public:
  using Clock = std::chrono::steady_clock;

  // metrics, when given, must outlive the store. now: the clock the ages
  // are measured by (tests move it); the steady clock when empty.
  explicit MemoryStore(MemoryStoreLimits limits, StoreMetrics* metrics = nullptr,
                       std::function<Clock::time_point()> now = {});

  Status Put(StoredResponse r) override;
  Result<std::shared_ptr<const StoredResponse>> Get(std::string_view id) override;
  Result<bool> Delete(std::string_view id) override;

  // What r is counted at: the size of its encoding.
  static size_t CostOf(const StoredResponse& r);

  // The bytes and the number of the records held.
  size_t Bytes() const;
  size_t Count() const;

 private:
  // A record's place in the ring, oldest first. A deleted or replaced
  // record keeps its place until the tail passes it.
  struct Slot {
    size_t offset = 0;
    size_t size = 0;
    uint64_t seq = 0;
    Clock::time_point stored;
  };
  struct Live {
    uint64_t seq = 0;
    size_t offset = 0;
    size_t size = 0;
  };

  // Under mu_: drops the oldest slot; true when it held a live record.
  bool dropOldestLocked();
  // Under mu_: the ring offset where n bytes fit, dropping the oldest
  // records as needed; counts those dropped into evicted.
  size_t makeRoomLocked(size_t n, size_t& evicted);
  void expireLocked(Clock::time_point now);
  void publishLocked();
  std::string_view idAt(const Slot& s) const;

  const MemoryStoreLimits limits_;
  StoreMetrics* metrics_;
  std::function<Clock::time_point()> now_;

  mutable std::mutex mu_;
  std::unique_ptr<char[]> ring_;  // limits_.maxBytes, untouched until written
  size_t head_ = 0;               // where the next record goes
  std::deque<Slot> slots_;
  uint64_t nextSeq_ = 0;
  // The live records by id; the keys point into the ring.
  std::unordered_map<std::string_view, Live> index_;
  size_t bytes_ = 0;  // of the live records
};

}  // namespace tavrin::store
