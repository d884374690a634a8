#include "toolcall/parse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/json.hpp"

namespace tavrin::toolcall {
namespace {

// name and arguments of a parsed call; nullopt when no call was found.
struct Want {
  std::string name, args;
};

void expectCall(const std::optional<api::ToolCall>& got, const std::optional<Want>& want,
                const std::string& input) {
  if (!want) {
    EXPECT_FALSE(got.has_value()) << input << " gave " << got->Function.Name;
    return;
  }
  ASSERT_TRUE(got.has_value()) << input;
  EXPECT_EQ(got->Function.Name, want->name) << input;
  EXPECT_EQ(got->Function.Arguments, want->args) << input;
  EXPECT_EQ(got->Type, "function");
  EXPECT_FALSE(got->Index.has_value());
}

TEST(CleanJSONBlock, RemovesASurroundingFence) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  {\"a\":1}\n", "{\"a\":1}"},
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```json\n{\"a\":1}\n``` trailing", "{\"a\":1}"},  // text after the closing fence goes too
      {"```json\n{\"a\":1}\nmore", "{\"a\":1}\nmore"},  // no closing fence: all after line 1 stays
      {"```json {\"a\":1} ```", "```json {\"a\":1} ```"},  // one line: unchanged
      {"```\n```", ""},
      {"```json\n\n  {\"a\":1}  \n\n```", "{\"a\":1}"},
      {"```\r\n{\"a\":1}\r\n```\r\n", "{\"a\":1}"},  // CR stays in its line, then trimmed away
      {"x ```json\n{}\n```", "x ```json\n{}\n```"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanJSONBlock(c.in), c.want) << c.in;
}

TEST(SanitizeJSONValue, TrimsKeysAndTextsAtEveryDepthAndLeavesTheInput) {
  auto in = api::ReadWhole(R"({" a ": [" x ", {" b\n": "\u00a0y "}, 1.5, true, null]})");
  ASSERT_TRUE(in.ok());
  api::JsonValue before = *in;
  auto out = api::EncodeCompact(sanitizeJSONValue(*in));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"a":["x",{"b":"y"},1.5,true,null]})");
  EXPECT_EQ(*in, before);
}

TEST(SanitizeJSONValue, KeysThatTrimAlikeLeaveOneEntry) {
  auto in = api::ReadWhole(R"({"a": 1, " a": 2})");
  ASSERT_TRUE(in.ok());
  api::JsonValue out = sanitizeJSONValue(*in);
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out.get_object().size(), 1u);
  EXPECT_TRUE(out.get_object().contains("a"));
}

TEST(ParseSingleToolCall, ReadsEveryShapeAndTheArgumentRules) {
  struct Case {
    std::string in;
    std::optional<Want> want;
  } cases[] = {
      // The three JSON shapes.
      {R"({"type": "function", "function": {"name": "f", "arguments": "{\"a\": 1}"}})",
       Want{"f", R"({"a":1})"}},
      {R"({"name": "f", "arguments": {"a": 1}})", Want{"f", R"({"a":1})"}},
      {R"({"name": "f", "a": 1})", Want{"f", R"({"a":1})"}},
      {"```json\n{\"name\": \"f\", \"a\": 1}\n```", Want{"f", R"({"a":1})"}},
      // Names and values are trimmed.
      {R"({"name": " get_weather ", "arguments": {"city": " Paris "}})",
       Want{"get_weather", R"({"city":"Paris"})"}},
      // Argument texts: JSON is re-encoded with sorted keys, anything else passed on trimmed.
      {R"({"function_call": {"name": "f", "arguments": "city=Paris"}})", Want{"f", "city=Paris"}},
      {R"({"type": "function", "function": {"name": "f", "arguments": "{\"b\":2,\"a\":1}"}})",
       Want{"f", R"({"a":1,"b":2})"}},
      {R"({"name": "f", "arguments": ""})", Want{"f", ""}},
      {R"({"name": "f", "arguments": "42"})", Want{"f", "42"}},
      {R"({"name": "f", "arguments": "null"})", Want{"f", "null"}},
      {R"({"name": "f", "arguments": "{\" k \": \" v \"}"})", Want{"f", R"({"k":"v"})"}},
      {R"({"name": "f", "arguments": [1, "a<b&c>"]})", Want{"f", R"([1,"a\u003cb\u0026c\u003e"])"}},
      // Null arguments: the flat form gathers the key itself, the wrapped form gives {}.
      {R"({"name": "f", "arguments": null})", Want{"f", R"({"arguments":null})"}},
      {R"({"function": {"name": "f", "arguments": null}})", Want{"f", "{}"}},
      {R"({"function": {"name": "f", "arguments": null, "args": {"a": 1}}})", Want{"f", "{}"}},
      {R"({"function": {"name": "f", "input": {"a": 1}}})", Want{"f", "{}"}},  // no "input" here
      {R"({"tool_call": {"name": "f", "parameters": {"a": 1}}})", Want{"f", R"({"a":1})"}},
      {R"({"name": "f", "input": {"a": 1}})", Want{"f", R"({"a":1})"}},
      {R"({"action": "f", "args": "{}"})", Want{"f", "{}"}},
      // Bare form: only name, function, type, action and call are left out.
      {R"({"name": "f", "type": "function"})", Want{"f", "{}"}},
      {R"({"name": "f", "city": "Paris"})", Want{"f", R"({"city":"Paris"})"}},
      {R"({"call": "f", "z": 1, "action": 5, "y": [2]})", Want{"f", R"({"y":[2],"z":1})"}},
      // Which key names the call.
      {R"({"name": 5, "function": "g"})", Want{"g", "{}"}},
      {R"({"name": "   "})", std::nullopt},
      {R"({"function": {"name": ""}, "name": "h"})", Want{"h", "{}"}},
      {R"({"function": {"arguments": {}}, "function_call": {"name": "w"}})", Want{"w", "{}"}},
      {R"({"name": "a", "name": "b"})", Want{"b", "{}"}},  // a repeated key: the last counts
      // Numbers are printed from their double value.
      {R"({"name": "f", "arguments": {"x": 1.0}})", Want{"f", R"({"x":1})"}},
      {R"({"name": "f", "arguments": {"x": 12345678901234567890}})",
       Want{"f", R"({"x":12345678901234567000})"}},
      // Not a tool call.
      {R"([{"name": "f"}])", std::nullopt},
      {R"("f")", std::nullopt},
      {"42", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {R"(Sure: {"name": "f"})", std::nullopt},
      {R"({"name": "f"} done)", std::nullopt},
      {R"({"name": "f")", std::nullopt},
      {R"({"arguments": {"a": 1}})", std::nullopt},
  };
  for (const auto& c : cases) expectCall(parseSingleToolCall(c.in), c.want, c.in);
}

