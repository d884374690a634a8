// The store the -responses-store setting names.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/memory_store.hpp"
#include "store/response_store.hpp"
#include "store/store_metrics.hpp"

namespace tavrin::store {

struct StoreSettings {
  // "embedded" (or empty): MemoryStore; "off": none; "redis://[[USER]:PASSWORD@]HOST:PORT/DB":
  // RedisStore.
  std::string_view where = "embedded";
  MemoryStoreLimits limits;  // the embedded store's bound; maxAge also Redis's expiry
  std::chrono::milliseconds redisConnectTimeout{1000};
  std::chrono::milliseconds redisCommandTimeout{1000};
  std::chrono::milliseconds redisCoolOff{2000};  // RedisStoreSettings::coolOff
  // AUTH's password when the URL names none: from the environment, so that
  // it is not in the process list as a flag's value would be.
  std::string redisPassword;
};

// The store, or nullptr for "off". Fails (kind kInvalid) on a setting it
// cannot read. Nothing is dialled here: a Redis that is down at start-up
// is reached on first use. metrics, when given, must outlive the store.
Result<std::unique_ptr<ResponseStore>> OpenResponseStore(const StoreSettings& s,
                                                         StoreMetrics* metrics = nullptr);

}  // namespace tavrin::store
