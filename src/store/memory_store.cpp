#include "store/memory_store.hpp"

#include <algorithm>
#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "store/record_codec.hpp"

namespace tavrin::store {
namespace {

// What precedes each record in a ring. Records start at multiples of
// kAlign, so that an index slot of 32 bits reaches kAlign times as far.
struct RecordHeader {
  uint32_t size = 0;    // the encoding's bytes; kSkip: the ring's end, left unused
  uint32_t stored = 0;  // seconds from the store's epoch
};
constexpr size_t kHeader = sizeof(RecordHeader);
constexpr size_t kAlign = 8;
constexpr uint32_t kSkip = std::numeric_limits<uint32_t>::max();
// As far as a 32-bit place reaches; a bound beyond this many shards' worth
// takes more shards.
constexpr size_t kMaxRingBytes = size_t{std::numeric_limits<uint32_t>::max()} * kAlign;

// What a record of an encoding of n bytes takes of its ring.
size_t slotOf(size_t n) { return kHeader + (n + kAlign - 1) / kAlign * kAlign; }

// A record's place in its ring, in kAlign units: all an index slot holds.
struct Place {
  uint32_t at = 0;
  size_t offset() const { return size_t{at} * kAlign; }
};

RecordHeader headerAt(const char* ring, size_t offset) {
  RecordHeader h;
  std::memcpy(&h, ring + offset, kHeader);
  return h;
}

std::string_view recordAt(const char* ring, size_t offset) {
  return {ring + offset + kHeader, headerAt(ring, offset).size};
}

// An index finds a place by its record's id, read from the ring: hashing and
// comparing read the record's first bytes, which its slot does not hold.
struct PlaceHash {
  using is_transparent = void;
  const char* ring;
  size_t operator()(std::string_view id) const { return boost::hash<std::string_view>{}(id); }
  size_t operator()(Place p) const { return (*this)(WrittenID(ring + p.offset() + kHeader)); }
};

struct PlaceEqual {
  using is_transparent = void;
  const char* ring;
  std::string_view idOf(Place p) const { return WrittenID(ring + p.offset() + kHeader); }
  bool operator()(Place a, Place b) const { return a.at == b.at || idOf(a) == idOf(b); }
  bool operator()(std::string_view id, Place p) const { return id == idOf(p); }
  bool operator()(Place p, std::string_view id) const { return id == idOf(p); }
};

// Counts the bytes an index takes from the system, so that the ring is
// given the rest of its share.
template <class T>
struct CountedAllocator {
  using value_type = T;
  size_t* bytes;
  explicit CountedAllocator(size_t* b) : bytes(b) {}
  template <class U>
  CountedAllocator(const CountedAllocator<U>& other) : bytes(other.bytes) {}  // NOLINT: a rebind
  T* allocate(size_t n) {
    *bytes += n * sizeof(T);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    *bytes -= n * sizeof(T);
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CountedAllocator<U>& other) const {
    return bytes == other.bytes;
  }
};

using Index = boost::unordered_flat_set<Place, PlaceHash, PlaceEqual, CountedAllocator<Place>>;

// How many records to reserve an index for: as many as fit in a table of
// at most budget bytes (tables grow in powers of two), and the bytes it takes.
struct IndexPlan {
  size_t records = 1;
  size_t bytes = 0;
};
IndexPlan planIndex(size_t budget) {
  for (size_t want = std::max<size_t>(budget / sizeof(Place), 1);; want /= 2) {
    size_t bytes = 0;
    Index trial(0, PlaceHash{nullptr}, PlaceEqual{nullptr}, CountedAllocator<Place>(&bytes));
    trial.reserve(want);
    if (bytes <= budget || want == 1) return {want, bytes};
  }
}

}  // namespace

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

  // share: the bytes of the bound this shard may take, index and ring.
  Shard(size_t share, int64_t maxAge) : Shard(planIndex(share / 16), share, maxAge) {}

  size_t Capacity() const { return capacity_; }
  size_t IndexBytes() const {
    std::lock_guard lock(mu_);
    return indexBytes_;
  }

  Change Put(const StoredResponse& r, size_t size, uint32_t now) {
    Change c;
    const size_t cost = slotOf(size);
    std::lock_guard lock(mu_);
    expireLocked(now, c);
    size_t at = makeRoomLocked(cost, c);
    // Written in place: a record costs no allocation of its own.
    RecordHeader h{static_cast<uint32_t>(size), now};
    std::memcpy(ring_.get() + at, &h, kHeader);
    EncodeRecordInto(r, ring_.get() + at + kHeader);
    head_ = at + cost;
    ++records_;
    const Place place{static_cast<uint32_t>(at / kAlign)};
    if (auto [old, fresh] = index_.insert(place); !fresh) {
      // A record of the same id: its place stays until the tail passes it.
      c.bytes -= static_cast<int64_t>(slotOf(headerAt(ring_.get(), old->offset()).size));
      --c.entries;
      index_.erase(old);
      index_.insert(place);
    }
    c.bytes += static_cast<int64_t>(cost);
    ++c.entries;
    return c;
  }

