#include "store/memory_store.hpp"

#include <utility>

namespace tavrin::store {

MemoryStore::MemoryStore(MemoryStoreLimits limits, StoreMetrics* metrics,
                         std::function<Clock::time_point()> now)
    : limits_(limits), metrics_(metrics), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
  if (metrics_ != nullptr) {
    metrics_->Bound(limits_.maxBytes);
    metrics_->Size(0, 0);
  }
}

Status MemoryStore::Put(StoredResponse r) {
  size_t bytes = r.TextBytes() + kEntryOverhead;
  if (bytes > limits_.maxBytes) {
    return Error("response of " + std::to_string(bytes) + " bytes exceeds the store's bound of " +
                     std::to_string(limits_.maxBytes),
                 ErrorKind::kTooLarge);
  }
  auto record = std::make_shared<const StoredResponse>(std::move(r));
  Clock::time_point now = now_();
  // The records pushed out are freed after the lock is let go.
  Order gone;
  std::lock_guard lock(mu_);
  expireLocked(now, gone);
  if (auto it = index_.find(record->ID); it != index_.end()) eraseLocked(it->second, gone);
  size_t evicted = 0;
  while (bytes_ + bytes > limits_.maxBytes && !order_.empty()) {
    eraseLocked(order_.begin(), gone);
    ++evicted;
  }
  if (evicted > 0 && metrics_ != nullptr) metrics_->Evicted(Eviction::kBound, evicted);
  order_.push_back(Entry{record, now, bytes});
  index_.emplace(record->ID, std::prev(order_.end()));
  bytes_ += bytes;
  publishLocked();
  return Status::Ok();
}

Result<std::shared_ptr<const StoredResponse>> MemoryStore::Get(std::string_view id) {
  Clock::time_point now = now_();
  Order gone;
  std::lock_guard lock(mu_);
  expireLocked(now, gone);
  auto it = index_.find(id);
  if (it == index_.end()) return std::shared_ptr<const StoredResponse>();
  return it->second->record;
}

Result<bool> MemoryStore::Delete(std::string_view id) {
  Clock::time_point now = now_();
  Order gone;
  std::lock_guard lock(mu_);
  expireLocked(now, gone);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  eraseLocked(it->second, gone);
  publishLocked();
  return true;
}

size_t MemoryStore::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t MemoryStore::Count() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

void MemoryStore::expireLocked(Clock::time_point now, Order& gone) {
  // Records are in the order they were stored, and all live equally long:
  // the expired ones are the first.
  size_t expired = 0;
  while (!order_.empty() && now - order_.front().stored >= limits_.maxAge) {
    eraseLocked(order_.begin(), gone);
    ++expired;
  }
  if (expired > 0) {
    if (metrics_ != nullptr) metrics_->Evicted(Eviction::kAge, expired);
    publishLocked();
  }
}

void MemoryStore::eraseLocked(Order::iterator it, Order& gone) {
  bytes_ -= it->bytes;
  index_.erase(it->record->ID);
  gone.splice(gone.end(), order_, it);
}

void MemoryStore::publishLocked() {
  if (metrics_ != nullptr) metrics_->Size(bytes_, order_.size());
}

}  // namespace tavrin::store
