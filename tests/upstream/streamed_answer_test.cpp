#include "upstream/streamed_answer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.hpp"

namespace tavrin::upstream {
namespace {

using base::Quote;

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
  bool stopped = false;
};

Streamed stream(const std::vector<std::string>& snapshots, const AnswerOptions& options) {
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
                        },
                        options);
  std::string_view last;  // the last snapshot the answer took
  for (const std::string& s : snapshots) {
    if (!answer.Stopped()) last = s;
    answer.Feed(s);
  }
  out.finishReason = answer.Finish(last);
  out.diverged = answer.Diverged();
  out.stopped = answer.Stopped();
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
                 const std::string& how, const AnswerOptions& options) {
  AnswerText whole = WholeAnswerText(snapshots.back(), options);
  Streamed got = stream(snapshots, options);
  SCOPED_TRACE(Quote(reply) + " " + how);
  EXPECT_FALSE(got.diverged);
  EXPECT_EQ(got.reasoning, whole.reasoning);
  EXPECT_EQ(got.content, whole.content.value_or(""));
  std::vector<std::tuple<std::string, std::string>> calls;
  for (const auto& c : whole.toolCalls) calls.emplace_back(c.Function.Name, c.Function.Arguments);
  EXPECT_EQ(got.calls, calls);
  EXPECT_EQ(got.finishReason, whole.finishReason);
  EXPECT_EQ(got.stopped, whole.stopped);
}

// Every reply streamed at every single cut, one byte at a time, and at
// random cuts, against the whole answer of the same reply.
void expectWholeAtEveryCut(const std::vector<std::string>& replies,
                           const AnswerOptions& options = {}) {
  std::mt19937 rng(20261222);  // fixed: a failure names its cuts and can be replayed
  for (const std::string& reply : replies) {
    std::vector<size_t> everyByte;
    for (size_t cut = 0; cut < reply.size(); ++cut) {
      expectWhole(reply, snapshotsAt(reply, {cut}), "cut at " + std::to_string(cut), options);
      everyByte.push_back(cut);
    }
    expectWhole(reply, snapshotsAt(reply, everyByte), "one byte at a time", options);
    for (int round = 0; round < 50; ++round) {
      std::vector<size_t> cuts;
      for (size_t cut = 0; cut < reply.size(); ++cut) {
        if (rng() % 5 == 0) cuts.push_back(cut);
      }
      std::string how = "cuts";
      for (size_t c : cuts) how += " " + std::to_string(c);
      expectWhole(reply, snapshotsAt(reply, cuts), how, options);
    }
  }
}

TEST(StreamedAnswer, IsTheWholeAnswerAtEveryCut) { expectWholeAtEveryCut(kReplies); }

