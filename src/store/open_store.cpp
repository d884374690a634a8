#include "store/open_store.hpp"

#include <string>

#include "store/redis_store.hpp"

namespace tavrin::store {

Result<std::unique_ptr<ResponseStore>> OpenResponseStore(const StoreSettings& s,
                                                         StoreMetrics* metrics) {
  if (s.where.empty() || s.where == "embedded") {
    return std::unique_ptr<ResponseStore>(std::make_unique<MemoryStore>(s.limits, metrics));
  }
  if (s.where == "off") return std::unique_ptr<ResponseStore>();
  if (s.where.starts_with("redis://") || s.where.starts_with("rediss://")) {
    auto address = ParseRedisURL(s.where);
    if (!address) return std::move(address).error();
    RedisStoreSettings rs;
    rs.address = std::move(address).value();
    if (rs.address.password.empty()) rs.address.password = s.redisPassword;
    rs.connectTimeout = s.redisConnectTimeout;
    rs.commandTimeout = s.redisCommandTimeout;
    rs.coolOff = s.redisCoolOff;
    rs.maxAge = s.limits.maxAge;
    return std::unique_ptr<ResponseStore>(std::make_unique<RedisStore>(std::move(rs), metrics));
  }
  return Error("-responses-store " + RedactRedisURL(s.where) +
                   ": want embedded, off or redis://[[USER]:PASSWORD@]HOST:PORT/DB",
               ErrorKind::kInvalid);
}

}  // namespace tavrin::store
