// The embedded store: what it keeps, what it drops first at its bound and at
// its age, and its numbers in the metrics.
#include "store/memory_store.hpp"

#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tavrin::store {
namespace {

using namespace std::chrono_literals;

// Ids as unique as the store needs; their form is the route's business.
std::string newID() {
  static std::atomic<int> n{0};
  std::string digits = std::to_string(++n);
  return "resp_" + std::string(12 - digits.size(), '0') + digits;  // all of one length
}

StoredResponse record(std::string id, size_t inputBytes = 100) {
  StoredResponse r;
  r.ID = std::move(id);
  r.Model = "m";
  r.CreatedAt = 1;
  r.Input = std::string(inputBytes, 'x');
  r.Response = "{}";
  return r;
}

size_t cost(const StoredResponse& r) { return MemoryStore::CostOf(r); }

// The largest record of id that costs at most bytes.
StoredResponse recordCosting(std::string id, size_t bytes) {
  size_t n = bytes;
  while (n > 0 && cost(record(id, n)) > bytes) --n;
  return record(std::move(id), n);
}

bool has(MemoryStore& s, std::string_view id) {
  auto r = s.Get(id);
  return r.ok() && r.value() != nullptr;
}

std::string exposition(prometheus::Registry& r) {
  return prometheus::TextSerializer().Serialize(r.Collect());
}

TEST(MemoryStore, KeepsGivesBackAndDeletes) {
  MemoryStore s({});
  StoredResponse r = record("resp_a");
  r.Owner = "o";
  ASSERT_TRUE(s.Put(r).ok());
  auto got = s.Get("resp_a");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Input, r.Input);
  EXPECT_EQ((*got)->Owner, "o");
  EXPECT_EQ((*got)->CreatedAt, 1);
  EXPECT_FALSE(has(s, "resp_b"));
  std::vector<std::string> ids = {"resp_b", "resp_a"};
  auto many = s.GetMany(ids);
  ASSERT_TRUE(many);
  EXPECT_EQ((*many)[0], nullptr);
  ASSERT_NE((*many)[1], nullptr);
  EXPECT_EQ((*many)[1]->Input, r.Input);
  EXPECT_EQ(s.Delete("resp_a").value(), true);
  EXPECT_EQ(s.Delete("resp_a").value(), false);
  EXPECT_FALSE(has(s, "resp_a"));
  EXPECT_EQ(s.Bytes(), 0u);
  // A record taken before its delete stays readable by whoever holds it.
  EXPECT_EQ((*got)->ID, "resp_a");
}

TEST(MemoryStore, DropsTheOldestAtItsBound) {
  prometheus::Registry reg;
  StoreMetrics metrics(reg);
  const size_t bound = 4096;
  MemoryStore s({.maxBytes = bound, .maxAge = 3600s}, &metrics);
  // The bound holds the index as well as the records.
  EXPECT_GT(s.IndexBytes(), 0u);
  EXPECT_LE(s.RecordRoom() + s.IndexBytes(), bound);
  EXPECT_GE(s.RecordRoom(), bound * 3 / 4);
  // Room for three and a half.
  const size_t one = cost(recordCosting("resp_0", s.RecordRoom() * 2 / 7));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.Put(recordCosting("resp_" + std::to_string(i), one)).ok());
  }
  EXPECT_EQ(s.Count(), 3u);
  EXPECT_EQ(s.Bytes(), 3 * one);
  ASSERT_TRUE(s.Put(recordCosting("resp_3", one)).ok());
  EXPECT_FALSE(has(s, "resp_0"));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(has(s, "resp_" + std::to_string(i))) << i;
  EXPECT_LE(s.Bytes(), s.RecordRoom());
  // A record twice the size pushes out two.
  ASSERT_TRUE(s.Put(recordCosting("resp_big", 2 * one)).ok());
  EXPECT_FALSE(has(s, "resp_1"));
  EXPECT_FALSE(has(s, "resp_2"));
  EXPECT_TRUE(has(s, "resp_3"));
  EXPECT_TRUE(has(s, "resp_big"));
  // One that could never fit is refused, and nothing is dropped for it.
  Status st = s.Put(record("resp_huge", s.RecordRoom()));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Kind(), ErrorKind::kTooLarge);
  EXPECT_TRUE(has(s, "resp_3"));

  std::string text = exposition(reg);
  EXPECT_NE(text.find("tavrin_responses_store_bound_bytes " + std::to_string(bound)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tavrin_responses_store_bytes " + std::to_string(s.Bytes())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tavrin_responses_store_entries 2"), std::string::npos) << text;
  EXPECT_NE(text.find("tavrin_responses_store_evictions_total{reason=\"bound\"} 3"),
            std::string::npos)
      << text;
}

