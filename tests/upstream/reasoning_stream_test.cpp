#include "upstream/reasoning_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"

namespace tavrin::upstream {
namespace {

using base::Quote;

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

// Nothing is held to the end: once the whole reply has arrived, only a
// marker's or a divider's length (and white space) can still be held.
const std::string kQuotedHead =
    "> Thinking Process\n>\n> The user asks for the capital of France.\n";

TEST(StreamingReasoningSplitter, KeepsTextFlowing) {
  const std::string replies[] = {
      "<think>\nThe user greets me.\n</think>\n\nHello! How can I help you today?",
      kQuotedHead + "> It is Paris.\n\n---\n\nThe capital of France is Paris.",
      kQuotedHead + "> It is Paris.\n\n---\n*Generating response...*",
      "Hello! How can I help you today? <b>ok</b>\r\n",
  };
  for (const std::string& reply : replies) {
    StreamingReasoningSplitter splitter;
    size_t sent = 0;
    auto count = [&](std::string_view s) { sent += s.size(); };
    for (size_t cut = 1; cut <= reply.size(); ++cut) {
      splitter.Feed(reply.substr(0, cut), count, count);
    }
    size_t before = sent;
    splitter.Finish(reply, count, count);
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
    splitter.Finish(snapshots.back(), r, c);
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
