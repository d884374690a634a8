#include "toolcall/tools_prompt.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "api/json.hpp"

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

}  // namespace
}  // namespace tavrin::toolcall
