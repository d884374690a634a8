#include "upstream/reasoning.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/text.hpp"

namespace tavrin::upstream {
namespace {

using platform::Quote;

TEST(ParseAssistantText, FindsTheLatestAssistantText) {
  struct Case {
    const char* payload;
    std::string text;
    bool found;
  } cases[] = {
      {R"([[{"role": "user", "content": "hi"}, {"role": "assistant", "content": "Hello"}], null])",
       "Hello", true},
      // Element 0 only; later outputs are not looked at.
      {R"([[{"role": "assistant", "content": "a"}], [{"role": "assistant", "content": "b"}]])", "a",
       true},
      // The list ends with a user message: the assistant message before it counts.
      {R"([[{"role": "assistant", "content": "old"}, {"role": "user", "content": "new"}]])", "old",
       true},
      // Null and object contents are passed over towards an earlier assistant text.
      {R"([[{"role": "assistant", "content": "first"}, {"role": "assistant", "content": {"x": 1}},
           {"role": "assistant", "content": null}, {"role": "assistant"}]])",
       "first", true},
      {R"([[{"role": "assistant", "content": ["a", {"text": "b"}, {"type": "image"}, 3,
           {"text": 4}, null, ["c"]]}]])",
       "ab", true},
      {R"([[{"role": "assistant", "content": [{"type": "image"}]}]])", "", true},
      {R"([[{"role": "assistant", "content": "x"}, {"role": "assistant", "content": ""}]])", "",
       true},
      {R"([[{"role": "assistant", "content": "x"}, {"role": "assistant", "content": []}]])", "",
       true},
      {R"([[{"role": "Assistant", "content": "x"}]])", "", false},  // letter case matters
      {R"([[{"role": ["assistant"], "content": "x"}, 7, "assistant"]])", "", false},
      {R"([[{"role": "assistant", "content": "\u00e9\ud83d\ude00 <b>"}]])",
       "\xC3\xA9\xF0\x9F\x98\x80 <b>", true},
      {"[]", "", false},
      {"null", "", false},  // a top-level null is an empty output list
      {"{}", "", false},
      {"[[]]", "", false},
      {"[{}]", "", false},
      {"[null]", "", false},
      {R"(["text"])", "", false},
      {"", "", false},
      {"not json", "", false},
      {R"([[{"role": "assistant", "content": "x"}]] [])", "", false},  // text after the value
      {R"([[{"role": "assistant", "content": "x"})", "", false},       // cut short
  };
  for (const auto& c : cases) {
    AssistantText got = parseAssistantText(c.payload);
    EXPECT_EQ(got.text, c.text) << c.payload;
    EXPECT_EQ(got.found, c.found) << c.payload;
  }
}

struct SplitCase {
  std::string text, reasoning, content;
};

void expectSplits(const SplitCase* begin, const SplitCase* end) {
  for (const SplitCase* c = begin; c != end; ++c) {
    ReasoningSplit got = SeparateReasoningAndContent(c->text);
    EXPECT_EQ(got.reasoning, c->reasoning) << Quote(c->text);
    EXPECT_EQ(got.content, c->content) << Quote(c->text);
  }
}

TEST(SeparateReasoningAndContent, TaggedReasoning) {
  const SplitCase cases[] = {
      {"<think>\nThe user greets me.\n</think>\n\nHello! How can I help?", "The user greets me.",
       "Hello! How can I help?"},
      {"<think>\nThe user gre", "The user gre", ""},  // still being written
      {"Intro<think>x</think>Outro", "x", "IntroOutro"},
      {"<think></think>", "", ""},
      // A stray closing tag before the opening one: open case, the stray tag stays in content.
      {" a </think> b <think> c ", "c", "a </think> b"},
      // Only the first pair is taken out.
      {"<think>a</think>B<think>c</think>D", "a", "B<think>c</think>D"},
      // Tags win over a quoted thinking block.
      {"> Thinking Process\n<think>r</think>\n\n---\n\nx", "r", "> Thinking Process\n\n\n---\n\nx"},
      {"<THINK>x</THINK>", "", "<THINK>x</THINK>"},  // tags are case-sensitive
      // The content is trimmed as a whole: NBSP split across the cut is whole again.
      {"\xC2<think>x</think>\xA0", "x", ""},
  };
  expectSplits(std::begin(cases), std::end(cases));
}

TEST(SeparateReasoningAndContent, QuotedThinkingBlock) {
  const std::string head =
      "> Thinking Process\n>\n> The user asks for the capital of France.\n> It is Paris.";
  const std::string reasoning = "The user asks for the capital of France.\nIt is Paris.";
  const SplitCase cases[] = {
      {head + "\n\n---\n\nThe capital of France is Paris.", reasoning,
       "The capital of France is Paris."},
      {head + "\n\n---\n*Generating response...*", reasoning, ""},
      {"> Thinking Process\n>\n> The user asks for the capital of France.",
       "The user asks for the capital of France.", ""},
      // The content after the answer divider keeps its own white space; later dividers stay.
      {head + "\n\n---\n\n  Paris.\n\n---\n\nmore\n", reasoning, "  Paris.\n\n---\n\nmore\n"},
      // The answer divider is looked for first, even when a pending one stands before it.
      {head + "\n\n---\n*Generating response...*\n\n---\n\nA",
       reasoning + "\n\n---\n*Generating response...*", "A"},
      {"> THINKING PROCESS:\n> r", "r", ""},
      {"  > thinking Process\n> r\n\n---\n\nA", "r", "A"},
      {"> Thinking process", "", ""},  // only a header line
      {"> Thinking Process\n>\n\n> \n\n---\n\nA", "", "A"},
      // A quote line further down, the phrase, no divider, no leading quote: no reasoning.
      {"Thinking process below\n> r", "", "Thinking process below\n> r"},
      // ... but with a divider the block is taken apart all the same (the first line is a header).
      {"Thinking process below\n> r\n\n---\n\nA", "r", "A"},
      // Quote lines and a divider without the phrase: all content, untrimmed.
      {"> just a quote\n\n---\n\nA \n", "", "> just a quote\n\n---\n\nA \n"},
      {" plain text \n", "", " plain text \n"},
      {"", "", ""},
  };
  expectSplits(std::begin(cases), std::end(cases));
}

TEST(CleanGradioThought, DropsTheHeaderAndOneQuoteLevel) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"", ""},
      {"> Thinking Process\n>\n> a\n> b", "a\nb"},
      {"\n  \n>\n> **Thinking Process**\n> a", "a"},
      // After the first kept line, header-like lines are kept (lone ">" and blank as empty lines).
      {"> a\n> Thinking Process\n>\n\n> b", "a\nThinking Process\n\n\nb"},
      {">> nested\n>tight\n  > indented", "> nested\ntight\n  > indented"},
      {"> a\r\n> b\r", "a\r\nb"},  // carriage returns stay in the lines; the end is trimmed
      {"> Thinking Process\n>\n>   ", ""},
      {"plain\n> a", "plain\na"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanGradioThought(c.raw), c.want) << Quote(c.raw);
}

}  // namespace
}  // namespace tavrin::upstream
