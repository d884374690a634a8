#include "upstream/reasoning.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "base/text.hpp"

namespace tavrin::upstream {
namespace {

using base::Quote;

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
      // Text before the tag keeps its leading white space: it streamed before the tag came.
      {" a </think> b <think> c ", "c", " a </think> b"},
      {" \n<think>c</think> d ", "c", "d"},
      // Only the first pair is taken out.
      {"<think>a</think>B<think>c</think>D", "a", "B<think>c</think>D"},
      // The form named first wins: tags inside a thinking block are its text ...
      {"> Thinking Process\n<think>r</think>\n\n---\n\nx", "<think>r</think>", "x"},
      // ... and tags before its head win.
      {"<think>r</think>\n> Thinking Process\n\n---\n\nx", "r", "> Thinking Process\n\n---\n\nx"},
      {"> a quote <think>r</think> x", "r", "> a quote  x"},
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
      // The phrase must stand in the quote block's head: a line before the block is prose.
      {"Thinking process below\n> r\n\n---\n\nA", "", "Thinking process below\n> r\n\n---\n\nA"},
      // A thinking block after other text: the text stays content, the block is reasoning
      // once a divider ends it.
      {"Note\n> thinking process\n> reason\n\n---\n\nAns", "reason", "Note\nAns"},
      {"Note\n> Thinking Process\n> reason\n\n---\n*Generating response...*", "reason", "Note\n"},
      // A quote that opened the reply without the phrase in its head stays a quote.
      {"> To be\n> or not, a thinking process\n\n---\n\nA", "",
       "> To be\n> or not, a thinking process\n\n---\n\nA"},
      {"> To be\n\nMid\n> Thinking Process\n> r\n\n---\n\nA", "r", "> To be\n\nMid\nA"},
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
