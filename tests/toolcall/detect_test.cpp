#include "toolcall/detect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::toolcall {
namespace {

// Once a block is cut, the rest is joined and trimmed at its ends only: " a
// <tool_call>x</tool_call> b " leaves "a  b" with both inner spaces. A block without a closing tag
// ends at the next opening tag or at the end of the text.
TEST(ExtractToolCallBlocks, CutsClosedUnclosedAndInterruptedBlocks) {
  struct Case {
    std::string in;
    std::vector<std::string> blocks;
    std::string remaining;
  } cases[] = {
      {"plain  ", {}, "plain  "},  // no tag: unchanged, not trimmed
      {"", {}, ""},
      {" a <tool_call>x</tool_call> b ", {"<tool_call>x</tool_call>"}, "a  b"},
      {"<tool_call>x</tool_call><tool_call>y</tool_call>",
       {"<tool_call>x</tool_call>", "<tool_call>y</tool_call>"},
       ""},
      {"a <tool_call>x <tool_call>y</tool_call> b",
       {"<tool_call>x ", "<tool_call>y</tool_call>"},
       "a  b"},
      {"a <tool_call>x", {"<tool_call>x"}, "a"},
      {"a </tool_call> b", {}, "a </tool_call> b"},  // a closing tag alone is text
      {"a </tool_call> <tool_call>x</tool_call> b",
       {"<tool_call>x</tool_call>"},
       "a </tool_call>  b"},
  };
  for (const auto& c : cases) {
    ToolCallBlocks got = ExtractToolCallBlocks(c.in);
    EXPECT_EQ(got.blocks, c.blocks) << c.in;
    EXPECT_EQ(got.remaining, c.remaining) << c.in;
  }
}

TEST(DetectToolCalls, TakesCallsOutOfACompleteReply) {
  struct Call {
    std::string name, args;
    bool operator==(const Call&) const = default;
  };
  struct Case {
    std::string in;
    std::vector<Call> calls;
    std::string remaining;
  } cases[] = {
      {R"(Sure. <tool_call>{"name":"a"}</tool_call> and <tool_call>{"name":"b","arguments":{"x":1}}</tool_call> done.)",
       {{"a", "{}"}, {"b", R"({"x":1})"}},
       "Sure.  and  done."},
      {R"(Text <tool_call>{"name":"a"} <tool_call>{"name":"b"}</tool_call> end)",
       {{"a", "{}"}, {"b", "{}"}},
       "Text  end"},
      // No block parses and the whole is not JSON: unchanged, tags and all.
      {"A <tool_call>X</tool_call> B <tool_call>Y",
       {},
       "A <tool_call>X</tool_call> B <tool_call>Y"},
      // With a call found, an unreadable block stays in the text: the model's words are kept.
      {R"(x <tool_call>{"name":"a"}</tool_call> <tool_call>junk</tool_call> y)",
       {{"a", "{}"}},
       "x  <tool_call>junk</tool_call> y"},
      {R"(<tool_call>junk</tool_call><tool_call>{"name":"g"}</tool_call><tool_call>junk)",
       {{"g", "{}"}},
       "<tool_call>junk</tool_call><tool_call>junk"},
      // Leading white space goes only when nothing but white space precedes the first call.
      {R"(  x <tool_call>{"name":"a"}</tool_call> )", {{"a", "{}"}}, "  x"},
      {R"(  <tool_call>{"name":"a"}</tool_call>  y )", {{"a", "{}"}}, "y"},
      // A reply that is just a JSON call, bare or fenced.
      {"  {\"name\":\"f\",\"arguments\":{\"a\":1}}  ", {{"f", R"({"a":1})"}}, ""},
      {"```json\n{\"name\":\"f\",\"arguments\":{\"a\":1}}\n```", {{"f", R"({"a":1})"}}, ""},
      {R"({"name": "Ada", "age": 36})", {{"Ada", R"({"age":36})"}}, ""},  // data taken as a call
      {"plain answer", {}, "plain answer"},
      {"", {}, ""},
      {"  spaced  ", {}, "  spaced  "},
      {R"(<tool_call>{"name":"a"}</tool_call><tool_call>{"name":"b"}</tool_call>)",
       {{"a", "{}"}, {"b", "{}"}},
       ""},
      {R"(<tool_call>{"name":"a"}<tool_call>{"name":"b"}</tool_call>)",
       {{"a", "{}"}, {"b", "{}"}},
       ""},
      {R"(a </tool_call> <tool_call><name>f</name></tool_call>)", {{"f", "{}"}}, "a </tool_call>"},
  };
  for (const auto& c : cases) {
    DetectedToolCalls got = DetectToolCalls(c.in);
    std::vector<Call> calls;
    for (const auto& call : got.calls) {
      calls.push_back({call.Function.Name, call.Function.Arguments});
      EXPECT_FALSE(call.Index.has_value());
      EXPECT_EQ(call.ID.size(), 13u);
    }
    EXPECT_EQ(calls, c.calls) << c.in;
    EXPECT_EQ(got.remaining, c.remaining) << c.in;
    EXPECT_EQ(got.found, !c.calls.empty()) << c.in;
  }
}

}  // namespace
}  // namespace tavrin::toolcall