// Shapes that once streamed to something else than their whole answer, each
// with the whole answer it gives and streamed at every cut against it.
TEST(StreamedAnswer, ShapesThatOnceStreamedToSomethingElse) {
  const std::string fenced = "```json\n{\"name\":\"f\",\"arguments\":{\"a\":1}}\n```";
  struct Case {
    std::string reply;
    std::string reasoning;
    std::optional<std::string> content;
    std::vector<std::string> calls;  // names
  } cases[] = {
      // A thinking block after other text: that text stays content.
      {"Note\n> thinking process\n> reason\n\n---\n\nAns", "reason", "Note\nAns", {}},
      // A bare and a fenced JSON call.
      {"{\"name\":\"f\",\"arguments\":{\"a\":1}}", "", std::nullopt, {"f"}},
      {fenced, "", std::nullopt, {"f"}},
      {"  " + fenced + "\n", "", std::nullopt, {"f"}},
      // An opening tag inside an unclosed block opens the next block.
      {"<tool_call>{\"name\":\"a\"}<tool_call>{\"name\":\"b\"}</tool_call>",
       "",
       std::nullopt,
       {"a", "b"}},
      // Cut by the token limit inside the closing tag: no call, the text verbatim.
      {"x <tool_call>{\"name\":\"f\"}</tool_c", "", "x <tool_call>{\"name\":\"f\"}</tool_c", {}},
      // An unreadable block beside a call stays as text.
      {"<tool_call>junk</tool_call><tool_call>{\"name\":\"g\"}</tool_call>",
       "",
       "<tool_call>junk</tool_call>",
       {"g"}},
      {"<tool_call>junk</tool_call><tool_call>{\"name\":\"g\"}</tool_call><tool_call>junk",
       "",
       "<tool_call>junk</tool_call><tool_call>junk",
       {"g"}},
      // A bare opening tag, and one with a partial closing tag, stay as text.
      {"x <tool_call>", "", "x <tool_call>", {}},
      {"x <tool_call></tool_c", "", "x <tool_call></tool_c", {}},
  };
  for (const auto& c : cases) {
    AnswerText whole = WholeAnswerText(c.reply);
    SCOPED_TRACE(Quote(c.reply));
    EXPECT_EQ(whole.reasoning, c.reasoning);
    EXPECT_EQ(whole.content, c.content);
    std::vector<std::string> names;
    for (const auto& call : whole.toolCalls) names.push_back(call.Function.Name);
    EXPECT_EQ(names, c.calls);
    EXPECT_EQ(whole.finishReason, c.calls.empty() ? "stop" : "tool_calls");
    expectWholeAtEveryCut({c.reply});
  }
  // Without tools offered a JSON object with a name is an answer, streamed as it comes.
  AnswerOptions noTools;
  noTools.bareToolCalls = false;
  AnswerText whole = WholeAnswerText(fenced, noTools);
  EXPECT_EQ(whole.content, fenced);
  EXPECT_EQ(whole.finishReason, "stop");
  expectWholeAtEveryCut({fenced, "{\"name\":\"f\"}"}, noTools);
  std::string content;
  StreamedAnswer answer({[](std::string_view) {}, [&](std::string_view s) { content.append(s); },
                         [](const api::ToolCall&) {}},
                        noTools);
  answer.Feed("{\"name\":");
  EXPECT_EQ(content, "{\"name\":");
}

AnswerOptions stopAt(std::vector<std::string> stops) {
  AnswerOptions o;
  o.stop = std::move(stops);
  return o;
}

TEST(WholeAnswerText, StopSequencesCutTheContentOnly) {
  struct Case {
    std::string reply;
    std::vector<std::string> stops;
    std::string reasoning, content;
    bool stopped;
  } cases[] = {
      {"Hello! How can I help you today?", {"How"}, "", "Hello! ", true},
      {"Hello! How can I help you today?", {"help", "can", "xyz"}, "", "Hello! How ", true},
      {"Hello! How can I help you today?", {"xyz"}, "", "Hello! How can I help you today?", false},
      // Overlapping sequences: the earliest place wins, whichever sequence it is.
      {"xab", {"b", "ab"}, "", "x", true},
      // The reasoning is not cut.
      {"<think>How to answer?</think>Fine. How are you?",
       {"How"},
       "How to answer?",
       "Fine. ",
       true},
      {"Line one\r\nLine two", {"\r\n"}, "", "Line one", true},
      {"\xD0\x9E\xD1\x82\xD0\xB2\xD0\xB5\xD1\x82: \xD0\xB4\xD0\xB0. \xD0\x9A\xD0\xBE\xD0\xBD"
       "\xD0\xB5\xD1\x86",
       {"\xD0\x9A\xD0\xBE\xD0\xBD\xD0\xB5\xD1\x86"},
       "",
       "\xD0\x9E\xD1\x82\xD0\xB2\xD0\xB5\xD1\x82: \xD0\xB4\xD0\xB0. ",
       true},
      {"STOP at once", {"STOP"}, "", "", true},
  };
  for (const auto& c : cases) {
    AnswerText got = WholeAnswerText(c.reply, stopAt(c.stops));
    EXPECT_EQ(got.reasoning, c.reasoning) << Quote(c.reply);
    EXPECT_EQ(got.content.value_or("<none>"), c.content) << Quote(c.reply);
    EXPECT_EQ(got.stopped, c.stopped) << Quote(c.reply);
    EXPECT_EQ(got.finishReason, "stop");
  }
  // Detection runs on the cut text: a call cut open stays text; a call
  // before the cut is a call.
  AnswerText open = WholeAnswerText(
      "Let me check.\n<tool_call>{\"name\": \"f\", \"arguments\": {\"q\": \"STOP\"}}</tool_call>",
      stopAt({"STOP"}));
  EXPECT_EQ(open.content, "Let me check.\n<tool_call>{\"name\": \"f\", \"arguments\": {\"q\": \"");
  EXPECT_TRUE(open.toolCalls.empty());
  AnswerText call = WholeAnswerText(kTime + "\nEND and more", stopAt({"END"}));
  EXPECT_EQ(call.finishReason, "tool_calls");
  EXPECT_FALSE(call.content.has_value());
  ASSERT_EQ(call.toolCalls.size(), 1u);
}

