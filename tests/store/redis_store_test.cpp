// The Redis store against a real redis-server that the test starts on
// 127.0.0.1: records and their expiry, a Redis that is gone, one that
// restarts, one that does not answer, and a wait that parks only its fiber.
#include "store/redis_store.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <prometheus/registry.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.hpp"
#include "base/fd.hpp"
#include "runtime/fiber.hpp"
#include "runtime/poll_wait.hpp"
#include "store/open_store.hpp"
#include "support/countdown.hpp"
#include "support/redis_server.hpp"

namespace tavrin::store {
namespace {

using namespace std::chrono_literals;

// Ids as unique as the store needs; their form is the route's business.
std::string newID() {
  static std::atomic<int> n{0};
  std::string digits = std::to_string(++n);
  return "resp_" + std::string(12 - digits.size(), '0') + digits;  // all of one length
}
using testsupport::RedisServer;

// No cool-off unless a test is about it: a failed call lets the next one try.
RedisStoreSettings settingsFor(uint16_t port, std::chrono::seconds age = 3600s) {
  RedisStoreSettings s;
  s.address.host = "127.0.0.1";
  s.address.port = port;
  s.address.db = 1;
  s.connectTimeout = 500ms;
  s.commandTimeout = 500ms;
  s.maxAge = age;
  s.coolOff = 0ms;
  return s;
}

StoredResponse record(std::string id) {
  StoredResponse r;
  r.ID = std::move(id);
  r.Owner = "owner";
  r.Model = "m";
  r.CreatedAt = 7;
  r.Previous = "resp_before";
  r.Input = R"([{"id":"msg_1"}])";
  r.Response = R"({"output":[]})";
  return r;
}

// A raw command on its own connection, to look at what the store wrote.
RedisReply raw(uint16_t port, std::initializer_list<std::string_view> args, int db = 1) {
  RedisAddress a;
  a.host = "127.0.0.1";
  a.port = port;
  a.db = db;
  auto c = RedisConnection::Open(a, RedisConnection::Clock::now() + 2s);
  EXPECT_TRUE(c) << c.error().Message();
  std::vector<std::string_view> argv(args);
  auto r = (*c)->Command(argv, RedisConnection::Clock::now() + 2s);
  EXPECT_TRUE(r) << r.error().Message();
  return std::move(r).value();
}

class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::Installed()) GTEST_SKIP() << "redis-server is not installed";
    redis_ = std::make_unique<RedisServer>();
    ASSERT_TRUE(redis_->Ready());
  }
  std::unique_ptr<RedisServer> redis_;
};

TEST_F(RedisStoreTest, KeepsRecordsWithTheirAgeAsExpiry) {
  RedisStore s(settingsFor(redis_->Port(), 120s));
  std::string id = newID();
  ASSERT_TRUE(s.Put(record(id)).ok());
  auto got = s.Get(id);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->ID, id);
  EXPECT_EQ((*got)->Owner, "owner");
  EXPECT_EQ((*got)->Input, R"([{"id":"msg_1"}])");
  EXPECT_EQ((*got)->CreatedAt, 7);
  EXPECT_EQ((*got)->Previous, "resp_before");
  EXPECT_TRUE((*got)->Fading);  // made at second 7 of 1970: long past half its age
  StoredResponse fresh = record(newID());
  fresh.CreatedAt = base::UnixNow();
  ASSERT_TRUE(s.Put(fresh).ok());
  EXPECT_FALSE(s.Get(fresh.ID).value()->Fading);

  // In database 1 under its key, with the age as its expiry.
  RedisReply ttl = raw(redis_->Port(), {"TTL", "tavrin:response:" + id});
  ASSERT_EQ(ttl->type, REDIS_REPLY_INTEGER);
  EXPECT_GT(ttl->integer, 110);
  EXPECT_LE(ttl->integer, 120);
  EXPECT_EQ(raw(redis_->Port(), {"EXISTS", "tavrin:response:" + id}, 0)->integer, 0);

  std::string other = newID();
  std::vector<std::string> ids = {other, id};
  auto many = s.GetMany(ids);
  ASSERT_TRUE(many) << many.error().Message();
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ((*many)[0], nullptr);
  ASSERT_NE((*many)[1], nullptr);
  EXPECT_EQ((*many)[1]->ID, id);

  EXPECT_EQ(s.Delete(id).value(), true);
  EXPECT_EQ(s.Delete(id).value(), false);
  EXPECT_EQ(s.Get(id).value(), nullptr);

  // A value that is not a record (another program's key) is not found.
  raw(redis_->Port(), {"SET", "tavrin:response:" + other, "junk"});
  auto junk = s.Get(other);
  ASSERT_TRUE(junk);
  EXPECT_EQ(*junk, nullptr);
}

