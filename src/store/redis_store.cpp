#include "store/redis_store.hpp"

#include <chrono>
#include <utility>

#include "base/clock.hpp"
#include "store/record_codec.hpp"

namespace tavrin::store {
namespace {

constexpr std::string_view kKeyPrefix = "tavrin:response:";

std::string_view text(const redisReply& r) { return {r.str, r.len}; }

Error unexpected(std::string_view command) {
  return Error("redis: unexpected reply to " + std::string(command), ErrorKind::kProtocol);
}

// Follows a chain of records inside Redis, so that reading one costs one
// round trip rather than one per link. KEYS[1]: the first record's key;
// ARGV: the key prefix, the most records to give, and the tags of records
// whose fifth field is the next one's id (record_codec.hpp). The keys it
// reads after the first are not declared, which a Redis Cluster refuses:
// this store names one server.
constexpr std::string_view kChainScript = R"lua(
local out = {}
local key = KEYS[1]
local max = tonumber(ARGV[2])
local linked = {}
for i = 3, #ARGV do linked[ARGV[i]] = true end
local tagSize = #ARGV[3]
while #out < max do
  local v = redis.call('GET', key)
  if not v then break end
  out[#out + 1] = v
  if not linked[string.sub(v, 1, tagSize)] then break end
  local pos = tagSize + 1
  local prev = nil
  for field = 1, 5 do
    local colon = string.find(v, ':', pos, true)
    if not colon then break end
    local n = tonumber(string.sub(v, pos, colon - 1))
    if not n then break end
    if field == 5 then prev = string.sub(v, colon + 1, colon + n) end
    pos = colon + 1 + n
  end
  if not prev or prev == '' then break end
  key = ARGV[1] .. prev
end
return out
)lua";

// The failures that say the server is not there (as opposed to one that
// answered something the store cannot take).
bool serverDown(const Error& e) {
  return e.Kind() == ErrorKind::kConnect || e.Kind() == ErrorKind::kTimeout ||
         e.Kind() == ErrorKind::kClosed;
}

}  // namespace

RedisStore::RedisStore(RedisStoreSettings settings, StoreMetrics* metrics)
    : settings_(std::move(settings)),
      breaker_(settings_.coolOff, [metrics](CircuitBreaker::State s) {
        if (metrics != nullptr) metrics->Circuit(s);
      }) {
  if (metrics != nullptr) metrics->Circuit(CircuitBreaker::State::kClosed);
}

std::string RedisStore::key(std::string_view id) const {
  std::string k(kKeyPrefix);
  k += id;
  return k;
}

std::unique_ptr<RedisConnection> RedisStore::takeIdle() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return nullptr;
  auto c = std::move(idle_.back());
  idle_.pop_back();
  return c;
}

void RedisStore::giveBack(std::unique_ptr<RedisConnection> c) {
  std::lock_guard lock(mu_);
  if (idle_.size() < settings_.maxIdle) idle_.push_back(std::move(c));
}

Result<RedisReply> RedisStore::run(std::span<const std::string_view> argv) {
  if (!breaker_.Admit()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(breaker_.Left());
    std::lock_guard lock(mu_);
    return Error("redis " + settings_.address.Text() + ": not tried for " +
                     std::to_string(left.count()) + " ms more after: " + lastFailure_,
                 ErrorKind::kConnect);
  }
  // Every call let through gets its verdict, also one whose fiber is
  // unwound in the middle of it.
  struct Verdict {
    CircuitBreaker& breaker;
    bool given = false;
    ~Verdict() {
      if (!given) breaker.Abandoned();
    }
  } verdict{breaker_};
  auto reply = exchange(argv);
  verdict.given = true;
  if (!reply && reply.error().Kind() == ErrorKind::kCancelled) {
    breaker_.Abandoned();
  } else if (!reply && serverDown(reply.error())) {
    {
      std::lock_guard lock(mu_);
      lastFailure_ = reply.error().Message();
      idle_.clear();  // a server that went away took them with it
    }
    breaker_.Failed();
  } else {
    breaker_.Succeeded();
  }
  return reply;
}

Result<RedisReply> RedisStore::exchange(std::span<const std::string_view> argv) {
  for (int attempt = 0;; ++attempt) {
    auto c = takeIdle();
    bool pooled = c != nullptr;
    if (!pooled) {
      auto opened = RedisConnection::Open(settings_.address,
                                          RedisConnection::Clock::now() + settings_.connectTimeout);
      if (!opened) return std::move(opened).error();
      c = std::move(opened).value();
    }
    auto reply = c->Command(argv, RedisConnection::Clock::now() + settings_.commandTimeout);
    if (!reply) {
      if (pooled && attempt == 0 && reply.error().Kind() == ErrorKind::kClosed) continue;
      return std::move(reply).error();
    }
    giveBack(std::move(c));
    if ((*reply)->type == REDIS_REPLY_ERROR) {
      return Error("redis " + settings_.address.Text() + ": " + std::string(argv[0]) + ": " +
                       std::string(text(**reply)),
                   ErrorKind::kRemote);
    }
    return reply;
  }
}

