#include "store/memory_store.hpp"

#include <algorithm>
#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "store/record_codec.hpp"

namespace tavrin::store {

// One ring: its records, oldest first, and their index, under its own lock.
class MemoryStore::Shard {
 public:
  // What a call changed, for the store's totals and metrics.
  struct Change {
    int64_t bytes = 0;
    int64_t entries = 0;
    size_t evicted = 0;  // live records dropped for room
    size_t expired = 0;  // live records dropped for their age
  };

  Shard(size_t capacity, Clock::duration maxAge)
      // Not value-initialised: no page is touched before a record is written to it.
      : capacity_(capacity), maxAge_(maxAge), ring_(new char[capacity]) {}

  size_t Capacity() const { return capacity_; }

  Change Put(const StoredResponse& r, size_t size, Clock::time_point now) {
    Change c;
    std::lock_guard lock(mu_);
    expireLocked(now, c);
    if (auto old = index_.find(r.ID); old != index_.end()) {
      c.bytes -= static_cast<int64_t>(old->second.size);
      --c.entries;
      index_.erase(old);  // its slot stays until the tail passes it
    }
    size_t at = makeRoomLocked(size, c);
    // Written in place: a record costs no allocation of its own.
    EncodeRecordInto(r, ring_.get() + at);
    Slot s{at, size, nextSeq_++, now};
    if (at < head_) written_ += capacity_ - head_;  // the ring's end, skipped, counts as passed
    head_ = at + size;
    slots_.push_back(s);
    written_ += size;
    index_.emplace(idAt(s), Live{s.seq, s.offset, s.size, now, written_});
    c.bytes += static_cast<int64_t>(size);
    ++c.entries;
    return c;
  }

  Result<std::shared_ptr<const StoredResponse>> Get(std::string_view id, Clock::time_point now,
                                                    Change& c) {
    std::lock_guard lock(mu_);
    expireLocked(now, c);
    auto it = index_.find(id);
    if (it == index_.end()) return std::shared_ptr<const StoredResponse>();
    const Live& live = it->second;
    auto record = DecodeRecord(std::string_view(ring_.get() + live.offset, live.size));
    if (!record) return std::move(record).error();  // cannot happen: the store wrote the bytes
    // Past half its age, or with half a ring written after it: a ring
    // drops a record once about a ring's bytes have followed it.
    record->Fading = now - live.stored >= maxAge_ / 2 || written_ - live.writtenAt > capacity_ / 2;
    return std::make_shared<const StoredResponse>(std::move(record).value());
  }

  bool Delete(std::string_view id, Clock::time_point now, Change& c) {
    std::lock_guard lock(mu_);
    expireLocked(now, c);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    c.bytes -= static_cast<int64_t>(it->second.size);
    --c.entries;
    index_.erase(it);
    return true;
  }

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
    Clock::time_point stored;
    uint64_t writtenAt = 0;  // written_ once it was written
  };

  std::string_view idAt(const Slot& s) const {
    return EncodedID(std::string_view(ring_.get() + s.offset, s.size));
  }

  // Drops the oldest slot; true when it held a live record.
  bool dropOldestLocked(Change& c) {
    const Slot s = slots_.front();
    slots_.pop_front();
    if (slots_.empty()) head_ = 0;
    auto it = index_.find(idAt(s));
    if (it == index_.end() || it->second.seq != s.seq) return false;
    c.bytes -= static_cast<int64_t>(s.size);
    --c.entries;
    index_.erase(it);
    return true;
  }

  // The offset where n bytes fit, dropping the oldest records as needed.
  size_t makeRoomLocked(size_t n, Change& c) {
    for (;;) {
      if (slots_.empty()) {
        head_ = 0;
        return 0;
      }
      size_t tail = slots_.front().offset;
      bool wrapped = head_ <= tail;  // the records run from tail to the end, then from 0 to head
      if (!wrapped) {
        if (n <= capacity_ - head_) return head_;
        if (n <= tail) return 0;  // the ring's end stays unused until the tail passes it
      } else if (n <= tail - head_) {
        return head_;
      }
      if (dropOldestLocked(c)) ++c.evicted;
    }
  }