// Records too small to fill the ring fill the index first: it drops the
// oldest as the ring's bytes do, and never grows past what it took at first.
TEST(MemoryStore, CountsItsIndexInTheBound) {
  prometheus::Registry reg;
  StoreMetrics metrics(reg);
  MemoryStore s({.maxBytes = 1 << 20, .maxAge = 3600s}, &metrics);
  const size_t indexBytes = s.IndexBytes();
  EXPECT_LE(s.RecordRoom() + indexBytes, size_t{1} << 20);
  std::vector<std::string> ids;
  for (int i = 0; i < 200000; ++i) {
    ids.push_back(newID());
    ASSERT_TRUE(s.Put(record(ids.back(), 0)).ok()) << i;
    if (i % 7 == 0) {
      ASSERT_TRUE(s.Delete(ids[ids.size() / 2]).ok());
    }
  }
  EXPECT_EQ(s.IndexBytes(), indexBytes);
  EXPECT_LT(s.Bytes(), s.RecordRoom() * 3 / 4);  // the index's count came first
  const size_t held = s.Count();
  EXPECT_GT(held, 1000u);
  EXPECT_FALSE(has(s, ids.front()));
  for (size_t i = ids.size() - 100; i < ids.size(); ++i) EXPECT_TRUE(has(s, ids[i])) << i;
  std::string text = exposition(reg);
  EXPECT_NE(text.find("tavrin_responses_store_entries " + std::to_string(held)), std::string::npos)
      << text;
  EXPECT_EQ(text.find("tavrin_responses_store_evictions_total{reason=\"bound\"} 0"),
            std::string::npos)
      << text;
}

TEST(MemoryStore, ForgetsWhatIsOlderThanItsAge) {
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  MemoryStore s({.maxBytes = 1 << 20, .maxAge = 60s}, nullptr, [&] { return now; });
  ASSERT_TRUE(s.Put(record("resp_old")).ok());
  now += 30s;
  ASSERT_TRUE(s.Put(record("resp_new")).ok());
  now += 29s;
  EXPECT_TRUE(has(s, "resp_old"));
  now += 1s;  // resp_old is 60 s old: gone
  EXPECT_FALSE(has(s, "resp_old"));
  EXPECT_EQ(s.Delete("resp_old").value(), false);
  EXPECT_TRUE(has(s, "resp_new"));
  EXPECT_EQ(s.Count(), 1u);
  now += 30s;
  EXPECT_FALSE(has(s, "resp_new"));
  EXPECT_EQ(s.Bytes(), 0u);
}