// The ids of a chain as the store gave it.
std::vector<std::string> idsOf(
    const Result<std::vector<std::shared_ptr<const StoredResponse>>>& r) {
  EXPECT_TRUE(r) << r.error().Message();
  std::vector<std::string> out;
  if (r) {
    for (const auto& one : *r) out.push_back(one->ID);
  }
  return out;
}

TEST_F(RedisStoreTest, FollowsAChainInOneExchange) {
  RedisStore s(settingsFor(redis_->Port()));
  // a <- b <- c <- d, each continuing the one before; the older ones in the
  // layout before the compact form, as an upgrade leaves them.
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    StoredResponse r = record(newID());
    r.Compact = i >= 2;
    r.Previous = ids.empty() ? "" : ids.back();
    ids.push_back(r.ID);
    ASSERT_TRUE(s.Put(r).ok());
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(idsOf(s.GetChain(ids[3], 16)), (V{ids[3], ids[2], ids[1], ids[0]}));
  EXPECT_EQ(idsOf(s.GetChain(ids[3], 2)), (V{ids[3], ids[2]}));
  EXPECT_EQ(idsOf(s.GetChain(ids[1], 16)), (V{ids[1], ids[0]}));
  EXPECT_EQ(idsOf(s.GetChain(newID(), 16)), V{});
  // A link gone, or a value that is not a record, ends the chain there.
  raw(redis_->Port(), {"SET", "tavrin:response:" + ids[1], "junk"});
  EXPECT_EQ(idsOf(s.GetChain(ids[3], 16)), (V{ids[3], ids[2]}));
  ASSERT_TRUE(s.Delete(ids[2]).value());
  EXPECT_EQ(idsOf(s.GetChain(ids[3], 16)), V{ids[3]});
  // The same answers from the store's one-by-one reading.
  EXPECT_EQ(idsOf(s.ResponseStore::GetChain(ids[3], 16)), V{ids[3]});
}

TEST_F(RedisStoreTest, ARedisThatIsGoneFailsFastAndOneThatRestartsIsUsedAgain) {
  RedisStore s(settingsFor(redis_->Port()));
  std::string id = newID();
  ASSERT_TRUE(s.Put(record(id)).ok());  // leaves a pooled connection
  redis_->Stop();

  auto start = std::chrono::steady_clock::now();
  auto got = s.Get(id);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Kind() == ErrorKind::kConnect || got.error().Kind() == ErrorKind::kClosed)
      << got.error().Message();
  Status put = s.Put(record(id));
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().Kind(), ErrorKind::kConnect) << put.error().Message();
  EXPECT_NE(put.error().Message().find("redis 127.0.0.1:"), std::string::npos)
      << put.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  ASSERT_TRUE(redis_->Start());
  // Empty after its restart (no persistence here), and reachable again.
  auto after = s.Get(id);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(*after, nullptr);
  ASSERT_TRUE(s.Put(record(id)).ok());
  // A pooled connection that the restart closed is replaced without an error.
  redis_->Stop();
  ASSERT_TRUE(redis_->Start());
  ASSERT_TRUE(s.Put(record(id)).ok());
  EXPECT_NE(s.Get(id).value(), nullptr);
}