TEST(StreamedAnswer, StopSequencesAtEveryCut) {
  expectWholeAtEveryCut(
      {"Hello! How can I help you today?", "<think>How to answer?</think>Fine. How are you?",
       "Say STOP", "Hello! How can I help you today?\n"},
      stopAt({"How", "you"}));
  expectWholeAtEveryCut({"xab", "xaab", "aaaab", "b"}, stopAt({"aab", "b", "aaaa"}));
  expectWholeAtEveryCut({kQuotedHead + "> r\n\n---\n\nPara one.\n\nPara two.",
                         "Line one\r\n\r\nLine two", "No stop here.\n"},
                        stopAt({"\n\n", "\r\n\r\n"}));
  expectWholeAtEveryCut({"Let me check.\n" + kWeather + "\nEND and more",
                         "Let me check.\n<tool_call>{\"name\": \"f\", \"arguments\": {\"q\": "
                         "\"END\"}}</tool_call>",
                         kTime + "\nEND"},
                        stopAt({"END"}));
}

// Once a stop sequence is found the rest of the reply is not needed: the
// answer is settled and later snapshots change nothing.
TEST(StreamedAnswer, StopsAtTheFirstSnapshotThatHoldsAStopSequence) {
  std::string content;
  StreamedAnswer answer({[](std::string_view) {}, [&](std::string_view s) { content.append(s); },
                         [](const api::ToolCall&) {}},
                        stopAt({"How"}));
  answer.Feed("Hello! Ho");
  EXPECT_FALSE(answer.Stopped());
  EXPECT_EQ(content, "Hello!");
  answer.Feed("Hello! How can");
  EXPECT_TRUE(answer.Stopped());
  answer.Feed("Hello! How can I help you today?");
  EXPECT_EQ(answer.Finish("Hello! How can"), "stop");
  EXPECT_EQ(content, "Hello! ");
}

AnswerOptions asJson(std::string type) {
  AnswerOptions o;
  o.format.Type = std::move(type);
  return o;
}

TEST(ExtractJsonValue, TakesTheValueOutOfFencesAndProse) {
  struct Case {
    std::string type, reply, want;
  } cases[] = {
      {"json_object", R"({"a":1})", R"({"a":1})"},
      {"json_object", "```json\n{\"a\": 1}\n```", R"({"a": 1})"},
      {"json_object",
       "Here is the JSON:\n```json\n{\"name\": \"Ann\", \"tags\": [\"x\", \"y\"]}\n```\nAnything "
       "else?",
       R"({"name": "Ann", "tags": ["x", "y"]})"},
      // Braces inside strings do not end the value.
      {"json_object", R"(Sure! {"a": {"b": [1, 2, {"c": "}"}]}} Hope this helps {x}.)",
       R"({"a": {"b": [1, 2, {"c": "}"}]}})"},
      {"json_object", "```\r\n{\r\n  \"a\": \"Z\xC3\xBCrich \xE6\x97\xA5\"\r\n}\r\n```\r\n",
       "{\r\n  \"a\": \"Z\xC3\xBCrich \xE6\x97\xA5\"\r\n}"},
      {"json_object", "{}", "{}"},
      // An object is asked for: an array is no answer, and the reply stays as it came.
      {"json_object", "[1, 2]", "[1, 2]"},
      {"json_schema", "The list: [1, 2] and more", "[1, 2]"},
      // No readable value: the reply as it came.
      {"json_object", "I cannot do that.", "I cannot do that."},
      {"json_object", "Note {oops} and {\"a\": 1}", "Note {oops} and {\"a\": 1}"},
      {"json_object", "Cut short: {\"a\": [1, 2", "Cut short: {\"a\": [1, 2"},
      // Asked for text: nothing is taken out.
      {"text", "Here: {\"a\": 1}", "Here: {\"a\": 1}"},
  };
  for (const auto& c : cases) {
    AnswerText got = WholeAnswerText(c.reply, asJson(c.type));
    EXPECT_EQ(got.content, c.want) << c.type << " " << Quote(c.reply);
  }
}

