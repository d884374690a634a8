// The upstream HTTP client's idle connections, shared by every request
// thread.
//
// All upstream traffic goes to one origin (the Space), so the pool keeps up
// to maxIdle connections overall with no smaller per-origin cap: a per-origin
// cap of 2 (common in HTTP client libraries) closes a connection after almost
// every exchange once more than two run at once, and under load the new
// connections pile up TIME_WAIT sockets until connect() spends its time
// searching for a free local port or finds none.
//
// The bound follows the load: the pool keeps no more idle connections than
// exchanges were busy at once lately (in this and the last idleTimeout), at
// least kAlwaysKept and at most maxIdle. Steady load so finds every
// connection it needs waiting and closes none, and when the load falls the
// surplus is closed as the connections come back, without waiting for their
// idle time-out.
//
// Taking and returning are constant-time and take no lock that all threads
// share: the pool is split into shards, each thread keeps to one shard (and
// so to the connections it returned itself, warm in its cache), and only
// when its shard has nothing for the origin does it look through the others.
// Each shard holds its connections newest last per origin, and all of them in
// the order they came back, so the oldest leaves first when the pool is full
// and connections idle longer than idleTimeout are closed whenever the shard
// is used (there is no timer thread).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http_client/connection.hpp"

namespace tavrin::http_client {

class ConnectionPool {
 public:
  struct Options {
    size_t maxIdle = 1024;  // idle connections kept at most, however busy
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(90);
    // The pool's clock; tests replace it to age connections. Empty: steady_clock.
    std::function<ClientClock::time_point()> now;
  };

  explicit ConnectionPool(Options options) : options_(std::move(options)) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The most recently returned idle connection to key, or null.
  std::unique_ptr<ClientConn> Take(const std::string& key);
  // Keeps conn for key, closing the oldest idle connection when the pool is full.
  void Put(const std::string& key, std::unique_ptr<ClientConn> conn);
  // Idle connections held (for tests and diagnostics).
  size_t Idle() const { return idle_.load(std::memory_order_relaxed); }

  // One exchange that holds a connection, from its take (or dial) to its
  // end, counted while it lives: the busy exchanges seen at once set how
  // many idle connections the pool keeps.
  class Busy {
   public:
    explicit Busy(ConnectionPool& pool);
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    ConnectionPool& pool_;
  };

  // Idle connections kept whatever the load: a few so that light traffic
  // after a quiet spell finds a connection waiting.
  static constexpr size_t kAlwaysKept = 16;
  // What the pool keeps now (for tests and diagnostics).
  size_t Bound() const;

 private:
  static constexpr size_t kShards = 16;

  struct Entry {
    const std::string* key;  // the shard's byKey holds it while the entry is listed
    std::unique_ptr<ClientConn> conn;
    ClientClock::time_point since;
  };
  using Entries = std::list<Entry>;
  // alignas keeps two shards' locks off one cache line.
  struct alignas(64) Shard {
    std::mutex mu;
    Entries byAge;                                                         // oldest first
    std::unordered_map<std::string, std::deque<Entries::iterator>> byKey;  // oldest first
  };
  // A key without idle connections keeps its (empty) place while a shard has
  // no more than this many: the Space's origin is not made anew at every put.
  static constexpr size_t kKeptKeys = 8;
  static void forgetIfEmpty(Shard& s, decltype(Shard::byKey)::iterator k);

  ClientClock::time_point now() const { return options_.now ? options_.now() : ClientClock::now(); }
  static size_t ownShard();
  // Removes the shard's oldest entry; its connection goes to closing.
  void dropOldestLocked(Shard& s, std::vector<std::unique_ptr<ClientConn>>& closing);
  void expireLocked(Shard& s, ClientClock::time_point t,
                    std::vector<std::unique_ptr<ClientConn>>& closing);
  std::unique_ptr<ClientConn> takeFrom(Shard& s, const std::string& key,
                                       std::vector<std::unique_ptr<ClientConn>>& closing);
  // Drops the oldest entry of the first shard from first on that has one;
  // false when every shard is empty.
  bool dropOldestAnywhere(size_t first, std::vector<std::unique_ptr<ClientConn>>& closing);

  Options options_;
  std::array<Shard, kShards> shards_;
  std::atomic<size_t> idle_{0};
  // Busy exchanges: now, the most at once in this window and in the one
  // before; a window is idleTimeout long and starts at windowStart_.
  std::atomic<size_t> busy_{0};
  std::atomic<size_t> peak_{0};
  std::atomic<size_t> lastPeak_{0};
  std::atomic<ClientClock::rep> windowStart_{0};
};

}  // namespace tavrin::http_client
