#include "upstream/reasoning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "api/json.hpp"
#include "base/text.hpp"
#include "upstream/space_snapshot.hpp"

namespace tavrin::upstream {
namespace {

using base::Quote;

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

// The answer read the plain way, from the whole document as generic values:
// what parseAssistantText must give without building the document.
AssistantText referenceAssistantText(std::string_view payload) {
  auto v = api::ReadWhole(payload);
  if (!v) return {};
  const auto* outputs = v->if_array();
  if (outputs == nullptr || outputs->empty()) return {};
  const auto* messages = (*outputs)[0].if_array();
  if (messages == nullptr) return {};
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    const auto* m = it->if_object();
    if (m == nullptr) continue;
    const auto* role = m->if_contains("role");
    if (role == nullptr || !role->is_string() || role->get_string() != "assistant") continue;
    const auto* content = m->if_contains("content");
    if (content == nullptr) continue;
    AssistantText r{"", true};
    if (const auto* s = content->if_string()) {
      r.text.assign(s->data(), s->size());
      return r;
    }
    const auto* parts = content->if_array();
    if (parts == nullptr) continue;
    for (const auto& part : *parts) {
      if (const auto* s = part.if_string()) r.text.append(s->data(), s->size());
      if (const auto* o = part.if_object()) {
        const auto* t = o->if_contains("text");
        if (t != nullptr && t->is_string())
          r.text.append(t->get_string().data(), t->get_string().size());
      }
    }
    return r;
  }
  return {};
}

// Random output lists of the Space's shape and beside it: roles and contents
// of every kind, parts, keys given twice, escapes, bad UTF-8, nesting, cuts.
TEST(ParseAssistantText, AgreesWithTheWholeDocumentsReading) {
  std::mt19937 rng(11);
  auto pick = [&](std::initializer_list<const char*> xs) {
    return std::string(xs.begin()[rng() % xs.size()]);
  };
  auto text = [&] {
    return pick({R"("assistant")", R"("user")", R"("Assistant")", R"("")", R"("a\"b\\c\n")",
                 R"("\u00e9\ud83d\ude00")", R"("\ud800 lone")", "\"bad \xff\xfe utf8\"",
                 R"("assist\u0061nt")", R"("x")"});
  };
  std::function<std::string(int)> junk = [&](int depth) -> std::string {
    switch (rng() % (depth > 2 ? 4 : 6)) {
      case 0:
        return text();
      case 1:
        return pick({"null", "true", "1", "-0", "2.5e3", "1e999", "[]", "{}"});
      case 2:
        return pick({"7", "false"});
      case 3:
        return text();
      case 4:
        return "[" + junk(depth + 1) + ", " + junk(depth + 1) + "]";
      default:
        return "{\"text\": " + junk(depth + 1) + ", \"k\": " + junk(depth + 1) + "}";
    }
  };
  auto part = [&]() -> std::string {
    switch (rng() % 4) {
      case 0:
        return text();
      case 1:
        return "{\"text\": " + text() + (rng() % 3 == 0 ? ", \"text\": " + junk(3) : "") + "}";
      case 2:
        return "{\"type\": \"image\"}";
      default:
        return junk(3);
    }
  };
  auto content = [&]() -> std::string {
    switch (rng() % 4) {
      case 0:
        return text();
      case 1: {
        std::string a = "[";
        for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) a += (i ? ", " : "") + part();
        return a + "]";
      }
      default:
        return junk(2);
    }
  };
  auto message = [&]() -> std::string {
    if (rng() % 6 == 0) return junk(1);
    std::vector<std::string> members;
    if (rng() % 5)
      members.push_back("\"role\": " + (rng() % 2 ? std::string("\"assistant\"") : text()));
    if (rng() % 5) members.push_back("\"content\": " + content());
    if (rng() % 3 == 0) members.push_back("\"metadata\": " + junk(2));
    if (rng() % 4 == 0) members.push_back((rng() % 2 ? "\"role\": " : "\"content\": ") + junk(2));
    std::shuffle(members.begin(), members.end(), rng);
    std::string m = "{";
    for (size_t i = 0; i < members.size(); ++i) m += (i ? ", " : "") + members[i];
    return m + "}";
  };
  for (int round = 0; round < 5000; ++round) {
    std::string doc = "[[";
    for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i) doc += (i ? ", " : "") + message();
    doc += "]";
    if (rng() % 2) doc += ", \"\", " + junk(1);
    doc += "]";
    if (rng() % 10 == 0) doc = doc.substr(0, rng() % (doc.size() + 1));  // cut short
    if (rng() % 20 == 0) doc = junk(0);                                  // not an output list
    if (rng() % 20 == 0) doc += " x";                                    // text after it
    AssistantText want = referenceAssistantText(doc), got = parseAssistantText(doc);
    ASSERT_EQ(got.found, want.found) << doc;
    ASSERT_EQ(got.text, want.text) << doc;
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
