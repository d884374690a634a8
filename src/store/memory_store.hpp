// The embedded response store: records held in the process, bounded by the
// bytes they take and by their age. When a new record does not fit, the
// oldest go first; a record older than the age limit is gone. Nothing
// outlives the process, and instances do not share it (RedisStore does).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/response_store.hpp"
#include "store/store_metrics.hpp"

namespace tavrin::store {

struct MemoryStoreLimits {
  // The bytes all records may take, each counted at its texts plus
  // kEntryOverhead. 64 MiB keeps an idle gateway small while holding some
  // thousands of conversations' turns.
  size_t maxBytes = size_t{64} << 20;
  // How long a record lives. An hour covers a conversation's pauses; a
  // client that comes back later sends the whole conversation again.
  std::chrono::seconds maxAge{3600};
};

class MemoryStore final : public ResponseStore {
 public:
  using Clock = std::chrono::steady_clock;
  // The bytes a record costs beyond its texts: the list node, the index
  // entry and the strings' own headers, rounded up.
  static constexpr size_t kEntryOverhead = 320;

  // metrics, when given, must outlive the store. now: the clock the ages
  // are measured by (tests move it); the steady clock when empty.
  explicit MemoryStore(MemoryStoreLimits limits, StoreMetrics* metrics = nullptr,
                       std::function<Clock::time_point()> now = {});

  Status Put(StoredResponse r) override;
  Result<std::shared_ptr<const StoredResponse>> Get(std::string_view id) override;
  Result<bool> Delete(std::string_view id) override;

  size_t Bytes() const;
  size_t Count() const;

 private:
  struct Entry {
    std::shared_ptr<const StoredResponse> record;
    Clock::time_point stored;
    size_t bytes = 0;
  };
  using Order = std::list<Entry>;  // oldest first

  // Under mu_: moves the records older than the age limit into gone.
  void expireLocked(Clock::time_point now, Order& gone);
  // Under mu_: moves one record out into gone, whose owner frees it after
  // letting the lock go.
  void eraseLocked(Order::iterator it, Order& gone);
  void publishLocked();

  const MemoryStoreLimits limits_;
  StoreMetrics* metrics_;
  std::function<Clock::time_point()> now_;

  mutable std::mutex mu_;
  Order order_;
  // Keyed by the record's own id text, which the entry keeps alive.
  std::unordered_map<std::string_view, Order::iterator> index_;
  size_t bytes_ = 0;
};

}  // namespace tavrin::store