  // Records are in the order they were stored, and all live equally long:
  // the expired ones are the oldest.
  void expireLocked(Clock::time_point now, Change& c) {
    while (!slots_.empty() && now - slots_.front().stored >= maxAge_) {
      if (dropOldestLocked(c)) ++c.expired;
    }
  }

  const size_t capacity_;
  const Clock::duration maxAge_;
  std::mutex mu_;
  std::unique_ptr<char[]> ring_;
  size_t head_ = 0;  // where the next record goes
  std::deque<Slot> slots_;
  uint64_t nextSeq_ = 0;
  uint64_t written_ = 0;  // the bytes of every record written so far
  // The live records by id; the keys point into the ring. Open addressing
  // in one array: a record adds no node of its own to the heap, and finding
  // one touches a slot or two rather than a chain of nodes long gone from
  // the caches.
  boost::unordered_flat_map<std::string_view, Live, boost::hash<std::string_view>> index_;
};

MemoryStore::MemoryStore(MemoryStoreLimits limits, StoreMetrics* metrics,
                         std::function<Clock::time_point()> now)
    : limits_(limits), metrics_(metrics), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
  size_t n = std::clamp<size_t>(limits_.maxBytes / kMinShardBytes, 1, kMaxShards);
  for (size_t i = 0; i < n; ++i) {
    // The first ring takes what the division leaves, so the rings add up to the bound.
    size_t capacity = limits_.maxBytes / n + (i == 0 ? limits_.maxBytes % n : 0);
    shards_.push_back(std::make_unique<Shard>(capacity, limits_.maxAge));
  }
  if (metrics_ != nullptr) {
    metrics_->Bound(limits_.maxBytes);
    metrics_->Size(0, 0);
  }
}

MemoryStore::~MemoryStore() = default;

size_t MemoryStore::CostOf(const StoredResponse& r) { return EncodedSize(r); }

MemoryStore::Shard& MemoryStore::shardOf(std::string_view id) const {
  return *shards_[std::hash<std::string_view>{}(id) % shards_.size()];
}

void MemoryStore::changed(int64_t bytes, int64_t entries, size_t evicted, size_t expired) {
  int64_t b = bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  int64_t e = entries_.fetch_add(entries, std::memory_order_relaxed) + entries;
  if (metrics_ == nullptr) return;
  if (evicted > 0) metrics_->Evicted(Eviction::kBound, evicted);
  if (expired > 0) metrics_->Evicted(Eviction::kAge, expired);
  if (bytes != 0 || entries != 0) {
    metrics_->Size(static_cast<size_t>(std::max<int64_t>(b, 0)),
                   static_cast<size_t>(std::max<int64_t>(e, 0)));
  }
}

Status MemoryStore::Put(StoredResponse r) {
  const size_t size = EncodedSize(r);
  Shard& shard = shardOf(r.ID);
  if (size > shard.Capacity()) {
    return Error("response of " + std::to_string(size) + " bytes exceeds the " +
                     std::to_string(shard.Capacity()) + " the store takes at most",
                 ErrorKind::kTooLarge);
  }
  Shard::Change c = shard.Put(r, size, now_());
  changed(c.bytes, c.entries, c.evicted, c.expired);
  return Status::Ok();
}

Result<std::shared_ptr<const StoredResponse>> MemoryStore::Get(std::string_view id) {
  Shard::Change c;
  auto got = shardOf(id).Get(id, now_(), c);
  changed(c.bytes, c.entries, c.evicted, c.expired);
  return got;
}

Result<bool> MemoryStore::Delete(std::string_view id) {
  Shard::Change c;
  bool gone = shardOf(id).Delete(id, now_(), c);
  changed(c.bytes, c.entries, c.evicted, c.expired);
  return gone;
}

size_t MemoryStore::Bytes() const {
  return static_cast<size_t>(std::max<int64_t>(bytes_.load(std::memory_order_relaxed), 0));
}

size_t MemoryStore::Count() const {
  return static_cast<size_t>(std::max<int64_t>(entries_.load(std::memory_order_relaxed), 0));
}

}  // namespace tavrin::store
