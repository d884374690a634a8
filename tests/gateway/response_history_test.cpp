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

// What a request continues from, given the records of needs.ids (nullptr:
// not found), as the route puts it together once it has read them.
std::variant<Continuation, HistoryError> continueFrom(
    const api::ResponsesRequest& req, std::string_view now, const HistoryNeeds& needs,
    const std::vector<std::shared_ptr<const store::StoredResponse>>& found,
    std::string_view owner) {
  Records records;
  for (size_t i = 0; i < needs.ids.size() && i < found.size(); ++i) {
    if (found[i] != nullptr && MayRead(*found[i], owner)) records.emplace(needs.ids[i], found[i]);
  }
  Chain chain;
  if (needs.previous) chain = ChainOf(needs.ids[0], records);
  return Continue(req, OwnInput(req, now), chain, records);
}

std::variant<bj::array, HistoryError> ResolveInput(
    const api::ResponsesRequest& req, std::string_view now, const HistoryNeeds& needs,
    const std::vector<std::shared_ptr<const store::StoredResponse>>& found,
    std::string_view owner) {
  auto c = continueFrom(req, now, needs, found, owner);
  if (auto* e = std::get_if<HistoryError>(&c)) return *e;
  return std::get<Continuation>(c).items;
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

// A stored response that does not read fails the request that needs it,
// rather than leave its turn out and answer.
TEST(ResponseHistory, AStoredResponseThatDoesNotReadFails) {
  std::string a = api::NewResponseID(), now = api::NewResponseID();
  auto broken = [&](auto change) {
    auto r = std::make_shared<store::StoredResponse>(*turn(a));
    change(*r);
    return std::shared_ptr<const store::StoredResponse>(std::move(r));
  };
  std::shared_ptr<const store::StoredResponse> records[] = {
      broken([](store::StoredResponse& r) {
        r.Compact = true;
        r.Response = "o5:xyz";  // a compact form cut short
      }),
      broken([](store::StoredResponse& r) { r.Response = R"({"output":[{"type":"mess)"; }),
      broken([](store::StoredResponse& r) { r.Response = R"({"id":"x"})"; }),
      broken([](store::StoredResponse& r) { r.Input = "[{"; }),
  };
  const std::string bodies[] = {
      R"({"previous_response_id":")" + a + R"(","input":"x"})",
      R"({"input":[{"type":"item_reference","id":")" + api::ItemID("msg_", a, 1) + R"("}]})",
      // Its output is needed though its input is referenced.
      R"({"previous_response_id":")" + a + R"(","input":[{"type":"item_reference","id":")" +
          api::ItemID("msg_", a, kFirstInputItem) + R"("}]})",
  };
  for (size_t i = 0; i < std::size(records); ++i) {
    for (const auto& body : bodies) {
      auto req = request(body);
      auto needs = std::get<HistoryNeeds>(NeededResponses(req));
      auto out = ResolveInput(req, now, needs, {records[i]}, "");
      ASSERT_TRUE(std::holds_alternative<HistoryError>(out)) << i << ": " << body;
      const auto& e = std::get<HistoryError>(out);
      EXPECT_EQ(e.status, 500) << i << ": " << body;
      EXPECT_NE(e.message.find("'" + a + "'"), std::string::npos) << e.message;
    }
    EXPECT_FALSE(ItemsOf(*records[i])) << i;
  }
  // The same record whole reads.
  auto whole = ItemsOf(*turn(a));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->input.size(), 1u);
  EXPECT_EQ(whole->output.size(), 2u);
}

// A conversation's records, as the route would have stored its turns.
class Conversation {
 public:
  // Answers body (a request continuing previous, when not empty) with one
  // message saying answer; its record is kept. The items the model was given.
  bj::array Turn(const std::string& body) {
    auto req = request(body);
    std::string now = api::NewResponseID();
    auto needs = std::get<HistoryNeeds>(NeededResponses(req));
    Chain chain;
    if (needs.previous) chain = ChainOf(needs.ids[0], records);
    auto out = Continue(req, OwnInput(req, now), chain, records);
    EXPECT_TRUE(std::holds_alternative<Continuation>(out)) << std::get<HistoryError>(out).message;
    if (!std::holds_alternative<Continuation>(out)) return {};
    auto& c = std::get<Continuation>(out);
    auto r = std::make_shared<store::StoredResponse>();
    r->ID = now;
    r->Previous = c.previous;
    if (c.inputIsItems) c.input = c.items;
    r->Input = bj::serialize(c.input);
    r->Response = R"({"output":[{"type":"message","role":"assistant","id":")" +
                  api::ItemID("msg_", now, 0) + R"(","content":[{"type":"output_text","text":")" +
                  std::to_string(records.size()) + R"("}]}]})";
    records[now] = r;
    last = now;
    kept = std::move(c.input);
    return std::move(c.items);
  }
  std::string Continuing(std::string_view input) const {
    return R"({"previous_response_id":")" + last + R"(","input":")" + std::string(input) + R"("})";
  }

  Records records;
  std::string last;
  bj::array kept;  // the last turn's kept input
};

