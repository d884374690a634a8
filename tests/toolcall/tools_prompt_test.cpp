#include "toolcall/tools_prompt.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "api/json.hpp"
#include "toolcall/parse.hpp"

namespace tavrin::toolcall {
namespace {

api::Tool tool(std::string_view functionJson) {
  auto fn = api::ReadWhole(functionJson);
  EXPECT_TRUE(fn.ok()) << functionJson;
  return api::Tool{"function", fn.ok() ? *fn : api::JsonValue()};
}

TEST(FormatToolsPrompt, EmptyForNoTools) { EXPECT_EQ(FormatToolsPrompt({}), ""); }

TEST(FormatToolsPrompt, WritesTheToolsAsIndentedJSONInTheFixedText) {
  std::vector<api::Tool> tools = {tool(R"({"name": "get_weather", "description": "Sun & rain",
               "parameters": {"type": "object", "required": [], "properties": {}}})")};
  const std::string want =
      "\n\n[Available Tools]\nYou have access to the following tools:\n```json\n"
      "[\n"
      "  {\n"
      "    \"type\": \"function\",\n"
      "    \"function\": {\n"
      "      \"description\": \"Sun \\u0026 rain\",\n"
      "      \"name\": \"get_weather\",\n"
      "      \"parameters\": {\n"
      "        \"properties\": {},\n"
      "        \"required\": [],\n"
      "        \"type\": \"object\"\n"
      "      }\n"
      "    }\n"
      "  }\n"
      "]"
      "\n```\n"
      "If you choose to invoke one or more tools, respond ONLY with the tool invocation "
      "formatted as:\n"
      "<tool_call>\n{\"name\": \"function_name\", \"arguments\": {\"param\": \"value\"}}\n"
      "</tool_call>\n"
      "Do not add conversational preamble around the tool call when invoking a tool.\n";
  EXPECT_EQ(FormatToolsPrompt(tools), want);
}

TEST(FormatToolsPrompt, ListsEveryToolInOrder) {
  std::string out = FormatToolsPrompt({tool(R"({"name": "b"})"), tool(R"({"name": "a"})")});
  EXPECT_NE(out.find("[\n  {\n    \"type\": \"function\",\n    \"function\": {\n      \"name\": "
                     "\"b\"\n    }\n  },\n  {\n"),
            std::string::npos)
      << out;
  EXPECT_LT(out.find("\"b\""), out.find("\"a\""));
}

TEST(FormatToolsPrompt, EmptyWhenTheListCannotBeEncoded) {
  api::Tool bad{"function", api::JsonValue(boost::json::object{{"x", std::nan("")}})};
  EXPECT_EQ(FormatToolsPrompt({tool(R"({"name": "f"})"), bad}), "");
}

// The model's own calls as it is taught to write them, and read back by the
// parser to the same name (and, for JSON arguments, the same value).
TEST(FormatToolCallBlock, WritesTheTaughtBlockAndReadsBack) {
  struct Case {
    std::string name, arguments, want;
  } cases[] = {
      {"get_weather", R"({"city":"Paris"})",
       "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": "
       "{\"city\":\"Paris\"}}\n</tool_call>"},
      // JSON arguments go in as the client gave them, only trimmed.
      {"f", " {\"b\": 2,\n \"a\": [1]} ",
       "<tool_call>\n{\"name\": \"f\", \"arguments\": {\"b\": 2,\n \"a\": [1]}}\n</tool_call>"},
      {"f", "", "<tool_call>\n{\"name\": \"f\", \"arguments\": {}}\n</tool_call>"},
      // Not JSON: carried as a JSON string, so the block stays readable.
      {"f", "city=Paris",
       "<tool_call>\n{\"name\": \"f\", \"arguments\": \"city=Paris\"}\n</tool_call>"},
      {"a\"b<c>", "42",
       "<tool_call>\n{\"name\": \"a\\\"b\\u003cc\\u003e\", \"arguments\": 42}\n</tool_call>"},
  };
  for (const auto& c : cases) {
    api::ToolCall call;
    call.ID = "call_1";
    call.Type = "function";
    call.Function = {c.name, c.arguments};
    std::string block = FormatToolCallBlock(call);
    EXPECT_EQ(block, c.want) << c.name;
    auto back = parseXMLToolCall(block);
    ASSERT_TRUE(back.has_value()) << block;
    EXPECT_EQ(back->Function.Name, c.name) << block;
  }
  api::ToolCall call;
  call.Function = {"f", R"({"x": {"y": [1, "z"]}})"};
  EXPECT_EQ(parseXMLToolCall(FormatToolCallBlock(call))->Function.Arguments,
            R"({"x":{"y":[1,"z"]}})");
}

}  // namespace
}  // namespace tavrin::toolcall
