// The compact form a stored response keeps: written again, it is the JSON
// the client was given, byte for byte, over the shapes an answer takes.
#include "api/compact_response.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "api/response_ids.hpp"

namespace tavrin::api {
namespace {

constexpr std::string_view kID = "resp_0123456789abcdef0123456789abcdef0123456789abcdef";

ResponsesOutputItem item(ResponsesOutputItem::Kind kind, std::string_view prefix, unsigned n,
                         std::string text = {}) {
  ResponsesOutputItem i;
  i.kind = kind;
  i.ID = ItemID(prefix, kID, n);
  i.Text = std::move(text);
  return i;
}

ResponsesOutputItem call(unsigned n, std::string name, std::string arguments) {
  ResponsesOutputItem i = item(ResponsesOutputItem::Kind::kFunctionCall, "fc_", n);
  i.Call.ID = "call_" + std::to_string(n);
  i.Call.Function.Name = std::move(name);
  i.Call.Function.Arguments = std::move(arguments);
  return i;
}

JsonValue json(std::string_view text) {
  auto v = ReadWhole(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(v).value() : JsonValue();
}

struct Shape {
  std::string_view name;
  std::function<void(ResponseObject&, ResponsesRequest&)> make;
};

using Kind = ResponsesOutputItem::Kind;

const Shape kShapes[] = {
    {"a message with usage",
     [](ResponseObject& r, ResponsesRequest&) {
       r.Output.push_back(item(Kind::kMessage, "msg_", 0, "Hello! How can I help?"));
       r.Usage = {12, 7, 19, 0};
     }},
    {"reasoning, then the message, with reasoning tokens",
     [](ResponseObject& r, ResponsesRequest& q) {
       r.Output.push_back(item(Kind::kReasoning, "rs_", 0, "The user greets me."));
       r.Output.push_back(item(Kind::kMessage, "msg_", 1, "Hi <there> & \"you\"\n\u2028"));
       r.Usage = {3, 40, 43, 31};
       q.ReasoningEffort = "high";
     }},
    {"tool calls, with the tools and the choice echoed",
     [](ResponseObject& r, ResponsesRequest& q) {
       r.Output.push_back(item(Kind::kMessage, "msg_", 0, "Looking it up."));
       r.Output.push_back(call(1, "get_weather", R"({"city":"Paris"})"));
       r.Output.push_back(call(2, "get_time", "{}"));
       r.Usage = {100, 20, 120, 0};
       ResponsesTool weather;
       weather.Type = "function";
       weather.Name = "get_weather";
       weather.Description = "The weather now";
       weather.Parameters = json(R"({"type":"object","properties":{"city":{"type":"string"}},
                                     "required":["city"],"additionalProperties":false})");
       weather.Strict = true;
       ResponsesTool time;  // no description, parameters or strictness
       time.Type = "function";
       time.Name = "get_time";
       q.Tools = {weather, time};
       q.ToolChoice = json(R"({"type":"function","name":"get_weather"})");
       q.ParallelToolCalls = false;
     }},
    {"structured output and every setting",
     [](ResponseObject& r, ResponsesRequest& q) {
       r.Output.push_back(item(Kind::kMessage, "msg_", 0, R"({"answer":42})"));
       r.Usage = {1, 2, 3, 0};
       q.Instructions = "Answer in JSON.";
       q.MaxOutputTokens = 256;
       q.Temperature = 0.7;
       q.TopP = 1e-7;
       q.PreviousResponseID = "resp_aa";
       q.ParallelToolCalls = true;
       q.TextFormat.Type = "json_schema";
       q.TextFormat.JsonSchema.Name = "answer";
       // Numbers of every kind, texts the writer escapes, a deep list.
       q.TextFormat.JsonSchema.Schema = json(
           R"({"type":"object","properties":{"answer":{"type":"integer","maximum":12345678901234567890,
               "minimum":-3,"multipleOf":0.5,"description":"<b>&amp;</b>"}},"x":[[[[1e300]]]],
               "unicode":"\u00e9\ud83d\ude00"})");
       q.TextFormat.JsonSchema.Strict = false;
       q.ToolChoice = "required";
     }},
    {"json_object format",
     [](ResponseObject& r, ResponsesRequest& q) {
       r.Output.push_back(item(Kind::kMessage, "msg_", 0, "{}"));
       q.TextFormat.Type = "json_object";
     }},
    {"cut short: failed, its item incomplete, not stored",
     [](ResponseObject& r, ResponsesRequest&) {
       r.Output.push_back(item(Kind::kReasoning, "rs_", 0, "Thinking"));
       r.Output.push_back(item(Kind::kMessage, "msg_", 1, "Half an ans"));
       r.Output.back().Incomplete = true;
       r.Status = "failed";
       r.ErrorMessage = "upstream: the Space's stream ended early";
       r.ErrorCode = "rate_limit_exceeded";
       r.Stored = false;
     }},
    {"in progress, as a stream announces it",
     [](ResponseObject& r, ResponsesRequest&) {
       r.Output.push_back(call(0, "f", "{\"a\":1}"));
       r.Output.back().InProgress = true;
       r.Status = "in_progress";
     }},
    {"an empty error message, usage of a response not completed",
     [](ResponseObject& r, ResponsesRequest&) {
       r.Status = "failed";
       r.ErrorMessage = "";
       r.Usage = {5, 0, 5, 0};
     }},
    {"no output and no request", [](ResponseObject& r, ResponsesRequest&) { r.Request = nullptr; }},
    {"ids not of this response, and empty ones",
     [](ResponseObject& r, ResponsesRequest&) {
       r.Output.push_back(item(Kind::kMessage, "msg_", 0, "a"));
       r.Output.back().ID = "msg_elsewhere";
       r.Output.push_back(item(Kind::kMessage, "msg_", 7, "b"));    // not its place
       r.Output.push_back(item(Kind::kReasoning, "msg_", 2, "c"));  // not its kind's prefix
       r.Output.push_back(item(Kind::kMessage, "msg_", 3, ""));
       r.Output.back().ID.clear();
       r.Output.push_back(call(4, "", ""));
     }},
    {"texts that look like the form's own fields",
     [](ResponseObject& r, ResponsesRequest& q) {
       r.Output.push_back(item(Kind::kMessage, "msg_", 0, std::string("o1:m t3:abc\0:9", 14)));
       q.Instructions = "12:";
       ResponsesTool odd;  // a type the route refuses, echoed as it was
       odd.Name = ":";
       q.Tools = {odd};
     }},
};

