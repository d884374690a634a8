// The pieces a store is made of: owners, the record's byte form and the
// Redis address.
#include <gtest/gtest.h>

#include "store/owner.hpp"
#include "store/record_codec.hpp"
#include "store/redis_url.hpp"

namespace tavrin::store {
namespace {

TEST(Owner, IsTheKeysSha256) {
  EXPECT_EQ(OwnerOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(OwnerOf("key-1"), OwnerOf("key-2"));
}

TEST(RecordCodec, RoundTripsAndRefusesEveryCut) {
  // A compact response is tagged as the current layout; a JSON one as the
  // layout before it, which it is.
  for (bool compact : {true, false}) {
    StoredResponse r;
    r.ID = "resp_x";
    r.Owner = "owner";
    r.Model = "Qwen/Qwen3.8-Flash-Next";
    r.CreatedAt = 1767225600;
    r.Previous = "resp_w";
    r.Input = R"([{"id":"msg_1","type":"message","content":"a:b\n12:"}])";
    r.Response = std::string("{\"id\":\"resp_x\",\"output\":[]}\0tail", 30);
    r.Compact = compact;
    std::string bytes = EncodeRecord(r);
    EXPECT_EQ(EncodedSize(r), bytes.size());
    EXPECT_TRUE(bytes.starts_with(compact ? "tavrin-response/3\n" : "tavrin-response/2\n"));
    EXPECT_EQ(EncodedID(bytes), "resp_x");
    EXPECT_EQ(WrittenID(bytes.data()), "resp_x");
    auto back = DecodeRecord(bytes);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->ID, r.ID);
    EXPECT_EQ(back->Owner, r.Owner);
    EXPECT_EQ(back->Model, r.Model);
    EXPECT_EQ(back->CreatedAt, r.CreatedAt);
    EXPECT_EQ(back->Previous, r.Previous);
    EXPECT_EQ(back->Input, r.Input);
    EXPECT_EQ(back->Response, r.Response);
    EXPECT_EQ(back->Compact, compact);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      auto part = DecodeRecord(std::string_view(bytes).substr(0, cut));
      ASSERT_FALSE(part) << "cut at " << cut;
      EXPECT_EQ(part.error().Kind(), ErrorKind::kProtocol);
    }
    EXPECT_FALSE(DecodeRecord(bytes + "x"));
    EXPECT_FALSE(DecodeRecord("tavrin-response/0\n" + bytes.substr(18)));
    EXPECT_FALSE(DecodeRecord("tavrin-response/4\n" + bytes.substr(18)));
    EXPECT_EQ(EncodedID("tavrin-response/4\n" + bytes.substr(18)), "");
  }
}

TEST(RecordCodec, ReadsTheLayoutBeforeLinksAsAWholeRecord) {
  // As the first layout wrote it: no Previous, Input holding every item.
  std::string v1 = "tavrin-response/1\n6:resp_v0:1:m2:1212:[{\"id\":\"i\"}]2:{}";
  EXPECT_EQ(EncodedID(v1), "resp_v");
  auto r = DecodeRecord(v1);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ID, "resp_v");
  EXPECT_EQ(r->Owner, "");
  EXPECT_EQ(r->CreatedAt, 12);
  EXPECT_EQ(r->Previous, "");
  EXPECT_EQ(r->Input, R"([{"id":"i"}])");
  EXPECT_EQ(r->Response, "{}");
  EXPECT_FALSE(r->Compact);
}

TEST(RedisURL, Reads) {
  struct Case {
    std::string_view url;
    std::string host;  // empty: refused
    uint16_t port;
    int db;
    std::string user, password;
  } cases[] = {
      {"redis://127.0.0.1:6380/2", "127.0.0.1", 6380, 2, "", ""},
      {"redis://cache.example", "cache.example", 6379, 0, "", ""},
      {"redis://cache.example/3", "cache.example", 6379, 3, "", ""},
      {"redis://[::1]:7000/0", "::1", 7000, 0, "", ""},
      {"redis://[::1]", "::1", 6379, 0, "", ""},
      {"redis://:s3cret@h:1/0", "h", 1, 0, "", "s3cret"},
      {"redis://app:s3cret@[::1]:2/4", "::1", 2, 4, "app", "s3cret"},
      // Escaped as in any URL; an unescaped '@' or '/' is still the password's.
      {"redis://a%3Ab:p%40ss%2f@h", "h", 6379, 0, "a:b", "p@ss/"},
      {"redis://:p@ss/w@h:3/1", "h", 3, 1, "", "p@ss/w"},
      {"redis://", "", 0, 0, "", ""},
      {"redis://h:0/0", "", 0, 0, "", ""},
      {"redis://h:99999", "", 0, 0, "", ""},
      {"redis://h:1/x", "", 0, 0, "", ""},
      {"redis://h:1/-1", "", 0, 0, "", ""},
      {"redis://s3cret@h:1/0", "", 0, 0, "", ""},  // no ':': user or password?
      {"redis://app:@h:1/0", "", 0, 0, "", ""},
      {"redis://:s3cret%4@h:1/0", "", 0, 0, "", ""},
      {"rediss://:s3cret@h:1/0", "", 0, 0, "", ""},  // no TLS in this hiredis
      {"http://h:1/0", "", 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    auto a = ParseRedisURL(c.url);
    if (c.host.empty()) {
      ASSERT_FALSE(a) << c.url;
      EXPECT_EQ(a.error().Kind(), ErrorKind::kInvalid);
      EXPECT_EQ(a.error().Message().find("s3cret"), std::string::npos) << a.error().Message();
      continue;
    }
    ASSERT_TRUE(a) << c.url << ": " << a.error().Message();
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->db, c.db) << c.url;
    EXPECT_EQ(a->user, c.user) << c.url;
    EXPECT_EQ(a->password, c.password) << c.url;
    EXPECT_EQ(a->Text().find("s3cret"), std::string::npos) << a->Text();
  }
}

TEST(RedisURL, RedactsThePassword) {
  EXPECT_EQ(RedactRedisURL("redis://app:s3cret@h:1/0"), "redis://app:xxxxx@h:1/0");
  EXPECT_EQ(RedactRedisURL("redis://:p@ss@h/0"), "redis://:xxxxx@h/0");
  EXPECT_EQ(RedactRedisURL("redis://s3cret@h"), "redis://xxxxx@h");
  EXPECT_EQ(RedactRedisURL("redis://h:1/0"), "redis://h:1/0");
  EXPECT_EQ(RedactRedisURL("embedded"), "embedded");
}

}  // namespace
}  // namespace tavrin::store