TEST(ParseXMLToolCall, ReadsJSONFirstThenTagFields) {
  struct Case {
    std::string in;
    std::optional<Want> want;
  } cases[] = {
      {R"(<tool_call>{"name": "f", "arguments": {"a": 1}}</tool_call>)", Want{"f", R"({"a":1})"}},
      {"  <tool_call>\n{\"name\": \"f\"}\n</tool_call>\n", Want{"f", "{}"}},
      {R"({"name": "f"})", Want{"f", "{}"}},  // tags are optional
      {"<tool_call>{\"name\": \"f\"}", Want{"f", "{}"}},
      {"<tool_call>\n```json\n{\"name\": \"f\", \"a\": 1}\n```\n</tool_call>",
       Want{"f", R"({"a":1})"}},
      // A fence inside a fence: the second cleaning removes the inner one.
      {"```\n```json\n{\"name\": \"f\"}\n```\n```", Want{"f", "{}"}},
      // Tag fields; arguments verbatim, only trimmed.
      {R"(<name>f</name><arguments>{"a": 1}</arguments>)", Want{"f", R"({"a": 1})"}},
      {R"(<tool_call><name>get_weather</name><arguments>{"city": "Paris"}</arguments></tool_call>)",
       Want{"get_weather", R"({"city": "Paris"})"}},
      {"<tool_call><function_name> f </function_name><parameters> a=1 </parameters></tool_call>",
       Want{"f", "a=1"}},
      {"<tool_call><function>f</function></tool_call>", Want{"f", "{}"}},
      {"<name>f</name><arguments>  </arguments><parameters>x</parameters>", Want{"f", "{}"}},
      {"<name>f</name><parameters>x</parameters>", Want{"f", "x"}},
      // The first pair found decides, even when its value is empty.
      {"<tool_call><name></name><function>g</function></tool_call>", std::nullopt},
      {"</name>x<name>f", std::nullopt},  // closing tag before the opening one
      {"<name>f</name>", Want{"f", "{}"}},
      {"<tool_call>garbage</tool_call>", std::nullopt},
      {"<tool_call></tool_call>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) expectCall(parseXMLToolCall(c.in), c.want, c.in);
}

TEST(ParseSingleToolCall, GivesEachCallAFreshId) {
  auto a = parseSingleToolCall(R"({"name": "f"})");
  auto b = parseSingleToolCall(R"({"name": "f"})");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ID, b->ID);
  for (const auto& id : {a->ID, b->ID}) {
    ASSERT_EQ(id.size(), 13u) << id;
    EXPECT_EQ(id.substr(0, 5), "call_");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace tavrin::toolcall
