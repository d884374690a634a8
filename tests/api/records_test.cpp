#include "api/records.hpp"

#include <gtest/gtest.h>

namespace tavrin::api {
namespace {

ChatMessage messageWithContent(std::string_view json) {
  ChatMessage m;
  m.Content = *ReadWhole(json);
  return m;
}

TEST(GetContentString, FlattensEveryContentShape) {
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {R"("hi")", "hi"},
      {"null", ""},
      {"[]", ""},
      {R"(["a",{"type":"text","text":"b"},3,{"text":5},null,["c"]])", "ab"},
      {R"([{"type":"image_url","image_url":{"url":"x"}}])", ""},
      {R"({"text":"hi","a":1})", R"({"a":1,"text":"hi"})"},
      {"42", "42"},
      {"true", "true"},
      {"1e21", "1e+21"},
      {R"({"t":"<b>"})", R"({"t":"\u003cb\u003e"})"},
      {R"("<b>")", "<b>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageWithContent(c.content).GetContentString(), c.want) << c.content;
  }
  EXPECT_EQ(ChatMessage{}.GetContentString(), "");
}

TEST(DecodeChatCompletionRequest, ReadingRules) {
  auto ok = [](std::string_view body) {
    auto r = DecodeChatCompletionRequest(body);
    EXPECT_TRUE(r.ok()) << body << ": " << (r ? "" : r.error().Message());
    return r ? std::move(*r) : ChatCompletionRequest{};
  };
  EXPECT_EQ(ok(R"({"MODEL":"m"})").Model, "m");
  EXPECT_EQ(ok(R"({"model":"a","model":"b"})").Model, "b");
  // Members count in document order, whatever their spelling; a later null
  // leaves a scalar as an earlier member gave it.
  EXPECT_EQ(ok(R"({"model":"a","MODEL":"b","model":"c"})").Model, "c");
  EXPECT_EQ(ok(R"({"model":"a","Model":"b"})").Model, "b");
  EXPECT_EQ(ok(R"({"max_tokens":5,"max_tokens":null})").MaxTokens, 5);
  EXPECT_EQ(ok(R"({"stream":true,"STREAM":null})").Stream, true);
  EXPECT_FALSE(ok(R"({"temperature":0.5,"temperature":null})").Temperature.has_value());
  // A later list replaces the list; a later nested record adds to it.
  auto twice = ok(R"({"messages":[{"role":"a"},{"role":"b"}],"Messages":[{"role":"c"}]})");
  ASSERT_EQ(twice.Messages.size(), 1u);
  EXPECT_EQ(twice.Messages[0].Role, "c");
  auto merged = ok(R"({"response_format":{"type":"json_schema","json_schema":{"name":"n"}},
                       "response_format":{"json_schema":{"strict":true}}})");
  EXPECT_EQ(merged.ResponseFormat.Type, "json_schema");
  EXPECT_EQ(merged.ResponseFormat.JsonSchema.Name, "n");
  EXPECT_EQ(merged.ResponseFormat.JsonSchema.Strict, true);
  EXPECT_EQ(ok(R"({"messages":[null,{"role":"u"}]})").Messages.size(), 2u);
  // A member that matches no field is skipped unread, whatever its numbers.
  EXPECT_EQ(ok(R"({"seed":1e999,"model":"m"})").Model, "m");
  EXPECT_EQ(ok(R"({"x":[-1e999,{"y":123456789012345678901234567890}],"model":"m"})").Model, "m");
  EXPECT_EQ(ok(R"({"model":"a","unknown":{"x":[1,2]}})").Model, "a");
  EXPECT_EQ(ok(R"({"max_tokens":100})").MaxTokens, 100);
  EXPECT_EQ(ok(R"({"max_tokens":-0})").MaxTokens, 0);
  EXPECT_EQ(ok(R"({"temperature":1})").Temperature, 1.0);
  EXPECT_FALSE(ok(R"({"temperature":null})").Temperature.has_value());
  EXPECT_FALSE(ok(R"({"stream":null})").Stream);
  EXPECT_EQ(ok(R"({"messages":[{"role":"user","content":"x"}]} trailing)").Messages.size(), 1u);
  EXPECT_TRUE(ok(R"({"messages":null})").Messages.empty());
  EXPECT_TRUE(ok("null").Messages.empty());
  EXPECT_TRUE(ok(R"({"stream_options":{"include_usage":true}})").StreamOptions.IncludeUsage);
  EXPECT_TRUE(ok(R"({"Stream_Options":{"Include_Usage":true}})").StreamOptions.IncludeUsage);
  EXPECT_FALSE(ok(R"({"stream_options":{"include_usage":null}})").StreamOptions.IncludeUsage);
  EXPECT_FALSE(ok(R"({"stream_options":null})").StreamOptions.IncludeUsage);
  auto tc = ok(R"({"messages":[{"role":"assistant","tool_calls":[
      {"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]}]})");
  ASSERT_EQ(tc.Messages.at(0).ToolCalls.size(), 1u);
  EXPECT_EQ(tc.Messages[0].ToolCalls[0].Function.Arguments, R"({"a":1})");
  // stop: one text or a list; empty texts stop nothing.
  EXPECT_EQ(ok(R"({"stop":"END"})").Stop, std::vector<std::string>{"END"});
  EXPECT_EQ(ok(R"({"stop":["a","","b"]})").Stop, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ok(R"({"stop":""})").Stop.empty());
  EXPECT_TRUE(ok(R"({"stop":null})").Stop.empty());
  auto schema = ok(R"({"response_format":{"type":"json_schema","json_schema":
      {"name":"p","schema":{"type":"object"},"strict":true}}})")
                    .ResponseFormat;
  EXPECT_EQ(schema.Type, "json_schema");
  EXPECT_EQ(schema.JsonSchema.Name, "p");
  EXPECT_EQ(schema.JsonSchema.Schema.at("type"), "object");
  EXPECT_EQ(schema.JsonSchema.Strict, true);
  EXPECT_EQ(ok(R"({"response_format":{"type":"json_object"}})").ResponseFormat.Type, "json_object");