TEST(RedisStoreAuth, AuthenticatesAndNeverShowsThePassword) {
  if (!RedisServer::Installed()) GTEST_SKIP() << "redis-server is not installed";
  const std::string password = "pw-7f3a9c-secret";
  RedisServer redis(password);
  ASSERT_TRUE(redis.Ready());
  struct Case {
    std::string user, password;
    bool works;
  } cases[] = {
      {"", password, true},
      {"default", password, true},  // the user Redis's requirepass sets
      {"", "pw-wrong-secret", false},
      {"nobody", password, false},
      {"", "", false},  // NOAUTH on the first command
  };
  for (const Case& c : cases) {
    RedisStoreSettings settings = settingsFor(redis.Port());
    settings.address.user = c.user;
    settings.address.password = c.password;
    RedisStore s(settings);
    std::string id = newID();
    Status put = s.Put(record(id));
    EXPECT_EQ(put.ok(), c.works) << c.user << ":" << c.password;
    if (c.works) {
      auto got = s.Get(id);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_NE(*got, nullptr);
      continue;
    }
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().Kind(), ErrorKind::kRemote) << put.error().Message();
    EXPECT_EQ(put.error().Message().find("secret"), std::string::npos) << put.error().Message();
  }
}

// The password may come apart from the URL (from the environment, kept out
// of the process list); one the URL names wins.
TEST(RedisStoreAuth, APasswordGivenApartFromTheURLIsUsedWhenTheURLNamesNone) {
  if (!RedisServer::Installed()) GTEST_SKIP() << "redis-server is not installed";
  const std::string password = "pw-41be07-secret";
  RedisServer redis(password);
  ASSERT_TRUE(redis.Ready());
  const std::string at = "127.0.0.1:" + std::to_string(redis.Port()) + "/0";
  struct Case {
    std::string url, apart;
    bool works;
  } cases[] = {
      {"redis://" + at, password, true},
      {"redis://:" + password + "@" + at, "pw-wrong-secret", true},
      {"redis://:pw-wrong-secret@" + at, password, false},
      {"redis://" + at, "", false},
  };
  for (const Case& c : cases) {
    StoreSettings ss;
    ss.where = c.url;
    ss.redisPassword = c.apart;
    auto opened = OpenResponseStore(ss);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ((*opened)->Put(record(newID())).ok(), c.works) << RedactRedisURL(c.url);
  }
}

// A server that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  uint16_t Port() const { return port_; }

 private:
  base::UniqueFd fd_;  // the kernel completes connects into its backlog
  uint16_t port_ = 0;
};

TEST(RedisStoreSilent, ARedisThatDoesNotAnswerCostsOneWaitPerCoolOff) {
  SilentServer silent;
  RedisStoreSettings settings = settingsFor(silent.Port());
  settings.address.db = 0;
  settings.commandTimeout = 300ms;
  settings.coolOff = 5s;
  RedisStore s(settings);
  auto start = std::chrono::steady_clock::now();
  auto first = s.Get(newID());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Kind(), ErrorKind::kTimeout) << first.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // Every later call within the cool-off is refused without waiting again.
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    auto again = s.Get(newID());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Kind(), ErrorKind::kConnect) << again.error().Message();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(RedisStoreSilent, ARedisThatDoesNotAnswerTimesOutAndParksOnlyItsFiber) {
  SilentServer silent;
  RedisStoreSettings settings = settingsFor(silent.Port());
  settings.address.db = 0;
  settings.commandTimeout = 300ms;
  RedisStore s(settings);

  // One loop thread: while one fiber waits on the silent server, another
  // fiber of the same loop keeps running.
  runtime::FiberLoops loops(1, 256 << 10);
  testsupport::Countdown done(2);
  std::atomic<bool> waiting{true};
  std::atomic<int> ticks{0};
  std::optional<Error> failure;
  std::chrono::steady_clock::duration took{};
  ASSERT_TRUE(loops.Spawn([&] {
    auto start = std::chrono::steady_clock::now();
    auto got = s.Get(newID());
    took = std::chrono::steady_clock::now() - start;
    if (!got) failure = got.error();
    waiting = false;
    done.Done();
  }));
  ASSERT_TRUE(loops.Spawn([&] {
    while (waiting) {
      runtime::SleepFor(10ms);
      ++ticks;
    }
    done.Done();
  }));
  ASSERT_TRUE(done.Wait());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->Kind(), ErrorKind::kTimeout) << failure->Message();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_GE(ticks.load(), 5);
}

