#include "toolcall/stream_filter.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tavrin::toolcall {
namespace {

// Cannot be mistaken for a receiver's entry, since those begin with "text:" or "call ".
constexpr char kFlush[] = "FLUSH";

// Runs pieces through a fresh filter and records what the receivers got, one
// entry per call: "text:<text>" or "call <index> <name> <arguments>", with
// kFlush marking where Flush began.
struct Events {
  std::vector<std::string> events;
  bool emitted = false;
};

Events run(const std::vector<std::string>& pieces) {
  Events r;
  StreamToolCallFilter f;
  OnContent onContent = [&](std::string_view s) { r.events.push_back("text:" + std::string(s)); };
  OnToolCall onToolCall = [&](const api::ToolCall& c) {
    EXPECT_TRUE(c.Index.has_value());
    EXPECT_EQ(c.Type, "function");
    EXPECT_EQ(c.ID.size(), 13u);
    // A missing index is logged as -1, so the event comparison fails too and the run goes on.
    r.events.push_back("call " + std::to_string(c.Index.value_or(-1)) + " " + c.Function.Name +
                       " " + c.Function.Arguments);
  };
  for (const auto& p : pieces) f.Feed(p, onContent, onToolCall);
  r.events.push_back(kFlush);
  f.Flush(onContent, onToolCall);
  // Read after Flush, because an unclosed call may be emitted only there.
  r.emitted = f.HasEmittedCalls();
  return r;
}

TEST(StreamToolCallFilter, PieceByPiece) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> events;
    bool emitted;
  } cases[] = {
      {{"Hello <tool_", R"(call>{"name":"f","arguments":{"a":1}}</tool_call> bye)"},
       {"text:Hello ", R"(call 0 f {"a":1})", "text: bye", kFlush},
       true},
      {{R"(a <tool_call>{"name":"f"}</tool_call><tool_call>{"name":"g"}</tool_call>b)"},
       {"text:a ", "call 0 f {}", "call 1 g {}", "text:b", kFlush},
       true},
      {{R"(x <tool_call>{"name":"f"}</tool)", "_call> y"},
       {"text:x ", "call 0 f {}", "text: y", kFlush},
       true},
      {{"x <tool_call>junk</tool_call> y"},
       {"text:x ", "text:<tool_call>junk</tool_call>", "text: y", kFlush},
       false},
      // Settled at Flush: an unclosed call; with a held closing tail, the tail is the
      // call's text, as a whole reply reads it; an unreadable one verbatim.
      {{R"(x <tool_call>{"name":"f"})"}, {"text:x ", kFlush, "call 0 f {}"}, true},
      {{"x <tool_call>junk</tool_c"}, {"text:x ", kFlush, "text:<tool_call>junk</tool_c"}, false},
      {{R"(x <tool_call>{"name":"f"}</tool_c)"},
       {"text:x ", kFlush, R"(text:<tool_call>{"name":"f"}</tool_c)"},
       false},
      {{"x <tool_call>"}, {"text:x ", kFlush, "text:<tool_call>"}, false},
      {{"<tool_call></tool_c"}, {kFlush, "text:<tool_call></tool_c"}, false},
      {{"a < b <"}, {"text:a < b ", kFlush, "text:<"}, false},
      {{"see <tool", "box> ok"}, {"text:see ", "text:<toolbox> ok", kFlush}, false},
      {{"a <", R"(<tool_call>{"name":"f"}</tool_call>)"},
       {"text:a ", "text:<", "call 0 f {}", kFlush},
       true},
      // An opening tag inside a call ends it unclosed and opens the next.
      {{R"(<tool_call>{"name":"a"}<tool_call>{"name":"b"}</tool_call>)"},
       {"call 0 a {}", "call 1 b {}", kFlush},
       true},
      {{R"(<tool_call>junk<tool_)", R"(call>{"name":"b"}</tool_call>)"},
       {"text:<tool_call>junk", "call 0 b {}", kFlush},
       true},
      {{"<tool_call><name>f</name></tool_call>"}, {"call 0 f {}", kFlush}, true},
      {{"<tool_call></tool_call>"}, {"text:<tool_call></tool_call>", kFlush}, false},
      // Empty pieces: outside with a held tail an empty text, inside nothing.
      {{"a <", ""}, {"text:a ", "text:", kFlush, "text:<"}, false},
      {{"<tool_call>{\"name\":", "", R"("f"}</tool)", "", "_call>"}, {"call 0 f {}", kFlush}, true},
      {{""}, {kFlush}, false},
      // Numbered in closing order; unreadable blocks take no number; Flush gives the next one.
      {{R"(<tool_call>{"name":"a"}</tool_call> )", R"(<tool_call>{"name":"b"})",
        R"(</tool_call><tool_call>junk</tool_call><tool_call>{"name":"c"})"},
       {"call 0 a {}", "text: ", "call 1 b {}", "text:<tool_call>junk</tool_call>", kFlush,
        "call 2 c {}"},
       true},
      {{"</tool_call> plain"}, {"text:</tool_call> plain", kFlush}, false},
      {{"h\xC3\xA9 <tool_call>\n```json\n{\"name\": \"\xE5\xA4\xA9\"}\n```\n</tool_call>"},
       {"text:h\xC3\xA9 ", "call 0 \xE5\xA4\xA9 {}", kFlush},
       true},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& p : c.pieces) label += "[" + p + "]";
    Events got = run(c.pieces);
    EXPECT_EQ(got.events, c.events) << label;
    EXPECT_EQ(got.emitted, c.emitted) << label;
  }
}

