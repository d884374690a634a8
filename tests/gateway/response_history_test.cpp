// Continuing from stored responses: what the model is given, which stored
// responses a request needs, who may read them, and the input_items pages.
#include "gateway/response_history.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/response_ids.hpp"

namespace tavrin::gateway {
namespace {

namespace bj = boost::json;

api::ResponsesRequest request(std::string_view body) {
  auto r = api::DecodeResponsesRequest(body);
  EXPECT_TRUE(r) << r.error().Message();
  return r.ok() ? std::move(r).value() : api::ResponsesRequest{};
}

// A stored turn: "hi" in, a reasoning item and a message out.
std::shared_ptr<const store::StoredResponse> turn(const std::string& id, std::string owner = {}) {
  auto r = std::make_shared<store::StoredResponse>();
  r->ID = id;
  r->Owner = std::move(owner);
  r->Input = R"([{"type":"message","role":"user","content":"hi","id":")" +
             api::ItemID("msg_", id, kFirstInputItem) + R"("}])";
  r->Response =
      R"({"id":")" + id + R"(","output":[{"type":"reasoning","id":")" + api::ItemID("rs_", id, 0) +
      R"(","summary":[]},{"type":"message","role":"assistant","id":")" +
      api::ItemID("msg_", id, 1) + R"(","content":[{"type":"output_text","text":"hello"}]}]})";
  return r;
}

std::vector<std::string> idsOf(const bj::array& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.emplace_back(i.at("id").as_string());
  return out;
}

TEST(ResponseHistory, PreviousResponseComesFirstThenTheNewInput) {
  std::string prev = api::NewResponseID(), now = api::NewResponseID();
  auto req = request(R"({"previous_response_id":")" + prev + R"(","input":"and then?"})");
  auto needs = std::get<HistoryNeeds>(NeededResponses(req));
  ASSERT_EQ(needs.ids, std::vector<std::string>{prev});
  EXPECT_TRUE(needs.previous);
  auto items = std::get<bj::array>(ResolveInput(req, now, needs, {turn(prev)}, ""));
  EXPECT_EQ(idsOf(items),
            (std::vector<std::string>{api::ItemID("msg_", prev, kFirstInputItem),
                                      api::ItemID("rs_", prev, 0), api::ItemID("msg_", prev, 1),
                                      api::ItemID("msg_", now, kFirstInputItem)}));
  EXPECT_EQ(items[3].at("type"), "message");
  EXPECT_EQ(items[3].at("content").at(0).at("text"), "and then?");
}

TEST(ResponseHistory, ItemReferencesResolveToTheirItems) {
  std::string a = api::NewResponseID(), b = api::NewResponseID(), now = api::NewResponseID();
  // The AI SDK's second and third turns: user messages in full, its own
  // earlier answers as references.
  auto req = request(R"({"input":[{"role":"user","content":"hi"},)"
                     R"({"type":"item_reference","id":")" +
                     api::ItemID("msg_", a, 1) +
                     R"("},{"role":"user","content":"more"},{"type":"item_reference","id":")" +
                     api::ItemID("rs_", b, 0) + R"("},{"type":"item_reference","id":")" +
                     api::ItemID("msg_", a, 1) + R"("}]})");
  auto needs = std::get<HistoryNeeds>(NeededResponses(req));
  EXPECT_EQ(needs.ids, (std::vector<std::string>{a, b}));
  EXPECT_FALSE(needs.previous);
  auto items = std::get<bj::array>(ResolveInput(req, now, needs, {turn(a), turn(b)}, ""));
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[1].at("content").at(0).at("text"), "hello");
  EXPECT_EQ(items[3].at("type"), "reasoning");
  EXPECT_EQ(items[4], items[1]);
  EXPECT_EQ(items[0].at("id").as_string(), api::ItemID("msg_", now, kFirstInputItem));
  EXPECT_EQ(items[2].at("id").as_string(), api::ItemID("msg_", now, kFirstInputItem + 1));
  // Items resolve into what the chat translation takes.
  api::ResponsesRequest resolved = req;
  resolved.Input = items;
  auto chat = api::ChatRequestFromResponses(resolved);
  ASSERT_TRUE(chat) << chat.error().Message();
  ASSERT_EQ(chat->Messages.size(), 4u);
  EXPECT_EQ(chat->Messages[1].Role, "assistant");
}