TEST(MemoryStore, SaysWhichRecordsItWillSoonDrop) {
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  MemoryStore s({.maxBytes = 4096, .maxAge = 60s}, nullptr, [&] { return now; });
  // Room for four.
  auto record = [&](std::string id) { return recordCosting(std::move(id), s.RecordRoom() / 4); };
  auto fading = [&](std::string_view id) {
    auto r = s.Get(id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r && (*r)->Fading;
  };
  ASSERT_TRUE(s.Put(record("resp_0")).ok());
  ASSERT_TRUE(s.Put(record("resp_1")).ok());
  EXPECT_FALSE(fading("resp_0"));
  // Half the ring written after it.
  ASSERT_TRUE(s.Put(record("resp_2")).ok());
  EXPECT_FALSE(fading("resp_1"));
  ASSERT_TRUE(s.Put(record("resp_3")).ok());
  EXPECT_TRUE(fading("resp_0"));
  EXPECT_FALSE(fading("resp_2"));
  // Half its age.
  now += 29s;
  EXPECT_FALSE(fading("resp_3"));
  now += 1s;
  EXPECT_TRUE(fading("resp_3"));
}

// Records of many sizes wrap around the ring; whatever is still there reads
// back whole, the newest always is, and deleted records' room comes back.
TEST(MemoryStore, RecordsOfAnySizeWrapAroundWhole) {
  MemoryStore s({.maxBytes = 16 << 10, .maxAge = 3600s});
  std::vector<std::string> ids;
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245 + 12345; };
  for (int i = 0; i < 600; ++i) {
    StoredResponse r = record(newID(), 1 + next() % 5000);
    r.Response = "{\"n\":" + std::to_string(i) + "}";
    ids.push_back(r.ID);
    ASSERT_TRUE(s.Put(r).ok()) << i;
    if (next() % 4 == 0) {
      ASSERT_TRUE(s.Delete(ids[next() % ids.size()]).ok());
    }
    if (next() % 5 == 0) {  // an id stored again: the newer record is the one kept
      size_t k = next() % ids.size();
      StoredResponse again = record(ids[k], 1 + next() % 5000);
      again.Response = "{\"n\":" + std::to_string(k) + "}";
      ASSERT_TRUE(s.Put(again).ok()) << i;
    }
    ASSERT_LE(s.Bytes(), s.RecordRoom());
    size_t present = 0;
    size_t bytes = 0;
    for (size_t k = 0; k < ids.size(); ++k) {
      auto got = s.Get(ids[k]);
      ASSERT_TRUE(got);
      if (*got == nullptr) continue;
      ++present;
      bytes += MemoryStore::CostOf(**got);
      ASSERT_EQ((*got)->ID, ids[k]);
      ASSERT_EQ((*got)->Response, "{\"n\":" + std::to_string(k) + "}");
      ASSERT_EQ((*got)->Input, std::string((*got)->Input.size(), 'x'));
    }
    ASSERT_EQ(present, s.Count());
    ASSERT_EQ(bytes, s.Bytes()) << i;
  }
  // Deleting everything leaves the whole ring for one record of nearly its size.
  for (const auto& id : ids) ASSERT_TRUE(s.Delete(id).ok());
  EXPECT_EQ(s.Bytes(), 0u);
  ASSERT_TRUE(s.Put(recordCosting("resp_last", s.RecordRoom())).ok());
  EXPECT_TRUE(has(s, "resp_last"));
}

// A large bound is split among rings its ids pick: the oldest still go
// first (about), the bound holds, and a record of up to a ring is taken.
TEST(MemoryStore, ALargeBoundIsSharedByRings) {
  const size_t bound = 2 * MemoryStore::kMaxShards * MemoryStore::kMinShardBytes;
  MemoryStore s({.maxBytes = bound, .maxAge = 3600s});
  std::vector<std::string> ids;
  const size_t each = 64 << 10;
  for (size_t i = 0; i < 3 * bound / each; ++i) {
    ids.push_back(newID());
    ASSERT_TRUE(s.Put(record(ids.back(), each)).ok());
  }
  EXPECT_LE(s.RecordRoom() + s.IndexBytes(), bound);
  EXPECT_LE(s.Bytes(), s.RecordRoom());
  EXPECT_GT(s.Bytes(), s.RecordRoom() * 9 / 10);
  size_t oldKept = 0, newKept = 0;
  for (size_t i = 0; i < 100; ++i) oldKept += has(s, ids[i]) ? 1 : 0;
  for (size_t i = ids.size() - 100; i < ids.size(); ++i) newKept += has(s, ids[i]) ? 1 : 0;
  EXPECT_EQ(oldKept, 0u);
  EXPECT_EQ(newKept, 100u);
  EXPECT_GE(s.MaxRecord(), 2 * MemoryStore::kMinShardBytes * 15 / 16);
  ASSERT_TRUE(s.Put(recordCosting("resp_big", s.MaxRecord())).ok());
  EXPECT_TRUE(has(s, "resp_big"));
  Status st = s.Put(record("resp_huge", s.MaxRecord()));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Kind(), ErrorKind::kTooLarge);
}

TEST(MemoryStore, ManyThreadsAtOnce) {
  size_t one = cost(record(newID()));
  MemoryStore s({.maxBytes = 200 * one, .maxAge = 3600s});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        std::string id = newID();
        if (!s.Put(record(id)).ok()) ++wrong;
        // Others may have pushed it out meanwhile; what comes back is it or nothing.
        auto got = s.Get(id);
        if (!got || (*got != nullptr && (*got)->ID != id)) ++wrong;
        if (i % 3 == 0 && !s.Delete(id).ok()) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(s.Bytes(), 200 * one);
  EXPECT_EQ(s.Bytes(), s.Count() * one);
}

}  // namespace
}  // namespace tavrin::store