// Plain text is passed on in the Feed that brought it, apart from a tail that
// could begin "<tool_call>".
TEST(StreamToolCallFilter, HoldsBackNoMoreThanATagPrefix) {
  StreamToolCallFilter f;
  std::string passed;
  OnContent onContent = [&](std::string_view s) { passed += s; };
  OnToolCall onToolCall = [](const api::ToolCall&) { ADD_FAILURE() << "no call expected"; };
  std::string fed;
  // The pieces grow a near tag to its limit twice: "<tool_call" is held until "!" or "x" shows
  // that it is plain text. In between, "<too" followed by "<" must release the first four
  // characters and hold only the new "<".
  for (std::string piece : {"abc", " <", "tool", "_cal", "l", "! <too", "<", "tool_call", "x"}) {
    f.Feed(piece, onContent, onToolCall);
    fed += piece;
    // "<tool_call>" has 11 characters, so an unfinished one is at most 10 long.
    EXPECT_LE(f.buf.size(), 10u);
    // What was passed on plus what is held equals the input so far: nothing is lost, repeated or
    // reordered.
    EXPECT_EQ(passed + f.buf, fed);
    EXPECT_TRUE(f.buf.empty() || f.buf[0] == '<') << f.buf;
  }
  EXPECT_EQ(f.buf, "");
  // Inside a call the possible closing tag is held in buf, and the text before it moves to
  // toolCallBuf without the opening tag.
  f.Feed(R"(<tool_call>{"name":"f"}</tool_ca)", onContent, onToolCall);
  EXPECT_TRUE(f.inToolCall);
  EXPECT_EQ(f.buf, "</tool_ca");
  EXPECT_EQ(f.toolCallBuf, R"({"name":"f"})");
}

// The receivers' output with adjacent texts merged and empty texts dropped.
std::vector<std::string> normalized(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  bool lastIsText = false;
  for (const auto& e : events) {
    if (e == kFlush) continue;
    if (e.rfind("text:", 0) == 0) {
      // "text:" alone is five characters, an empty text.
      if (e.size() == 5) continue;
      if (lastIsText) {
        out.back() += e.substr(5);
      } else {
        out.push_back(e);
      }
      lastIsText = true;
    } else {
      out.push_back(e);
      lastIsText = false;
    }
  }
  return out;
}

