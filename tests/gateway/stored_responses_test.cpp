// A long conversation through the Responses route and each store:
// each turn continues the last by previous_response_id (one by an item
// reference as well), and every stored response lists its whole input,
// while the store keeps each turn about once.
#include "gateway/stored_responses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/response_ids.hpp"
#include "gateway/route_test_support.hpp"
#include "store/memory_store.hpp"
#include "store/redis_store.hpp"
#include "support/raw_client.hpp"
#include "support/redis_server.hpp"

namespace tavrin::gateway {
namespace {

using testsupport::Answer;

// Over the embedded store (false) and Redis (true).
class StoredResponsesTest : public routetest::EndpointTest,
                            public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      if (!testsupport::RedisServer::Installed()) GTEST_SKIP() << "redis-server is not installed";
      redis_ = std::make_unique<testsupport::RedisServer>();
      ASSERT_TRUE(redis_->Ready());
      store::RedisStoreSettings settings;
      settings.address = store::ParseRedisURL(redis_->URL()).value();
      store_ = std::make_unique<store::RedisStore>(settings);
    } else {
      store_ = std::make_unique<store::MemoryStore>(store::MemoryStoreLimits{});
    }
    start(std::make_shared<Config>(), {store_.get(), nullptr});
  }
  void TearDown() override { server_.reset(); }

  // The bytes the stored record of id is counted at.
  size_t cost(const std::string& id) {
    auto r = store_->Get(id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? store::MemoryStore::CostOf(**r) : 0;
  }

  boost::json::value send(const std::string& method, const std::string& target,
                          const std::string& body = {}) {
    Answer a =
        testsupport::Exchange(server_->Port(), testsupport::RawRequest(method, target, body));
    EXPECT_EQ(a.status, 200) << target << ": " << a.body;
    auto v = api::ReadWhole(a.body);
    EXPECT_TRUE(v.ok()) << a.body;
    return v.ok() ? std::move(v).value() : boost::json::value();
  }
  // The texts of a response's input items, oldest first.
  std::vector<std::string> inputTexts(const std::string& id) {
    auto page = send("GET", "/v1/responses/" + id + "/input_items?order=asc&limit=100");
    std::vector<std::string> out;
    for (const auto& item : page.at("data").as_array()) {
      const auto& content = item.at("content");  // a text, as the request gave it, or parts
      out.emplace_back(content.is_string() ? content.as_string()
                                           : content.at(0).at("text").as_string());
    }
    return out;
  }

  std::unique_ptr<testsupport::RedisServer> redis_;
  std::unique_ptr<store::ResponseStore> store_;
};