  Result<std::shared_ptr<const StoredResponse>> Get(std::string_view id, uint32_t now, Change& c) {
    std::lock_guard lock(mu_);
    expireLocked(now, c);
    auto it = index_.find(id);
    if (it == index_.end()) return std::shared_ptr<const StoredResponse>();
    const size_t offset = it->offset();
    const RecordHeader h = headerAt(ring_.get(), offset);
    auto record = DecodeRecord(recordAt(ring_.get(), offset));
    if (!record) return std::move(record).error();  // cannot happen: the store wrote the bytes
    // Past half its age, or with half a ring written after it: a ring
    // drops a record once about a ring's bytes have followed it.
    record->Fading = 2 * (int64_t{now} - h.stored) >= maxAge_ ||
                     writtenAfter(offset + slotOf(h.size)) > capacity_ / 2;
    return std::make_shared<const StoredResponse>(std::move(record).value());
  }

  bool Delete(std::string_view id, uint32_t now, Change& c) {
    std::lock_guard lock(mu_);
    expireLocked(now, c);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    c.bytes -= static_cast<int64_t>(slotOf(headerAt(ring_.get(), it->offset()).size));
    --c.entries;
    index_.erase(it);
    return true;
  }

 private:
  Shard(IndexPlan plan, size_t share, int64_t maxAge)
      : maxAge_(maxAge),
        capacity_(std::min(share > plan.bytes ? (share - plan.bytes) / kAlign * kAlign : 0,
                           kMaxRingBytes / kAlign * kAlign)),
        // Not value-initialised: no page is touched before a record is written to it.
        ring_(new char[std::max(capacity_, kAlign)]),
        index_(0, PlaceHash{ring_.get()}, PlaceEqual{ring_.get()},
               CountedAllocator<Place>(&indexBytes_)) {
    index_.reserve(plan.records);
    maxEntries_ = index_.max_load();
    reserved_ = plan.records;
  }

  // The table lowers the count it holds before growing as erasures leave
  // traces in it (boost's anti-drift); once that costs an eighth of the
  // records, it is built again at its first size, which clears them.
  void renewIndexLocked() {
    if (index_.max_load() >= maxEntries_ - maxEntries_ / 8) return;
    Index fresh(0, index_.hash_function(), index_.key_eq(), index_.get_allocator());
    fresh.reserve(reserved_);
    for (Place p : index_) fresh.insert(p);
    index_.swap(fresh);
  }

  // Whether the index takes one more record without growing (each erasure
  // may lower what it holds).
  bool indexHasRoomLocked() const {
    return index_.size() < std::min(maxEntries_, index_.max_load());
  }

  // The bytes written after a record that ends at end (its ring's end,
  // where skipped, counts as written).
  size_t writtenAfter(size_t end) const {
    return end <= head_ ? head_ - end : capacity_ - end + head_;
  }

  // Drops the record at the tail; true when it was live (a deleted or
  // replaced record keeps its place until the tail passes it).
  bool dropOldestLocked(Change& c) {
    const size_t offset = tail_;
    const size_t cost = slotOf(headerAt(ring_.get(), offset).size);
    const Place place{static_cast<uint32_t>(offset / kAlign)};
    bool live = false;
    if (auto it = index_.find(place); it != index_.end() && it->at == place.at) {
      index_.erase(it);
      c.bytes -= static_cast<int64_t>(cost);
      --c.entries;
      live = true;
    }
    tail_ = offset + cost;
    if (--records_ == 0) {
      head_ = tail_ = 0;
    } else if (tail_ == capacity_ || headerAt(ring_.get(), tail_).size == kSkip) {
      tail_ = 0;
    }
    return live;
  }

  // The offset where n bytes fit, dropping the oldest records as needed,
  // and as many as keep the index below its count.
  size_t makeRoomLocked(size_t n, Change& c) {
    renewIndexLocked();
    for (;;) {
      if (records_ == 0) {
        head_ = tail_ = 0;
        return 0;
      }
      if (indexHasRoomLocked()) {
        if (tail_ < head_) {  // the records run from tail to head
          if (n <= capacity_ - head_) return head_;
          if (n <= tail_) {
            // The ring's end stays unused until the tail passes it.
            if (head_ < capacity_) {
              RecordHeader skip{kSkip, 0};
              std::memcpy(ring_.get() + head_, &skip, kHeader);
            }
            return 0;
          }
        } else if (n <= tail_ - head_) {  // from tail to the end, then from 0 to head
          return head_;
        }
      }
      if (dropOldestLocked(c)) ++c.evicted;
    }
  }