// cuts must be in ascending order and no greater than text.size(). It returns one piece more than
// there are cuts, and equal cuts give an empty piece: "abcd" with {1, 1} becomes "a", "", "bcd".
std::vector<std::string> splitAt(const std::string& text, std::vector<size_t> cuts) {
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t cut : cuts) {
    pieces.push_back(text.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

// The samples mix readable and junk blocks, stray closing tags, tails that look like a tag, and
// characters of several bytes. They are short because the next test tries every pair of cuts in
// each.
const std::vector<std::string>& sampleTexts() {
  static const std::vector<std::string> texts = {
      R"(Hello <tool_call>{"name":"f","arguments":{"a":1}}</tool_call> bye <)",
      R"(a<tool_call>junk</tool_call>b<tool_call><name>g</name></tool_call></tool_call>c)",
      "<<tool_call>\xE6\x97\xA5<tool_call>{\"name\":\"h\"}</tool_c</tool_call><tool_",
      R"(x <tool_call>{"name":"f"}</tool_call><tool_call>{"name":"k"})",
      "\xF0\x9F\x98\x80 <tool <tool_ca </tool_call> <tool_call>junk</tool_c",
  };
  return texts;
}

TEST(StreamToolCallFilter, SplitAtEveryPositionMatchesTheWhole) {
  for (const auto& text : sampleTexts()) {
    const auto whole = normalized(run({text}).events);
    std::vector<std::string> bytes;
    // One byte per piece also cuts through the middle of UTF-8 characters, which must come out
    // whole after merging.
    for (char c : text) bytes.emplace_back(1, c);
    EXPECT_EQ(normalized(run(bytes).events), whole) << text << " byte by byte";
    for (size_t i = 0; i <= text.size(); ++i) {
      // Starting j at i covers every division into three pieces, empty ones included; i = j = 0
      // gives two empty pieces and then the whole text.
      for (size_t j = i; j <= text.size(); ++j) {
        ASSERT_EQ(normalized(run(splitAt(text, {i, j})).events), whole)
            << text << " split at " << i << " and " << j;
      }
    }
  }
}

// Complements the exhaustive test with longer texts and many more cuts at once. Fragments are
// joined at random, so tags also arise across their borders, such as "<tool_call" followed by a
// fragment. The expected result is the filter's own output for the uncut text, so this checks
// consistency, while the table above checks the values.
TEST(StreamToolCallFilter, RandomSplitsMatchTheWhole) {
  const std::vector<std::string> fragments = {
      "plain text ",
      "h\xC3\xA9llo ",
      "\xE6\x97\xA5\xE6\x9C\xAC",
      "\xF0\x9F\x98\x80",
      "\n",
      "<",
      "<tool_",
      "<tool_call",
      "</tool_c",
      "</tool_call>",
      "<toolbox>",
      R"(<tool_call>{"name":"f","arguments":{"a":"x<y"}}</tool_call>)",
      R"(<tool_call> {"function":{"name":"g","arguments":"{\"b\":2}"}} </tool_call>)",
      "<tool_call><name>t</name><arguments> a=1 </arguments></tool_call>",
      "<tool_call>junk \xC3\xA9</tool_call>",
      "<tool_call>",
      R"({"name":"u"})",
  };
  // The fixed seed repeats the same texts and cuts on each run with the same standard library, so
  // a failure can be reproduced.
  std::mt19937 rng(20240611);
  for (int t = 0; t < 300; ++t) {
    std::string text;
    // A count of 0 is allowed and tests the empty text.
    size_t count = std::uniform_int_distribution<size_t>(0, 12)(rng);
    for (size_t k = 0; k < count; ++k) {
      text += fragments[std::uniform_int_distribution<size_t>(0, fragments.size() - 1)(rng)];
    }
    const auto whole = normalized(run({text}).events);
    // With 300 texts this makes 6000 comparisons.
    for (int s = 0; s < 20; ++s) {
      std::vector<size_t> cuts;
      size_t pos = 0;
      while (true) {
        // Steps of up to 13 can land inside a tag or jump right over one, the closing tag being 12
        // characters long.
        pos += std::uniform_int_distribution<size_t>(0, 13)(rng);
        // A cut at text.size() itself is still kept and gives an empty last piece; only a position
        // beyond it ends the loop, as splitAt requires.
        if (pos > text.size()) break;
        cuts.push_back(pos);  // repeated positions give empty pieces
      }
      ASSERT_EQ(normalized(run(splitAt(text, cuts)).events), whole) << text;
    }
  }
}

}  // namespace
}  // namespace tavrin::toolcall