TEST(ResponseHistory, EachTurnKeepsItsOwnItemsAndALinkUntilTheChainIsLong) {
  Conversation talk;
  talk.Turn(R"({"input":"0"})");
  for (size_t turn = 1; turn <= 2 * kMaxLinks + 1; ++turn) {
    bj::array items = talk.Turn(talk.Continuing(std::to_string(turn)));
    // The model is given the whole conversation, in order: each turn's
    // message and answer, then the new message.
    ASSERT_EQ(items.size(), 2 * turn + 1);
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].at("content").at(0).at("text").as_string(), std::to_string(i / 2))
          << "turn " << turn << " item " << i;
    }
    const auto& record = *talk.records.at(talk.last);
    Chain chain = ChainOf(talk.last, talk.records);
    ASSERT_TRUE(chain.next.empty());
    ASSERT_LE(chain.links.size(), kMaxLinks);
    if (turn % kMaxLinks == 0) {
      // The chain would grow past its bound: this turn keeps everything.
      EXPECT_EQ(record.Previous, "") << "turn " << turn;
      EXPECT_EQ(talk.kept.size(), items.size());
    } else {
      EXPECT_FALSE(record.Previous.empty()) << "turn " << turn;
      EXPECT_EQ(talk.kept.size(), 1u) << "turn " << turn;
    }
  }
}

TEST(ResponseHistory, AChainWithAFadingLinkStartsAgainWhole) {
  Conversation talk;
  talk.Turn(R"({"input":"0"})");
  talk.Turn(talk.Continuing("1"));
  auto fading = std::make_shared<store::StoredResponse>(*talk.records.at(talk.last));
  fading->Fading = true;
  talk.records[talk.last] = fading;
  EXPECT_EQ(talk.Turn(talk.Continuing("2")).size(), 5u);
  EXPECT_EQ(talk.records.at(talk.last)->Previous, "");
  EXPECT_EQ(talk.kept.size(), 5u);

  // So does a turn whose reference names a response soon dropped: keeping
  // the reference would lose its item with that response.
  Conversation refs;
  refs.Turn(R"({"input":"0"})");
  std::string first = refs.last;
  fading = std::make_shared<store::StoredResponse>(*refs.records.at(first));
  fading->Fading = true;
  refs.records[first] = fading;
  bj::array items =
      refs.Turn(R"({"input":[{"type":"item_reference","id":")" + api::ItemID("msg_", first, 0) +
                R"("},{"role":"user","content":"1"}]})");
  ASSERT_EQ(items.size(), 2u);
  ASSERT_EQ(refs.kept.size(), 2u);
  EXPECT_EQ(refs.kept[0].at("type"), "message");  // the item itself, not its reference
}

TEST(ResponseHistory, ReferencesInALinkResolveThroughTheirResponse) {
  Conversation talk;
  talk.Turn(R"({"input":"0"})");
  std::string first = talk.last;
  // The AI SDK's way: the earlier answer by reference, kept as one.
  talk.Turn(R"({"input":[{"type":"item_reference","id":")" + api::ItemID("msg_", first, 0) +
            R"("},{"role":"user","content":"1"}]})");
  ASSERT_EQ(talk.kept.size(), 2u);
  EXPECT_EQ(talk.kept[0],
            (bj::object{{"type", "item_reference"}, {"id", api::ItemID("msg_", first, 0)}}));
  bj::array items = talk.Turn(talk.Continuing("2"));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].at("id").as_string(), api::ItemID("msg_", first, 0));
  EXPECT_EQ(items[0].at("content").at(0).at("text"), "0");  // the first turn's answer

  // Without the response a link's reference names, the chain cannot be read.
  std::string second = talk.records.at(talk.last)->Previous;
  Records without = talk.records;
  without.erase(first);
  auto gone = Continue(request(talk.Continuing("3")), {}, ChainOf(talk.last, without), without);
  ASSERT_TRUE(std::holds_alternative<HistoryError>(gone));
  EXPECT_EQ(std::get<HistoryError>(gone).code, "previous_response_not_found");
  // Nor with a link gone; the error names the id the request gave.
  without = talk.records;
  without.erase(second);
  Chain broken = ChainOf(talk.last, without);
  EXPECT_EQ(broken.next, second);
  gone = Continue(request(talk.Continuing("3")), {}, broken, without);
  ASSERT_TRUE(std::holds_alternative<HistoryError>(gone));
  EXPECT_NE(std::get<HistoryError>(gone).message.find(talk.last), std::string::npos);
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