  const char* unreadable[] = {
      R"({"max_tokens":100.0})",
      R"({"max_tokens":1e2})",
      R"({"max_tokens":-0.0})",
      R"({"max_tokens":"100"})",
      R"({"max_tokens":9223372036854775808})",
      R"({"stream":1})",
      R"({"stream_options":true})",
      R"({"stream_options":{"include_usage":"yes"}})",
      R"({"temperature":"hot"})",
      R"({"model":5})",
      R"({"stop":5})",
      R"({"stop":["a",1]})",
      R"({"response_format":"json"})",
      R"({"response_format":{"type":1}})",
      R"({"response_format":{"type":"json_schema","json_schema":{"strict":"yes"}}})",
      R"({"messages":{}})",
      R"({"messages":[1]})",
      R"({"messages":[{"tool_calls":{}}]})",
      R"({"response_format":"json_object"})",
      R"({"temperature":1e999})",
      R"({"messages":[{"content":[1e999]}]})",  // a generic value takes only finite numbers
      R"({"seed":[1,})",                        // a skipped member is still well-formed JSON
      R"({"model":"a","model":5})",
      R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":{"a":1}}}]}]})",
      R"([1])",
  };
  for (const char* body : unreadable) {
    EXPECT_FALSE(DecodeChatCompletionRequest(body).ok()) << body;
  }
  EXPECT_EQ(DecodeChatCompletionRequest("").error().Message(), "EOF");
}

// A content list is joined as it is parsed, never built: the text must be
// the one GetContentString makes of the list built whole, for every shape,
// and for texts long enough to reach the reader in parts.
TEST(DecodeChatCompletionRequest, ContentListsReadAsTheTextOfTheList) {
  std::string parts;
  for (int i = 0; i < 100000; ++i) parts += R"({"type":"text","text":"a\u00e9"},)";
  const std::string longText(3 << 20, 'x');  // spans the parser's slices
  const std::string longEscaped = std::string(1 << 20, 'y') + R"(\n\"\u003c)" + longText;
  const std::string contents[] = {
      R"("hi")",
      "null",
      "[]",
      R"(["a",{"type":"text","text":"b"},3,{"text":5},null,["c"]])",
      R"([{"type":"image_url","image_url":{"url":"x","text":"no"}}])",
      R"([{"text":"first","text":"last"}])",  // the last of a key counts
      R"([{"text":"a","text":5},{"text":"b"}])",
      R"([{"text":"a","text":{"text":"deep"}}])",
      R"([{"Text":"not this key"},{"text":"\u003c\ud83d\ude00"}])",
      R"({"text":"hi","a":[1,2]})",
      "42",
      "[" + parts + R"("end"])",
      R"([{"type":"text","text":")" + longEscaped + R"("}])",
      R"([")" + longText + R"(",{"text":")" + longText + R"("}])",
      R"(")" + longEscaped + R"(")",
  };
  for (const std::string& content : contents) {
    auto req =
        DecodeChatCompletionRequest(R"({"messages":[{"role":"user","content":)" + content + "}]}");
    ASSERT_TRUE(req.ok()) << content.substr(0, 80);
    EXPECT_EQ(req->Messages.at(0).Content, messageWithContent(content).GetContentString())
        << content.substr(0, 80);
  }
  // What the list skips is still held to the rules of a generic value.
  for (const char* content : {R"([{"a":[1e999]}])", R"([["x",1e400]])", R"([{"text":"a")"}) {
    EXPECT_FALSE(
        DecodeChatCompletionRequest(std::string(R"({"messages":[{"content":)") + content + "}]}")
            .ok())
        << content;
  }
}

TEST(DecodeChatCompletionRequest, NestingIsBoundedBelowTheGeneralLimit) {
  // The object is one level; the skipped member nests the rest.
  auto nested = [](size_t depth) {
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(DecodeChatCompletionRequest(nested(kMaxRequestDepth)).ok());
  auto deeper = DecodeChatCompletionRequest(nested(kMaxRequestDepth + 1));
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().Message(), "JSON nests deeper than 512 levels");
  // Other JSON (the Space's replies) keeps the general limit.
  EXPECT_TRUE(ReadFirstValue(nested(kMaxRequestDepth + 1)).ok());
}

TEST(WriteJson, OmitWhenEmptyRules) {
  ChatCompletionResponse resp{.ID = "chatcmpl-1",
                              .Object = "chat.completion",
                              .Created = 7,
                              .Model = "m",
                              .Choices = {},
                              .Usage = {}};
  ChatCompletionResponseChoice choice;
  choice.Message.Role = "assistant";
  choice.FinishReason = "stop";
  resp.Choices.push_back(choice);
  EXPECT_EQ(*ToJson(resp),
            R"({"id":"chatcmpl-1","object":"chat.completion","created":7,"model":"m",)"
            R"("choices":[{"index":0,"message":{"role":"assistant","content":null},)"
            R"("finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");

  ToolCall call;
  call.Index = 0;
  call.Function.Name = "f";
  EXPECT_EQ(*ToJson(call), R"({"index":0,"function":{"name":"f","arguments":""}})");
  call.Index.reset();
  call.ID = "call_1";
  call.Type = "function";
  EXPECT_EQ(*ToJson(call),
            R"({"id":"call_1","type":"function","function":{"name":"f","arguments":""}})");
}

}  // namespace
}  // namespace tavrin::api