TEST_P(StoredResponsesTest, ALongConversationListsItsWholeInputAndIsKeptOnce) {
  ASSERT_TRUE(space_->Script(R"({"content":"ok"})").ok());
  std::vector<std::string> said;  // what every turn's input should list
  std::string last;
  std::vector<std::string> ids;
  std::vector<size_t> bytes;  // what each turn's record costs
  const size_t turns = 2 * kMaxLinks + 3;
  for (size_t turn = 0; turn < turns; ++turn) {
    std::string text = "turn " + std::to_string(turn);
    std::string body;
    if (turn == 0) {
      body = R"({"input":")" + text + R"("})";
    } else if (turn == 1) {
      // The first answer again, by reference, beside the link to it.
      body = R"({"previous_response_id":")" + last +
             R"(","input":[{"type":"item_reference","id":")" + api::ItemID("msg_", last, 0) +
             R"("},{"role":"user","content":")" + text + R"("}]})";
      said.push_back("ok");
    } else {
      body = R"({"previous_response_id":")" + last + R"(","input":")" + text + R"("})";
    }
    said.push_back(text);
    auto r = send("POST", "/v1/responses", body);
    ASSERT_EQ(r.at("store"), true) << r;
    last = std::string(r.at("id").as_string());
    ids.push_back(last);
    EXPECT_EQ(inputTexts(last), said) << "turn " << turn;
    said.push_back("ok");
    bytes.push_back(cost(last));
  }
  // A turn that links costs about the same at the end as at the start; only
  // one in kMaxLinks keeps its whole conversation.
  size_t early = bytes[3];
  size_t late = bytes[turns - 1];
  EXPECT_LT(late, early + 200) << early << " " << late;
  size_t whole = bytes[kMaxLinks];
  EXPECT_GT(whole, 5 * early) << whole << " " << early;

  // With a response the conversation runs through deleted, the later ones
  // cannot be read whole, as if gone, while each is still there itself.
  send("DELETE", "/v1/responses/" + ids[turns - 2]);
  Answer items = testsupport::Exchange(
      server_->Port(), testsupport::RawRequest("GET", "/v1/responses/" + last + "/input_items"));
  EXPECT_EQ(items.status, 404) << items.body;
  EXPECT_NE(items.body.find(last), std::string::npos) << items.body;
  Answer next = testsupport::Exchange(
      server_->Port(),
      testsupport::RawRequest("POST", "/v1/responses",
                              R"({"previous_response_id":")" + last + R"(","input":"more"})"));
  EXPECT_EQ(next.status, 400) << next.body;
  EXPECT_NE(next.body.find("previous_response_not_found"), std::string::npos) << next.body;
  EXPECT_EQ(send("GET", "/v1/responses/" + last).at("id").as_string(), last);
  // Before the gap, all reads as it did.
  EXPECT_EQ(inputTexts(ids[kMaxLinks]).size(), 2 * kMaxLinks + 2);
}

TEST_P(StoredResponsesTest, AStoredResponseReadsBackAsTheClientGotIt) {
  struct Case {
    const char* shape;
    const char* script;   // the Space's reply
    const char* request;  // the request's members beside input and stream
  } cases[] = {
      {"a message", R"({"content":"Hello there."})", ""},
      {"reasoning and a message", R"({"reasoning":"The user greets me.","content":"Hi <b>&</b>"})",
       R"(,"reasoning":{"effort":"low"},"instructions":"Be brief.","temperature":0.3)"},
      {"tool calls",
       R"({"content":"Let me look.","toolCalls":[{"name":"get_weather","arguments":{"city":"Paris"}},)"
       R"({"name":"get_time","arguments":{}}]})",
       R"(,"tools":[{"type":"function","name":"get_weather","description":"Now",)"
       R"("parameters":{"type":"object","properties":{"city":{"type":"string"}}},"strict":true},)"
       R"({"type":"function","name":"get_time"}],"tool_choice":"required","parallel_tool_calls":false)"},
      {"structured output", R"({"json":{"answer":42,"why":"it is"}})",
       R"(,"text":{"format":{"type":"json_schema","name":"answer","strict":true,"schema":)"
       R"({"type":"object","properties":{"answer":{"type":"number","maximum":1e300}}}}},)"
       R"("max_output_tokens":512,"top_p":0.9)"},
  };
  for (const Case& c : cases) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.shape) + (streamed ? ", streamed" : ", whole"));
      ASSERT_TRUE(space_->Script(c.script).ok());
      std::string body = std::string(R"({"model":"qwen","input":"Go.","stream":)") +
                         (streamed ? "true" : "false") + c.request + "}";
      Answer a = testsupport::Exchange(server_->Port(),
                                       testsupport::RawRequest("POST", "/v1/responses", body));
      ASSERT_EQ(a.status, 200) << a.body;
      boost::json::value given;
      if (streamed) {
        for (const auto& e : routetest::Events(a.body, true)) {
          if (e.type == "response.completed") given = e.data.at("response");
        }
      } else {
        given = api::ReadWhole(a.body).value();
      }
      ASSERT_TRUE(given.is_object()) << a.body;
      ASSERT_EQ(given.at("store"), true);
      std::string id(given.at("id").as_string());
      Answer got = testsupport::Exchange(server_->Port(),
                                         testsupport::RawRequest("GET", "/v1/responses/" + id));
      ASSERT_EQ(got.status, 200) << got.body;
      if (!streamed) {
        EXPECT_EQ(got.body, a.body);  // byte for byte
      }
      EXPECT_EQ(api::ReadWhole(got.body).value(), given);

      // Its input and output are what a continuation is given, and what
      // references name.
      const auto& output = given.at("output").as_array();
      std::string next = R"({"model":"qwen","previous_response_id":")" + id +
                         R"(","input":[{"type":"item_reference","id":")" +
                         api::ItemID("msg_", id, kFirstInputItem) +
                         R"("},{"type":"item_reference","id":")" +
                         std::string(output.back().at("id").as_string()) + R"("}]})";
      auto continued = send("POST", "/v1/responses", next);
      auto page = send("GET", "/v1/responses/" + std::string(continued.at("id").as_string()) +
                                  "/input_items?order=asc&limit=100");
      const auto& items = page.at("data").as_array();
      ASSERT_EQ(items.size(), output.size() + 3) << page;
      EXPECT_EQ(items[0].at("content").at(0).at("text"), "Go.") << items[0];
      EXPECT_EQ(items[0].at("id").as_string(), api::ItemID("msg_", id, kFirstInputItem))
          << items[0];
      for (size_t i = 0; i < output.size(); ++i) EXPECT_EQ(items[i + 1], output[i]) << i;
      EXPECT_EQ(items[output.size() + 1], items[0]);
      EXPECT_EQ(items.back(), output.back());
    }
  }
}