// The breaker's state as the metrics show it: the state whose gauge is 1.
std::string circuitMetric(prometheus::Registry& registry) {
  std::string on;
  for (const auto& family : registry.Collect()) {
    if (family.name != "tavrin_responses_store_circuit") continue;
    for (const auto& m : family.metric) {
      if (m.gauge.value == 1) on += m.label.at(0).value;
    }
  }
  return on;
}

TEST_F(RedisStoreTest, AfterAFailureCallsFailAtOnceUntilAProbeFindsRedisBack) {
  prometheus::Registry registry;
  StoreMetrics metrics(registry);
  RedisStoreSettings settings = settingsFor(redis_->Port());
  settings.coolOff = 300ms;
  RedisStore s(settings, &metrics);
  std::string id = newID();
  ASSERT_TRUE(s.Put(record(id)).ok());
  EXPECT_EQ(circuitMetric(registry), "closed");

  redis_->Stop();
  auto first = s.Get(id);
  ASSERT_FALSE(first);
  EXPECT_EQ(s.Circuit(), CircuitBreaker::State::kOpen);
  EXPECT_EQ(circuitMetric(registry), "open");
  // Refused without a dial, saying why.
  for (int i = 0; i < 3; ++i) {
    Status put = s.Put(record(newID()));
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().Kind(), ErrorKind::kConnect);
    EXPECT_NE(put.error().Message().find("not tried"), std::string::npos) << put.error().Message();
    EXPECT_NE(put.error().Message().find(first.error().Message()), std::string::npos)
        << put.error().Message();
  }
  // A probe that finds it still down opens the breaker again.
  std::this_thread::sleep_for(350ms);
  auto probe = s.Get(id);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().Message().find("not tried"), std::string::npos);
  EXPECT_EQ(s.Circuit(), CircuitBreaker::State::kOpen);

  ASSERT_TRUE(redis_->Start());
  std::this_thread::sleep_for(350ms);
  ASSERT_TRUE(s.Put(record(id)).ok());
  EXPECT_EQ(s.Circuit(), CircuitBreaker::State::kClosed);
  EXPECT_EQ(circuitMetric(registry), "closed");
  EXPECT_NE(s.Get(id).value(), nullptr);
}

TEST_F(RedisStoreTest, ManyFibersShareThePool) {
  RedisStore s(settingsFor(redis_->Port()));
  runtime::FiberLoops loops(2, 256 << 10);
  constexpr int kFibers = 64;
  testsupport::Countdown done(kFibers);
  std::atomic<int> lost{0};
  for (int f = 0; f < kFibers; ++f) {
    ASSERT_TRUE(loops.Spawn([&] {
      for (int i = 0; i < 20; ++i) {
        std::string id = newID();
        if (!s.Put(record(id)).ok()) ++lost;
        auto got = s.Get(id);
        if (!got || *got == nullptr || (*got)->ID != id) ++lost;
      }
      done.Done();
    }));
  }
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(lost.load(), 0);
  RedisReply n = raw(redis_->Port(), {"DBSIZE"});
  EXPECT_EQ(n->integer, kFibers * 20);
}

}  // namespace
}  // namespace tavrin::store