TEST(ResponseHistory, WhatCannotBeFoundIsNamed) {
  std::string a = api::NewResponseID(), now = api::NewResponseID();
  std::string item = api::ItemID("msg_", a, 1);
  struct Case {
    std::string body;
    std::vector<std::shared_ptr<const store::StoredResponse>> found;
    std::string owner;
    int status;
    std::string param, code, named;
  } cases[] = {
      {R"({"previous_response_id":")" + a + R"(","input":"x"})",
       {nullptr},
       "",
       400,
       "previous_response_id",
       "previous_response_not_found",
       a},
      // Someone else's response is not found, as if it did not exist.
      {R"({"previous_response_id":")" + a + R"(","input":"x"})",
       {turn(a, "alice")},
       "bob",
       400,
       "previous_response_id",
       "previous_response_not_found",
       a},
      {R"({"input":[{"type":"item_reference","id":")" + item + R"("}]})",
       {nullptr},
       "",
       404,
       "input",
       "",
       item},
      {R"({"input":[{"type":"item_reference","id":")" + item + R"("}]})",
       {turn(a, "alice")},
       "bob",
       404,
       "input",
       "",
       item},
      // The response is there but holds no such item.
      {R"({"input":[{"type":"item_reference","id":")" + api::ItemID("fc_", a, 9) + R"("}]})",
       {turn(a)},
       "",
       404,
       "input",
       "",
       api::ItemID("fc_", a, 9)},
  };
  for (const Case& c : cases) {
    auto req = request(c.body);
    auto needs = std::get<HistoryNeeds>(NeededResponses(req));
    auto out = ResolveInput(req, now, needs, c.found, c.owner);
    ASSERT_TRUE(std::holds_alternative<HistoryError>(out)) << c.body;
    const auto& e = std::get<HistoryError>(out);
    EXPECT_EQ(e.status, c.status) << c.body;
    EXPECT_EQ(e.param, c.param) << c.body;
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_NE(e.message.find("'" + c.named + "'"), std::string::npos) << e.message;
  }
  // An id tavrin never made needs no store to be unknown.
  auto req = request(R"({"input":[{"type":"item_reference","id":"msg_abc"}]})");
  auto needs = NeededResponses(req);
  ASSERT_TRUE(std::holds_alternative<HistoryError>(needs));
  EXPECT_EQ(std::get<HistoryError>(needs).status, 404);
  // The owner's own, and records made without keys, are readable.
  EXPECT_TRUE(MayRead(*turn(a, "alice"), "alice"));
  EXPECT_TRUE(MayRead(*turn(a), "bob"));
}

TEST(ResponseHistory, InputItemsPages) {
  std::string input = R"([{"id":"i1"},{"id":"i2"},{"id":"i3"}])";
  struct Case {
    std::string query;
    std::string want;  // empty: an error
  } cases[] = {
      {"",
       R"({"object":"list","data":[{"id":"i3"},{"id":"i2"},{"id":"i1"}],"first_id":"i3","last_id":"i1","has_more":false})"},
      {"order=asc&limit=2",
       R"({"object":"list","data":[{"id":"i1"},{"id":"i2"}],"first_id":"i1","last_id":"i2","has_more":true})"},
      {"order=asc&limit=2&after=i2",
       R"({"object":"list","data":[{"id":"i3"}],"first_id":"i3","last_id":"i3","has_more":false})"},
      {"after=i1",
       R"({"object":"list","data":[],"first_id":null,"last_id":null,"has_more":false})"},
      {"limit=0", ""},
      {"limit=101", ""},
      {"limit=2x", ""},
      {"order=up", ""},
  };
  for (const Case& c : cases) {
    auto page = InputItemsPage(input, c.query);
    if (c.want.empty()) {
      ASSERT_TRUE(std::holds_alternative<HistoryError>(page)) << c.query;
      EXPECT_EQ(std::get<HistoryError>(page).status, 400);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(page)) << c.query;
    EXPECT_EQ(std::get<std::string>(page), c.want + "\n") << c.query;
  }
}

}  // namespace
}  // namespace tavrin::gateway