// A stored response that does not read fails what needs it, in OpenAI's
// error shape, and no model is asked.
TEST_P(StoredResponsesTest, AStoredResponseThatDoesNotReadFailsWhatNeedsIt) {
  std::string id = api::NewResponseID();
  store::StoredResponse r;
  r.ID = id;
  r.Model = "qwen";
  r.CreatedAt = 1;
  r.Input = R"("hi")";
  r.Response = "o5:xyz";  // a compact form cut short
  r.Compact = true;
  ASSERT_TRUE(store_->Put(r).ok());
  const size_t before = space_->RecordedRequests().size();
  for (const std::string& input :
       {std::string(R"("again")"), R"([{"type":"item_reference","id":")" +
                                       api::ItemID("msg_", id, kFirstInputItem) + R"("}])"}) {
    std::string body =
        R"({"model":"qwen","previous_response_id":")" + id + R"(","input":)" + input + "}";
    Answer a = testsupport::Exchange(server_->Port(),
                                     testsupport::RawRequest("POST", "/v1/responses", body));
    EXPECT_EQ(a.status, 500) << a.body;
    auto error = api::ReadWhole(a.body);
    ASSERT_TRUE(error) << a.body;
    EXPECT_EQ(error->at("error").at("type"), "server_error") << a.body;
    EXPECT_NE(a.body.find(id), std::string::npos) << a.body;
  }
  EXPECT_EQ(space_->RecordedRequests().size(), before);
  // Nor is it answered as if it were not there.
  Answer got =
      testsupport::Exchange(server_->Port(), testsupport::RawRequest("GET", "/v1/responses/" + id));
  EXPECT_EQ(got.status, 500) << got.body;
  // Nor is a response that continues it listed without it.
  r.ID = api::NewResponseID();
  r.Previous = id;
  r.Response = R"({"output":[]})";
  r.Compact = false;
  ASSERT_TRUE(store_->Put(r).ok());
  Answer a = testsupport::Exchange(
      server_->Port(), testsupport::RawRequest("GET", "/v1/responses/" + r.ID + "/input_items"));
  EXPECT_EQ(a.status, 500) << a.body;
}

INSTANTIATE_TEST_SUITE_P(Stores, StoredResponsesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "Embedded"; });

}  // namespace
}  // namespace tavrin::gateway
