#include "http_client/pool.hpp"

#include <algorithm>
#include <utility>

namespace tavrin::http_client {

size_t ConnectionPool::ownShard() {
  static std::atomic<size_t> next{0};
  thread_local size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return mine;
}

void ConnectionPool::forgetIfEmpty(Shard& s, decltype(Shard::byKey)::iterator k) {
  if (k->second.empty() && s.byKey.size() > kKeptKeys) s.byKey.erase(k);
}

void ConnectionPool::dropOldestLocked(Shard& s, std::vector<std::unique_ptr<ClientConn>>& closing) {
  Entry& oldest = s.byAge.front();
  auto k = s.byKey.find(*oldest.key);
  // The shard's oldest entry is also the oldest of its key.
  k->second.pop_front();
  forgetIfEmpty(s, k);
  closing.push_back(std::move(oldest.conn));
  s.byAge.pop_front();
  idle_.fetch_sub(1, std::memory_order_relaxed);
}

void ConnectionPool::expireLocked(Shard& s, ClientClock::time_point t,
                                  std::vector<std::unique_ptr<ClientConn>>& closing) {
  while (!s.byAge.empty() && t - s.byAge.front().since > options_.idleTimeout) {
    dropOldestLocked(s, closing);
  }
}

std::unique_ptr<ClientConn> ConnectionPool::takeFrom(
    Shard& s, const std::string& key, std::vector<std::unique_ptr<ClientConn>>& closing) {
  std::lock_guard lock(s.mu);
  expireLocked(s, now(), closing);
  auto k = s.byKey.find(key);
  if (k == s.byKey.end() || k->second.empty()) return nullptr;
  Entries::iterator it = k->second.back();
  k->second.pop_back();
  forgetIfEmpty(s, k);
  std::unique_ptr<ClientConn> conn = std::move(it->conn);
  s.byAge.erase(it);
  idle_.fetch_sub(1, std::memory_order_relaxed);
  return conn;
}

std::unique_ptr<ClientConn> ConnectionPool::Take(const std::string& key) {
  std::vector<std::unique_ptr<ClientConn>> closing;  // closed after the locks
  if (idle_.load(std::memory_order_relaxed) == 0) return nullptr;
  size_t first = ownShard();
  for (size_t i = 0; i < kShards; ++i) {
    if (auto conn = takeFrom(shards_[(first + i) % kShards], key, closing)) return conn;
    if (idle_.load(std::memory_order_relaxed) == 0) break;
  }
  return nullptr;
}

bool ConnectionPool::dropOldestAnywhere(size_t first,
                                        std::vector<std::unique_ptr<ClientConn>>& closing) {
  for (size_t i = 0; i < kShards; ++i) {
    Shard& s = shards_[(first + i) % kShards];
    std::lock_guard lock(s.mu);
    if (!s.byAge.empty()) {
      dropOldestLocked(s, closing);
      return true;
    }
  }
  return false;
}

void ConnectionPool::Put(const std::string& key, std::unique_ptr<ClientConn> conn) {
  std::vector<std::unique_ptr<ClientConn>> closing;  // closed after the locks
  if (options_.maxIdle == 0) return;
  size_t mine = ownShard();
  // A place in the count first: while the pool is full, the oldest idle
  // connection (of this thread's shard, else of the next that has one)
  // makes room. Threads returning at once each take a place of their own,
  // so the pool neither passes the limit nor drops more than it must.
  const size_t bound = Bound();
  size_t held = idle_.load(std::memory_order_relaxed);
  for (;;) {
    if (held < bound) {
      if (idle_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed)) break;
      continue;
    }
    // Every place is taken by a connection on its way in: this one goes.
    if (!dropOldestAnywhere(mine, closing)) return;
    held = idle_.load(std::memory_order_relaxed);
  }
  Shard& s = shards_[mine];
  std::lock_guard lock(s.mu);
  ClientClock::time_point t = now();
  expireLocked(s, t, closing);
  auto k = s.byKey.try_emplace(key).first;
  s.byAge.push_back(Entry{&k->first, std::move(conn), t});
  k->second.push_back(std::prev(s.byAge.end()));
}

size_t ConnectionPool::Bound() const {
  size_t seen =
      std::max(peak_.load(std::memory_order_relaxed), lastPeak_.load(std::memory_order_relaxed));
  return std::min(options_.maxIdle, std::max(kAlwaysKept, seen));
}

ConnectionPool::Busy::Busy(ConnectionPool& pool) : pool_(pool) {
  size_t now = pool.busy_.fetch_add(1, std::memory_order_relaxed) + 1;
  // A new window once the current one is idleTimeout old: its peak becomes
  // the last one. Of threads that see the end at once one moves the window.
  const auto t = pool.now().time_since_epoch().count();
  auto start = pool.windowStart_.load(std::memory_order_relaxed);
  const auto span = std::chrono::duration_cast<ClientClock::duration>(pool.options_.idleTimeout);
  if (t - start >= span.count() &&
      pool.windowStart_.compare_exchange_strong(start, t, std::memory_order_relaxed)) {
    pool.lastPeak_.store(pool.peak_.exchange(now, std::memory_order_relaxed),
                         std::memory_order_relaxed);
  }
  size_t peak = pool.peak_.load(std::memory_order_relaxed);
  while (now > peak && !pool.peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

ConnectionPool::Busy::~Busy() { pool_.busy_.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace tavrin::http_client