TEST(CompactResponse, WritesAgainTheJsonTheClientWasGiven) {
  for (const Shape& shape : kShapes) {
    ResponsesRequest q;
    ResponseObject r;
    r.ID = kID;
    r.CreatedAt = 1767225600;
    r.Status = "completed";
    r.Model = "Qwen/Qwen3.8-Flash-Next";
    r.Stored = true;
    r.Request = &q;
    shape.make(r, q);
    std::string given;
    JsonWriter w(given);
    WriteJson(w, r);
    ASSERT_TRUE(w.status()) << shape.name;

    // Kept by records that link to nothing, to the response it continued
    // (its previous_response_id then left to the link), or to another.
    for (std::string_view link : {"", "resp_aa", "resp_other"}) {
      SCOPED_TRACE(std::string(shape.name) + ", linked to '" + std::string(link) + "'");
      auto compact = CompactResponse(r, link);
      ASSERT_TRUE(compact) << compact.error().Message();
      auto back = ExpandResponse(*compact, {r.ID, r.Model, r.CreatedAt, link});
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back, given) << "compact: " << *compact;

      auto output = ExpandOutput(*compact, r.ID);
      ASSERT_TRUE(output);
      EXPECT_EQ(json(*output), json(given).at("output"));
      // What is the same in every answer is not kept.
      EXPECT_LT(compact->size(), given.size() / 2) << *compact;
    }
  }
}

TEST(CompactResponse, ASettingJsonCannotHoldIsRefused) {
  ResponsesRequest q;
  q.Temperature = std::numeric_limits<double>::infinity();
  ResponseObject r;
  r.Request = &q;
  EXPECT_FALSE(CompactResponse(r));
}

TEST(CompactResponse, RefusesWhatItDidNotWrite) {
  const std::string_view bad[] = {
      "z0:",            // no such field
      "t1:a",           // an item's text before any item
      "x1:1",           // a tool's strictness before any tool
      "o1:z",           // no such kind
      "o2:mm",          // a kind is one letter
      "u5:1 2 3",       // usage has four numbers
      "u9:1 2 3 x4",    // numbers only
      "L1:2",           // a flag is 0 or 1
      "M0:",            // a number is not empty
      "T3:1e+",         // nor cut
      "S5:{\"a\"",      // JSON that does not read
      "N1:x",           // a mark holds nothing
      "o1:mp1:x",       // nor does this one
      "s10:completed",  // longer than what follows
      "s-1:",           // a length is a count
      "s:",             // and is there
      "s123456789012345678901:",
      "s",
  };
  for (std::string_view form : bad) {
    auto r = ExpandResponse(form, {kID, "m", 0, ""});
    ASSERT_FALSE(r) << form;
    EXPECT_EQ(r.error().Kind(), ErrorKind::kProtocol) << form;
    EXPECT_FALSE(ExpandOutput(form, kID)) << form;
  }
}

}  // namespace
}  // namespace tavrin::api
