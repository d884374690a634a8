#include "upstream/reasoning_stream.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/text.hpp"
#include "upstream/streamed_answer.hpp"

namespace tavrin::upstream {
namespace {

using platform::Quote;

TEST(DecidedReasoningAndContent, HoldsWhatALaterSnapshotCouldTakeBack) {
  struct Case {
    std::string snapshot, reasoning, content;
  } cases[] = {
      // A closing tag cut at the snapshot's end is not reasoning.
      {"<think>\nThe user greets me.\n</think", "The user greets me.", ""},
      {"<think>\nThe user greets me.\n</think>\n\nHello! ", "The user greets me.", "Hello!"},
      {"<thi", "", ""},
      {"Hello <thi", "", "Hello"},  // the white space waits: a "<think>" would trim it
      {"a < b", "", "a < b"},
      {"<think>a </", "a", ""},
      {"<think>a </b", "a </b", ""},
      // The quoted block's head is not content while the phrase may still come ...
      {"> Thinking Proc", "", ""},
      {">\n> Thinking Proc", "", ""},
      // ... nor is its last line reasoning while it may still name the phrase.
      {"> Thinking Process\n> The user asks", "", ""},
      {"> Thinking Process\n> The user asks\n> It is", "The user asks\nIt is", ""},
      // A half-written divider is held back, pending or answer.
      {"> Thinking Process\n> It is Paris.\n\n---\n*Gen", "It is Paris.", ""},
      {"> Thinking Process\n> It is Paris.\n\n-", "It is Paris.", ""},
      {"> Thinking Process\n> It is Paris.\n\n---\n*Generating response...*", "It is Paris.", ""},
      {"> Thinking Process\n> It is Paris.\n\n---\n\nThe cap", "It is Paris.", "The cap"},
      // A quote without the phrase is plain text once its first line is complete.
      {"> To be or not", "", ""},
      {"> To be or not to be\n", "", "> To be or not to be"},
      // A character cut in two is held: U+00A0 would be trimmed.
      {"<think>a\xC2", "a", ""},
      {"Ok \xE2\x80", "", "Ok"},
      {"\xF0\x9F\x98\x80 \xF0\x9F", "", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    ReasoningSplit got = DecidedReasoningAndContent(c.snapshot);
    EXPECT_EQ(got.reasoning, c.reasoning) << Quote(c.snapshot);
    EXPECT_EQ(got.content, c.content) << Quote(c.snapshot);
  }
}

// The replies of the property test: both reasoning forms and none, with and
// without tool calls, with non-ASCII text and CR LF line ends.
const std::string kQuotedHead =
    "> Thinking Process\n>\n> The user asks for the capital of France.\n";
const std::string kWeather =
    "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>";
const std::string kTime = "<tool_call>{\"name\": \"get_time\", \"arguments\": {}}</tool_call>";
const std::vector<std::string> kReplies = {
    "<think>\nThe user greets me. I should greet back.\n</think>\n\nHello! How can I help you "
    "today?",
    kQuotedHead + "> It is Paris.\n\n---\n\nThe capital of France is Paris.",
    kQuotedHead + "> It is Paris.\n\n---\n*Generating response...*",
    kQuotedHead + "> It is Paris.",
    "> **Thinking Process**\n>\n> Step one.\n>\n> Step two: thinking process again.\n\n---\n\n"
    "Done.\n",
    "Hello! How can I help you today?",
    "  Plain text keeps its white space, <b>tags</b> and a < b <thinking> too.\n",
    "Intro <think>x</think> Outro",
    "<think>still thinking </thi",
    "<think>a</think>B<think>c</think>D",
    "> To be or not to be\n\nThat is a quote, not thinking.",
    // Tool calls.
    "<think>Need the weather.</think>\n\nLet me check.\n" + kWeather,
    "<think>Two tools are needed.</think>" + kWeather + "\n" + kTime,
    kQuotedHead + "> Two tools.\n\n---\n\nSure.\n\n" + kWeather + "\n" + kTime + "\n\nDone.\n",
    kQuotedHead + "> One tool.\n\n---\n\n" + kTime + "\n",
    "Checking. " + kWeather + " and " + kTime + " end",
    // Non-ASCII: Cyrillic, CJK, emoji, a no-break space and U+3000 at the ends.
    "<think>\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC "
    "\xF0\x9F\x99\x82\xC2\xA0</think>\xE3\x80\x80\xC2\xAB\xD0\xB4\xD0\xB0\xC2\xBB "
    "\xF0\x9F\x98\x80\xC2\xA0",
    "> Thinking Process\n> \xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\n\n---\n\n"
    "\xC3\x89t\xC3\xA9 \xF0\x9F\x98\x80\xC2\xA0",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E " + kTime,
    // CR LF.
    "<think>\r\nLine one.\r\nLine two.\r\n</think>\r\n\r\nAnswer one.\r\nAnswer two.\r\n",
    "> Thinking Process\r\n>\r\n> Step one.\r\n> Step two.\r\n",
    kQuotedHead + "> Step.\n\n---\n\nAnswer.\r\n" + kWeather + "\r\n",
};

struct Streamed {
  std::string reasoning, content;
  std::vector<std::tuple<std::string, std::string>> calls;  // name, arguments
  std::string finishReason;
  bool diverged = false;
};

Streamed stream(const std::vector<std::string>& snapshots) {
  Streamed out;
  int64_t nextIndex = 0;
  StreamedAnswer answer({
      [&](std::string_view s) {
        EXPECT_FALSE(s.empty());
        out.reasoning.append(s);
      },
      [&](std::string_view s) {
        EXPECT_FALSE(s.empty());
        out.content.append(s);
      },
      [&](const api::ToolCall& c) {
        EXPECT_EQ(c.Index, nextIndex++);
        out.calls.emplace_back(c.Function.Name, c.Function.Arguments);
      },
  });
  for (const std::string& s : snapshots) answer.Feed(s);
  out.finishReason = answer.Finish();
  out.diverged = answer.Diverged();
  return out;
}

// Snapshots of reply cut after each of the given positions (the last is the reply).
std::vector<std::string> snapshotsAt(const std::string& reply, std::vector<size_t> cuts) {
  std::vector<std::string> out;
  for (size_t c : cuts) out.push_back(reply.substr(0, c));
  out.push_back(reply);
  return out;
}

void expectWhole(const std::string& reply, const std::vector<std::string>& snapshots,
                 const std::string& how) {
  AnswerText whole = WholeAnswerText(snapshots.back());
  Streamed got = stream(snapshots);
  SCOPED_TRACE(Quote(reply) + " " + how);
  EXPECT_FALSE(got.diverged);
  EXPECT_EQ(got.reasoning, whole.reasoning);
  EXPECT_EQ(got.content, whole.content.value_or(""));
  std::vector<std::tuple<std::string, std::string>> calls;
  for (const auto& c : whole.toolCalls) calls.emplace_back(c.Function.Name, c.Function.Arguments);
  EXPECT_EQ(got.calls, calls);
  EXPECT_EQ(got.finishReason, whole.finishReason);
}

TEST(StreamedAnswer, IsTheWholeAnswerAtEveryCut) {
  for (const std::string& reply : kReplies) {
    std::vector<size_t> everyByte;
    for (size_t cut = 0; cut < reply.size(); ++cut) {
      expectWhole(reply, snapshotsAt(reply, {cut}), "cut at " + std::to_string(cut));
      everyByte.push_back(cut);
    }
    expectWhole(reply, snapshotsAt(reply, everyByte), "one byte at a time");
  }
}

TEST(StreamedAnswer, IsTheWholeAnswerAtRandomCuts) {
  std::mt19937 rng(20261222);  // fixed: a failure names its cuts and can be replayed
  for (const std::string& reply : kReplies) {
    for (int round = 0; round < 50; ++round) {
      std::vector<size_t> cuts;
      for (size_t cut = 0; cut < reply.size(); ++cut) {
        if (rng() % 5 == 0) cuts.push_back(cut);
      }
      std::string how = "cuts";
      for (size_t c : cuts) how += " " + std::to_string(c);
      expectWhole(reply, snapshotsAt(reply, cuts), how);
    }
  }
}

// Nothing is held to the end: once the whole reply has arrived, only a
// marker's or a divider's length (and white space) can still be held.
TEST(StreamingReasoningSplitter, KeepsTextFlowing) {
  for (const std::string& reply : kReplies) {
    StreamingReasoningSplitter splitter;
    size_t sent = 0;
    auto count = [&](std::string_view s) { sent += s.size(); };
    for (size_t cut = 1; cut <= reply.size(); ++cut) {
      splitter.Feed(reply.substr(0, cut), count, count);
    }
    size_t before = sent;
    splitter.Finish(count, count);
    EXPECT_LE(sent - before, kPendingDivider.size() + 4) << Quote(reply);
  }
  // The greeting of the tagged form flows piece by piece.
  StreamingReasoningSplitter splitter;
  std::string reasoning, content;
  auto r = [&](std::string_view s) { reasoning.append(s); };
  auto c = [&](std::string_view s) { content.append(s); };
  splitter.Feed("<think>\nThe user gre", r, c);
  EXPECT_EQ(reasoning, "The user gre");
  splitter.Feed("<think>\nThe user greets me.\n</think>\n\nHello", r, c);
  EXPECT_EQ(reasoning, "The user greets me.");
  EXPECT_EQ(content, "Hello");
}

TEST(StreamingReasoningSplitter, RewrittenSnapshots) {
  struct Piece {
    std::string reasoning, content;
  };
  auto run = [](const std::vector<std::string>& snapshots, bool& diverged) {
    std::vector<Piece> pieces;
    StreamingReasoningSplitter splitter;
    auto r = [&](std::string_view s) { pieces.push_back({std::string(s), ""}); };
    auto c = [&](std::string_view s) { pieces.push_back({"", std::string(s)}); };
    for (const auto& s : snapshots) splitter.Feed(s, r, c);
    splitter.Finish(r, c);
    diverged = splitter.Diverged();
    return pieces;
  };
  bool diverged = false;
  // The Space replaces its pending divider by the answer: the reasoning sent
  // still begins the new split, so the answer simply follows.
  auto pieces = run({kQuotedHead + "> It is Paris.\n\n---\n*Generating response...*",
                     kQuotedHead + "> It is Paris.\n\n---\n\nThe capital",
                     kQuotedHead + "> It is Paris.\n\n---\n\nThe capital is Paris."},
                    diverged);
  EXPECT_FALSE(diverged);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].reasoning, "The user asks for the capital of France.\nIt is Paris.");
  EXPECT_EQ(pieces[1].content, "The capital");
  EXPECT_EQ(pieces[2].content, " is Paris.");

  // Growth measured against what the client has, not against a length: a
  // snapshot that took back sent text sends nothing, and a later one that
  // agrees again sends only its growth.
  pieces =
      run({"<think>ab", "<think>abcd", "<think>abX", "<think>abXYZ", "<think>abcdef"}, diverged);
  EXPECT_TRUE(diverged);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].reasoning, "ab");
  EXPECT_EQ(pieces[1].reasoning, "cd");
  EXPECT_EQ(pieces[2].reasoning, "ef");

  // A shorter snapshot, then a longer one again: no byte twice.
  pieces = run({"Hello wor", "Hello", "Hello world"}, diverged);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].content, "Hello wor");
  EXPECT_EQ(pieces[1].content, "ld");
}

}  // namespace
}  // namespace tavrin::upstream