  // Records are in the order they were stored, and all live equally long:
  // the expired ones are the oldest.
  void expireLocked(uint32_t now, Change& c) {
    while (records_ > 0 && int64_t{now} - headerAt(ring_.get(), tail_).stored >= maxAge_) {
      if (dropOldestLocked(c)) ++c.expired;
    }
  }

  const int64_t maxAge_;  // seconds
  mutable std::mutex mu_;
  const size_t capacity_;
  std::unique_ptr<char[]> ring_;
  size_t indexBytes_ = 0;
  // The live records by id. Open addressing in one array reserved once: a
  // record adds nothing to the heap, and finding one touches a slot or two
  // and the record's first bytes.
  Index index_;
  size_t reserved_ = 0;    // what the index was reserved for
  size_t maxEntries_ = 0;  // what it holds without growing
  size_t head_ = 0;        // where the next record goes
  size_t tail_ = 0;        // the oldest record, when there is one
  size_t records_ = 0;     // in the ring, live or not
};

MemoryStore::MemoryStore(MemoryStoreLimits limits, StoreMetrics* metrics,
                         std::function<Clock::time_point()> now)
    : limits_(limits),
      metrics_(metrics),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      epoch_(now_()) {
  size_t n = std::clamp<size_t>(limits_.maxBytes / kMinShardBytes, 1, kMaxShards);
  n = std::max(n, (limits_.maxBytes + kMaxRingBytes - 1) / kMaxRingBytes);
  const int64_t maxAge = limits_.maxAge.count();
  for (size_t i = 0; i < n; ++i) {
    // The first shard takes what the division leaves, so the shares add up to the bound.
    size_t share = limits_.maxBytes / n + (i == 0 ? limits_.maxBytes % n : 0);
    shards_.push_back(std::make_unique<Shard>(share, maxAge));
  }
  if (metrics_ != nullptr) {
    metrics_->Bound(limits_.maxBytes);
    metrics_->Size(0, 0);
  }
}

MemoryStore::~MemoryStore() = default;

size_t MemoryStore::CostOf(const StoredResponse& r) { return slotOf(EncodedSize(r)); }

MemoryStore::Shard& MemoryStore::shardOf(std::string_view id) const {
  return *shards_[std::hash<std::string_view>{}(id) % shards_.size()];
}

uint32_t MemoryStore::seconds() const {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now_() - epoch_).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(s, 0, std::numeric_limits<uint32_t>::max()));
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
  if (size >= kSkip || slotOf(size) > shard.Capacity()) {
    return Error("response of " + std::to_string(slotOf(size)) + " bytes exceeds the " +
                     std::to_string(shard.Capacity()) + " the store takes at most",
                 ErrorKind::kTooLarge);
  }
  Shard::Change c = shard.Put(r, size, seconds());
  changed(c.bytes, c.entries, c.evicted, c.expired);
  return Status::Ok();
}

Result<std::shared_ptr<const StoredResponse>> MemoryStore::Get(std::string_view id) {
  Shard::Change c;
  auto got = shardOf(id).Get(id, seconds(), c);
  changed(c.bytes, c.entries, c.evicted, c.expired);
  return got;
}

Result<bool> MemoryStore::Delete(std::string_view id) {
  Shard::Change c;
  bool gone = shardOf(id).Delete(id, seconds(), c);
  changed(c.bytes, c.entries, c.evicted, c.expired);
  return gone;
}

size_t MemoryStore::Bytes() const {
  return static_cast<size_t>(std::max<int64_t>(bytes_.load(std::memory_order_relaxed), 0));
}

size_t MemoryStore::Count() const {
  return static_cast<size_t>(std::max<int64_t>(entries_.load(std::memory_order_relaxed), 0));
}

size_t MemoryStore::RecordRoom() const {
  size_t n = 0;
  for (const auto& s : shards_) n += s->Capacity();
  return n;
}

size_t MemoryStore::MaxRecord() const {
  size_t n = 0;
  for (const auto& s : shards_) n = std::max(n, s->Capacity());
  return n;
}

size_t MemoryStore::IndexBytes() const {
  size_t n = 0;
  for (const auto& s : shards_) n += s->IndexBytes();
  return n;
}

}  // namespace tavrin::store