TEST(StreamedAnswer, JsonValueAtEveryCut) {
  expectWholeAtEveryCut(
      {R"({"a":1})", "```json\n{\"a\": 1}\n```",
       "Here is the JSON:\n```json\n{\"name\": \"Ann\", \"tags\": [\"x\", \"y\"]}\n```\nAnything?",
       R"(Sure! {"a": {"b": [1, 2, {"c": "}\"{"}]}} Hope this helps {x}.)",
       "<think>The user wants {JSON}.</think>\n```json\n{\"ok\": true, \"n\": -1.5e3}\n```",
       "```\r\n{\r\n  \"a\": \"Z\xC3\xBCrich \xE6\x97\xA5\"\r\n}\r\n```\r\n", "I cannot do that.",
       "Note {oops} and {\"a\": 1}", "{} ", "Not JSON: {", "Let me check.\n" + kWeather},
      asJson("json_object"));
  expectWholeAtEveryCut({"The list: [1, [2, {\"x\": null}]] and more", "[]", "[x]"},
                        asJson("json_schema"));
}

// Asked for JSON with no tools offered, an object with a "name" member is the
// answer, not a bare tool call; with tools offered, detection runs as ever.
TEST(StreamedAnswer, AJsonAnswerWithANameIsNoToolCall) {
  const std::string reply = "```json\n{\"name\": \"Ada\", \"age\": 36}\n```";
  AnswerOptions json = asJson("json_schema");
  json.detectToolCalls = false;
  AnswerText whole = WholeAnswerText(reply, json);
  EXPECT_EQ(whole.content, "{\"name\": \"Ada\", \"age\": 36}");
  EXPECT_EQ(whole.finishReason, "stop");
  EXPECT_TRUE(whole.toolCalls.empty());
  expectWholeAtEveryCut({reply, "<tool_call>\n{\"name\": \"f\"}\n</tool_call>"}, json);

  api::ChatCompletionRequest req;
  req.ResponseFormat.Type = "json_object";
  EXPECT_FALSE(AnswerOptionsFor(req).detectToolCalls);
  req.Tools.emplace_back();
  EXPECT_TRUE(AnswerOptionsFor(req).detectToolCalls);
  EXPECT_TRUE(AnswerOptionsFor(api::ChatCompletionRequest{}).detectToolCalls);
}

// A value that broke off or went wrong after it showed it was JSON: its
// beginning has gone out, the prose before it is not sent after all, and
// the rest follows as it came.
TEST(StreamedAnswer, AValueThatGoesWrongAfterItBegan) {
  auto run = [](const std::vector<std::string>& snapshots) {
    std::string content;
    StreamedAnswer answer({[](std::string_view) {}, [&](std::string_view s) { content.append(s); },
                           [](const api::ToolCall&) {}},
                          asJson("json_object"));
    for (const auto& s : snapshots) answer.Feed(s);
    answer.Finish(snapshots.back());
    return content;
  };
  EXPECT_EQ(run({"Here: {\"a\": 1,", "Here: {\"a\": 1, \"b\": [2"}), "{\"a\": 1, \"b\": [2");
  EXPECT_EQ(run({"Here: {\"a\": 1,", "Here: {\"a\": 1, oops}"}), "{\"a\": 1, oops}");
}

}  // namespace
}  // namespace tavrin::upstream
