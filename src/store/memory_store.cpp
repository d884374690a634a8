#include "store/memory_store.hpp"

#include <utility>

#include "store/record_codec.hpp"

namespace tavrin::store {

MemoryStore::MemoryStore(MemoryStoreLimits limits, StoreMetrics* metrics,
                         std::function<Clock::time_point()> now)
    : limits_(limits),
      metrics_(metrics),
      now_(std::move(now)),
      // Not value-initialised: no page is touched before a record is written to it.
      ring_(new char[limits.maxBytes]) {
  if (!now_) now_ = [] { return Clock::now(); };
  if (metrics_ != nullptr) {
    metrics_->Bound(limits_.maxBytes);
    metrics_->Size(0, 0);
  }
}

size_t MemoryStore::CostOf(const StoredResponse& r) { return EncodedSize(r); }

std::string_view MemoryStore::idAt(const Slot& s) const {
  return EncodedID(std::string_view(ring_.get() + s.offset, s.size));
}

bool MemoryStore::dropOldestLocked() {
  const Slot s = slots_.front();
  slots_.pop_front();
  auto it = index_.find(idAt(s));
  bool live = it != index_.end() && it->second.seq == s.seq;
  if (live) {
    bytes_ -= s.size;
    index_.erase(it);
  }
  if (slots_.empty()) head_ = 0;
  return live;
}

size_t MemoryStore::makeRoomLocked(size_t n, size_t& evicted) {
  const size_t cap = limits_.maxBytes;
  for (;;) {
    if (slots_.empty()) {
      head_ = 0;
      return 0;
    }
    size_t tail = slots_.front().offset;
    bool wrapped = head_ <= tail;  // the records run from tail to the end, then from 0 to head
    if (!wrapped) {
      if (n <= cap - head_) return head_;
      if (n <= tail) return 0;  // the ring's end stays unused until the tail passes it
    } else if (n <= tail - head_) {
      return head_;
    }
    if (dropOldestLocked()) ++evicted;
  }
}

Status MemoryStore::Put(StoredResponse r) {
  const size_t size = EncodedSize(r);
  if (size > limits_.maxBytes) {
    return Error("response of " + std::to_string(size) + " bytes exceeds the store's bound of " +
                     std::to_string(limits_.maxBytes),
                 ErrorKind::kTooLarge);
  }
  Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  expireLocked(now);
  if (auto old = index_.find(r.ID); old != index_.end()) {
    bytes_ -= old->second.size;
    index_.erase(old);  // its slot stays until the tail passes it
  }
  size_t evicted = 0;
  size_t at = makeRoomLocked(size, evicted);
  if (evicted > 0 && metrics_ != nullptr) metrics_->Evicted(Eviction::kBound, evicted);
  // Written in place: a record costs no allocation of its own.
  EncodeRecordInto(r, ring_.get() + at);
  Slot s{at, size, nextSeq_++, now};
  head_ = at + size;
  slots_.push_back(s);
  index_.emplace(idAt(s), Live{s.seq, s.offset, s.size});
  bytes_ += s.size;
  publishLocked();
  return Status::Ok();
}

Result<std::shared_ptr<const StoredResponse>> MemoryStore::Get(std::string_view id) {
  Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  expireLocked(now);
  auto it = index_.find(id);
  if (it == index_.end()) return std::shared_ptr<const StoredResponse>();
  auto record = DecodeRecord(std::string_view(ring_.get() + it->second.offset, it->second.size));
  if (!record) return std::move(record).error();  // cannot happen: the store wrote the bytes
  return std::make_shared<const StoredResponse>(std::move(record).value());
}

Result<bool> MemoryStore::Delete(std::string_view id) {
  Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  expireLocked(now);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  bytes_ -= it->second.size;
  index_.erase(it);
  publishLocked();
  return true;
}

size_t MemoryStore::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t MemoryStore::Count() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

void MemoryStore::expireLocked(Clock::time_point now) {
  // Records are in the order they were stored, and all live equally long:
  // the expired ones are the oldest.
  size_t expired = 0;
  while (!slots_.empty() && now - slots_.front().stored >= limits_.maxAge) {
    if (dropOldestLocked()) ++expired;
  }
  if (expired > 0) {
    if (metrics_ != nullptr) metrics_->Evicted(Eviction::kAge, expired);
    publishLocked();
  }
}

void MemoryStore::publishLocked() {
  if (metrics_ != nullptr) metrics_->Size(bytes_, index_.size());
}

}  // namespace tavrin::store
