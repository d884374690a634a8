// The response store in Redis, shared by every instance that names the same
// server, so a conversation begun on one continues on another and outlives
// a restart. Each record is one string value under "tavrin:response:<id>",
// set with the store's age as its expiry (SET ... EX), so Redis itself
// forgets old records; its own maxmemory policy bounds its size.
//
// Connections are kept in a small pool and driven from the calling fiber
// (store/redis_connection.hpp); each call is bounded by the connect and
// command times, so a Redis that is down or slow costs a request at most
// those, never a hung answer. After a failure that says Redis is not there,
// calls fail at once for the cool-off (store/circuit_breaker.hpp), so that
// a Redis that is down costs one wait, not one wait per request.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/circuit_breaker.hpp"
#include "store/redis_connection.hpp"
#include "store/redis_url.hpp"
#include "store/response_store.hpp"
#include "store/store_metrics.hpp"

namespace tavrin::store {

struct RedisStoreSettings {
  RedisAddress address;
  // A Redis on the same network answers a connect within milliseconds; a
  // second means it is not there, and a request should not wait longer.
  std::chrono::milliseconds connectTimeout{1000};
  // The same for one command: a record is read or written in well under a
  // millisecond when Redis is well.
  std::chrono::milliseconds commandTimeout{1000};
  // How long calls fail at once after Redis was found down, before one is
  // let through to see whether it is back: short, so that a Redis that comes
  // back is used again within moments; long against the connect time, so
  // that one that stays down costs a request a wait now and then, not each.
  std::chrono::milliseconds coolOff{2000};
  // The records' expiry.
  std::chrono::seconds maxAge{3600};
  // Connections kept open between calls; more are opened while more calls
  // run at once, and closed after them.
  size_t maxIdle = 32;
};

class RedisStore final : public ResponseStore {
 public:
  // A record is one value read and written whole; far above any
  // conversation's, and well below Redis's own 512 MB.
  static constexpr size_t kMaxRecordBytes = size_t{32} << 20;

  // metrics, when given, must outlive the store; it shows the breaker's state.
  explicit RedisStore(RedisStoreSettings settings, StoreMetrics* metrics = nullptr);

  Status Put(StoredResponse r) override;
  Result<std::shared_ptr<const StoredResponse>> Get(std::string_view id) override;
  Result<std::vector<std::shared_ptr<const StoredResponse>>> GetMany(
      std::span<const std::string> ids) override;
  // One round trip: a script follows the links inside Redis.
  Result<std::vector<std::shared_ptr<const StoredResponse>>> GetChain(std::string_view id,
                                                                      size_t max) override;
  Result<bool> Delete(std::string_view id) override;

  // Whether the server answers (PING), for the start-up line.
  Status Ping();

  const RedisStoreSettings& Settings() const { return settings_; }
  CircuitBreaker::State Circuit() const { return breaker_.Current(); }

 private:
  // Runs one command through the breaker: refused at once (kConnect) while
  // it is open.
  Result<RedisReply> run(std::span<const std::string_view> argv);
  // Runs one command on a pooled connection (or a new one). A pooled
  // connection the server closed meanwhile (a Redis restart) is replaced
  // once. A Redis error reply becomes an Error of kind kRemote.
  Result<RedisReply> exchange(std::span<const std::string_view> argv);
  std::unique_ptr<RedisConnection> takeIdle();
  void giveBack(std::unique_ptr<RedisConnection> c);
  std::string key(std::string_view id) const;
  Result<std::shared_ptr<const StoredResponse>> decode(const redisReply& r,
                                                       std::string_view id) const;

  const RedisStoreSettings settings_;
  std::mutex mu_;
  std::vector<std::unique_ptr<RedisConnection>> idle_;
  std::string lastFailure_;  // what opened the breaker, for the refusals' text
  CircuitBreaker breaker_;
};

}  // namespace tavrin::store