Status RedisStore::Put(StoredResponse r) {
  std::string value = EncodeRecord(r);
  if (value.size() > kMaxRecordBytes) {
    return Error("response of " + std::to_string(value.size()) + " bytes exceeds the " +
                     std::to_string(kMaxRecordBytes) + " a stored response may take",
                 ErrorKind::kTooLarge);
  }
  std::string k = key(r.ID);
  std::string ttl = std::to_string(settings_.maxAge.count());
  std::string_view argv[] = {"SET", k, value, "EX", ttl};
  auto reply = run(argv);
  if (!reply) return std::move(reply).error();
  if ((*reply)->type != REDIS_REPLY_STATUS) return unexpected("SET");
  return Status::Ok();
}

Result<std::shared_ptr<const StoredResponse>> RedisStore::decode(const redisReply& r,
                                                                 std::string_view id) const {
  if (r.type == REDIS_REPLY_NIL) return std::shared_ptr<const StoredResponse>();
  if (r.type != REDIS_REPLY_STRING) return unexpected("GET");
  auto record = DecodeRecord(text(r));
  // A record of another layout, or under another id, is not this one.
  if (!record || record->ID != id) return std::shared_ptr<const StoredResponse>();
  // Past half its expiry. (Redis's own maxmemory eviction cannot be seen.)
  record->Fading = base::UnixNow() - record->CreatedAt >= settings_.maxAge.count() / 2;
  return std::make_shared<const StoredResponse>(std::move(record).value());
}

Result<std::shared_ptr<const StoredResponse>> RedisStore::Get(std::string_view id) {
  std::string k = key(id);
  std::string_view argv[] = {"GET", k};
  auto reply = run(argv);
  if (!reply) return std::move(reply).error();
  return decode(**reply, id);
}

Result<std::vector<std::shared_ptr<const StoredResponse>>> RedisStore::GetMany(
    std::span<const std::string> ids) {
  std::vector<std::shared_ptr<const StoredResponse>> out;
  if (ids.empty()) return out;
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const std::string& id : ids) keys.push_back(key(id));
  std::vector<std::string_view> argv;
  argv.reserve(keys.size() + 1);
  argv.emplace_back("MGET");
  for (const std::string& k : keys) argv.emplace_back(k);
  auto reply = run(argv);
  if (!reply) return std::move(reply).error();
  const redisReply& r = **reply;
  if (r.type != REDIS_REPLY_ARRAY || r.elements != ids.size()) return unexpected("MGET");
  out.reserve(ids.size());
  for (size_t i = 0; i < r.elements; ++i) {
    auto one = decode(*r.element[i], ids[i]);
    if (!one) return std::move(one).error();
    out.push_back(std::move(one).value());
  }
  return out;
}

Result<std::vector<std::shared_ptr<const StoredResponse>>> RedisStore::GetChain(std::string_view id,
                                                                                size_t max) {
  std::vector<std::shared_ptr<const StoredResponse>> out;
  if (max == 0) return out;
  std::string k = key(id);
  std::string most = std::to_string(max);
  std::vector<std::string_view> argv = {"EVAL", kChainScript, "1", k, kKeyPrefix, most};
  for (std::string_view tag : LinkedRecordTags()) argv.push_back(tag);
  auto reply = run(argv);
  if (!reply) return std::move(reply).error();
  const redisReply& r = **reply;
  if (r.type != REDIS_REPLY_ARRAY || r.elements > max) return unexpected("EVAL");
  std::string want(id);
  for (size_t i = 0; i < r.elements; ++i) {
    auto one = decode(*r.element[i], want);
    if (!one) return std::move(one).error();
    if (*one == nullptr) break;  // not a record of this layout, or not the one linked
    want = (*one)->Previous;
    out.push_back(std::move(one).value());
    if (want.empty()) break;
  }
  return out;
}

Result<bool> RedisStore::Delete(std::string_view id) {
  std::string k = key(id);
  std::string_view argv[] = {"DEL", k};
  auto reply = run(argv);
  if (!reply) return std::move(reply).error();
  if ((*reply)->type != REDIS_REPLY_INTEGER) return unexpected("DEL");
  return (*reply)->integer > 0;
}

Status RedisStore::Ping() {
  std::string_view argv[] = {"PING"};
  auto reply = run(argv);
  if (!reply) return std::move(reply).error();
  return Status::Ok();
}

}  // namespace tavrin::store
