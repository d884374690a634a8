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

// The prompt of a list that must be written.
std::string prompt(const std::vector<api::Tool>& tools) {
  auto out = FormatToolsPrompt(tools);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return out ? *out : std::string();
}

TEST(FormatToolsPrompt, EmptyForNoTools) { EXPECT_EQ(prompt({}), ""); }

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
  EXPECT_EQ(prompt(tools), want);
}

TEST(FormatToolsPrompt, ListsEveryToolInOrder) {
  std::string out = prompt({tool(R"({"name": "b"})"), tool(R"({"name": "a"})")});
  EXPECT_NE(out.find("[\n  {\n    \"type\": \"function\",\n    \"function\": {\n      \"name\": "
                     "\"b\"\n    }\n  },\n  {\n"),
            std::string::npos)
      << out;
  EXPECT_LT(out.find("\"b\""), out.find("\"a\""));
}

TEST(FormatToolsPrompt, EmptyWhenTheListCannotBeEncoded) {
  api::Tool bad{"function", api::JsonValue(boost::json::object{{"x", std::nan("")}})};
  EXPECT_EQ(prompt({tool(R"({"name": "f"})"), bad}), "");
}

// A parameter schema nested depth levels: "properties" objects within each
// other, each with a description, as a generated schema may have.
std::string schema(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open +=
        R"({"type":"object","description":"level )" + std::to_string(i) + R"(","properties":{"p":)";
    close += "}}";
  }
  return open + R"({"type":"string"})" + close;
}

TEST(FormatToolsPrompt, IndentingGrowsLinearlyOrFails) {
  // Real schemas (a few levels) pass at well under three times their compact
  // size; 200 of them are far past the fixed allowance.
  std::vector<api::Tool> real;
  for (int i = 0; i < 200; ++i) {
    real.push_back(
        tool(R"({"name":"f)" + std::to_string(i) + R"(","parameters":)" + schema(4) + "}"));
  }
  auto ok = FormatToolsPrompt(real);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  std::string compact;
  api::JsonWriter w(compact);
  w.BeginArray();
  for (const auto& t : real) api::WriteJson(w, t);
  w.EndArray();
  EXPECT_LT(ok->size(), 3 * compact.size());

  // Nested arrays 500 deep, about 1 KiB as JSON, would indent into about
  // 0.5 MiB: refused, and refused before the text grows past the bound.
  std::string nested = std::string(500, '[') + std::string(500, ']');
  auto tooLarge = FormatToolsPrompt({tool(R"({"name":"deep","parameters":)" + nested + "}")});
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(tooLarge.error().Kind(), ErrorKind::kTooLarge);
  EXPECT_EQ(tooLarge.error().Message(),
            "the tools would take more than 270640 bytes of prompt text (1062 bytes as JSON)");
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
