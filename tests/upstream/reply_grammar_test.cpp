// The streamed answer is the whole answer, for replies built at random from
// the pieces a reply is made of: both reasoning forms, at the start and
// later, with and without a divider; prose with "<", backticks and braces;
// tagged, tag-style, bare and fenced calls; junk, unclosed, nested-open and
// partly closed blocks; non-ASCII text and CR LF; with stop sequences and
// JSON output on top. Each reply is streamed cut at every byte, one byte at
// a time, and at random cuts; a failure is shrunk to the smallest reply that
// still fails and printed with its seed. TAVRIN_GRAMMAR_SEED replays a seed,
// TAVRIN_GRAMMAR_REPLIES sets how many replies are tried.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "upstream/reasoning_stream.hpp"
#include "upstream/streamed_answer.hpp"

namespace tavrin::upstream {
namespace {

using base::Quote;

// The pieces, by kind. A reply is a few of them, joined.
const std::vector<std::vector<std::string>> kPieces = {
    // Prose, with what may look like markers.
    {"Hello there. ", "a < b and c > d ", "Use `code` or ``` fences ", "{braces} and [lists] ",
     "x {\"name\": \"f\"} y ", "<b>bold</b> ", "<tool_ box ", "<thin k> ",
     "Mentions thinking process. ", "STOP", "aab", "\n\n", "\r\n", " ",
     "\xC3\xB1"
     "and\xC3\xBA \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x99\x82 ",
     "\xC2\xA0", "--- ", "\n---\n"},
    // Quote lines that are no thinking block.
    {"> To be or not to be\n", ">\n", "> quoted\n> more\n", "\n> a later quote\n"},
    // The quoted thinking block's head and body, and its dividers.
    {"> Thinking Process\n>\n> The user asks.\n", "> **Thinking Process**\n> Step one.\n",
     "\n> thinking process\n> reason\n", "> Step two.\n",
     "> THINKING PROCESS: \xC3\xA9t\xC3\xA9\r\n"},
    {"\n\n---\n\n", "\n\n---\n*Generating response...*", "\n\n---\n"},
    // Tagged reasoning, closed, open, stray.
    {"<think>The user greets me.</think>", "<think>\nStep.\n</think>\n\n", "<think>still ",
     "</think>", "<think>", "\xE2\x80\x94</think>"},
    // Tool calls that read.
    {"<tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}</tool_call>",
     "<tool_call>\n{\"name\":\"f\",\"arguments\":{\"a\":1}}\n</tool_call>",
     "<tool_call><name>g</name><arguments>{\"x\": 2}</arguments></tool_call>",
     "<tool_call>{\"name\":\"a\"}<tool_call>{\"name\":\"b\"}</tool_call>",
     "<tool_call>{\"name\":\"u\"}"},
    // Blocks that do not.
    {"<tool_call>junk</tool_call>", "<tool_call>junk", "<tool_call>", "</tool_call>",
     "<tool_call>{\"name\":\"f\"}</tool_c", "<tool_call></tool_c", "<tool_c"},
    // Bare and fenced calls, and JSON that is no call.
    {"{\"name\":\"f\",\"arguments\":{\"a\":1}}", " {\"name\": \"f\", \"x\": \"}\\\"{\"} ",
     "```json\n{\"name\":\"f\",\"arguments\":{\"a\":1}}\n```",
     "```\n{\"function\":{\"name\":\"h\"}}", "{\"answer\": 42}", "[1, 2]",
     "{\"a\": [1, {\"b\": \"x\"", "```json\n{\"a\":1}\n```\n"},
};

// A reply of one to five pieces; shape names the kinds drawn, in order.
std::vector<std::string> drawReply(std::mt19937& rng, std::string& shape) {
  std::vector<std::string> pieces;
  size_t n = 1 + rng() % 5;
  for (size_t i = 0; i < n; ++i) {
    size_t k = rng() % kPieces.size();
    shape += static_cast<char>('a' + k);
    pieces.push_back(kPieces[k][rng() % kPieces[k].size()]);
  }
  return pieces;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += p;
  return s;
}

struct Mode {
  const char* name;
  AnswerOptions options;
};

std::vector<Mode> modes() {
  std::vector<Mode> out;
  out.push_back({"tools", {}});
  AnswerOptions noTools;
  noTools.bareToolCalls = false;
  out.push_back({"no tools", noTools});
  AnswerOptions stop;
  stop.stop = {"STOP", "aab", "\n\n", "b>"};
  out.push_back({"stop sequences", stop});
  AnswerOptions object;
  object.format.Type = "json_object";
  out.push_back({"json_object, tools", object});
  AnswerOptions schema;
  schema.format.Type = "json_schema";
  schema.detectToolCalls = false;
  out.push_back({"json_schema, no tools", schema});
  return out;
}

struct Folded {
  std::string reasoning, content;
  std::vector<std::tuple<std::string, std::string>> calls;  // name, arguments
  std::string finishReason;
  bool stopped = false;
  bool jsonMissing = false;
};

bool operator==(const Folded& a, const Folded& b) {
  return std::tie(a.reasoning, a.content, a.calls, a.finishReason, a.stopped) ==
         std::tie(b.reasoning, b.content, b.calls, b.finishReason, b.stopped);
}

std::string describe(const Folded& f) {
  std::string s = "reasoning " + Quote(f.reasoning) + ", content " + Quote(f.content) + ", calls";
  for (const auto& [name, args] : f.calls) s += " " + name + args;
  return s + ", " + f.finishReason + (f.stopped ? ", stopped" : "");
}

Folded whole(std::string_view reply, const AnswerOptions& options) {
  AnswerText w = WholeAnswerText(reply, options);
  Folded f{w.reasoning, w.content.value_or(""), {}, w.finishReason, w.stopped, w.jsonMissing};
  for (const auto& c : w.toolCalls) f.calls.emplace_back(c.Function.Name, c.Function.Arguments);
  return f;
}

// The reply streamed as snapshots ending at cuts (and at its end), folded,
// beside the whole answer of the last snapshot read. Empty when they agree.
std::optional<std::string> mismatch(const std::string& reply, const std::vector<size_t>& cuts,
                                    const AnswerOptions& options) {
  Folded got;
  int64_t nextIndex = 0;
  std::string problem;
  StreamedAnswer answer({[&](std::string_view s) { got.reasoning.append(s); },
                         [&](std::string_view s) { got.content.append(s); },
                         [&](const api::ToolCall& c) {
                           if (c.Index != nextIndex++) problem = "a call out of order";
                           got.calls.emplace_back(c.Function.Name, c.Function.Arguments);
                         }},
                        options);
  std::string_view last;
  auto feed = [&](std::string_view s) {
    if (answer.Stopped()) return;
    last = s;
    answer.Feed(s);
  };
  for (size_t c : cuts) feed(std::string_view(reply).substr(0, c));
  feed(reply);
  got.finishReason = answer.Finish(last);
  got.stopped = answer.Stopped();
  if (answer.Diverged()) problem = "diverged";
  Folded want = whole(last, options);
  bool equal = got == want;
  // A JSON value that broke off after its beginning went out: the prose
  // before it is not sent after all, the rest is.
  if (!equal && want.jsonMissing && WantsJsonValue(options.format)) {
    Folded trimmed = want;
    trimmed.content = got.content;
    equal = trimmed == got && base::HasSuffix(want.content, got.content);
  }
  if (equal && problem.empty()) return std::nullopt;
  return problem + "\n  streamed: " + describe(got) + "\n  whole:    " + describe(want);
}

// The first failure among every single cut, one byte at a time, and a few
// random cuts.
std::optional<std::string> firstFailure(const std::string& reply, const AnswerOptions& options,
                                        std::mt19937& rng) {
  std::vector<size_t> everyByte;
  for (size_t cut = 0; cut < reply.size(); ++cut) {
    if (auto m = mismatch(reply, {cut}, options))
      return "cut at " + std::to_string(cut) + ": " + *m;
    everyByte.push_back(cut);
  }
  if (auto m = mismatch(reply, everyByte, options)) return "one byte at a time: " + *m;
  for (int round = 0; round < 4; ++round) {
    std::vector<size_t> cuts;
    for (size_t cut = 0; cut < reply.size(); ++cut) {
      if (rng() % 4 == 0) cuts.push_back(cut);
    }
    if (auto m = mismatch(reply, cuts, options)) {
      std::string how = "cuts";
      for (size_t c : cuts) how += " " + std::to_string(c);
      return how + ": " + *m;
    }
  }
  return std::nullopt;
}

// Smaller replies that still fail: whole pieces dropped, then single bytes.
std::string shrink(std::vector<std::string> pieces, const AnswerOptions& options,
                   std::string& failure) {
  std::mt19937 rng(1);
  auto fails = [&](const std::string& reply) {
    auto f = firstFailure(reply, options, rng);
    if (f) failure = *f;
    return f.has_value();
  };
  for (bool smaller = true; smaller;) {
    smaller = false;
    for (size_t i = 0; i < pieces.size() && pieces.size() > 1; ++i) {
      auto fewer = pieces;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
      if (fails(joined(fewer))) {
        pieces = std::move(fewer);
        smaller = true;
        break;
      }
    }
  }
  std::string reply = joined(pieces);
  for (size_t i = 0; i < reply.size();) {
    std::string less = reply.substr(0, i) + reply.substr(i + 1);
    if (fails(less)) {
      reply = std::move(less);
    } else {
      ++i;
    }
  }
  fails(reply);
  return reply;
}

size_t envNumber(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(ReplyGrammar, EveryReplyStreamsToItsWholeAnswer) {
  const uint32_t seed = static_cast<uint32_t>(envNumber("TAVRIN_GRAMMAR_SEED", 20270102));
  const size_t replies = envNumber("TAVRIN_GRAMMAR_REPLIES", 1200);
  std::mt19937 rng(seed);
  const std::vector<Mode> all = modes();
  std::set<std::string> shapes;
  for (size_t i = 0; i < replies; ++i) {
    std::string shape;
    std::vector<std::string> pieces = drawReply(rng, shape);
    const Mode& mode = all[rng() % all.size()];
    shapes.insert(shape + mode.name);
    std::string reply = joined(pieces);
    if (auto failure = firstFailure(reply, mode.options, rng)) {
      std::string why = *failure;
      std::string smallest = shrink(pieces, mode.options, why);
      FAIL() << "seed " << seed << ", reply " << i << " (" << mode.name << "): " << Quote(reply)
             << "\nsmallest failing reply: " << Quote(smallest) << "\n"
             << why;
    }
  }
  std::cout << replies << " replies, " << shapes.size()
            << " shapes (sequences of piece kinds, with the request's options)\n";
}

// Snapshots of a reply as a Space may send them: mostly growing by a few
// bytes, now and then cut back, changed in the middle (an ASCII byte
// replaced, so the text stays UTF-8) or replaced by another reply's start.
std::vector<std::string> snapshotsOf(const std::string& reply, const std::string& other,
                                     std::mt19937& rng) {
  std::vector<std::string> out;
  for (size_t cut = 0; cut < reply.size();) {
    cut = std::min(reply.size(), cut + 1 + rng() % 6);
    std::string s = reply.substr(0, cut);
    switch (rng() % 16) {
      case 0:
        s.resize(s.size() - std::min(s.size(), size_t{1} + rng() % 8));  // shrinks
        break;
      case 1: {
        size_t at = s.empty() ? 0 : rng() % s.size();
        if (at < s.size() && static_cast<unsigned char>(s[at]) < 0x80) s[at] = " \n>x<"[rng() % 5];
        break;
      }
      case 2:
        s = other.substr(0, std::min(other.size(), cut));
        break;
      default:
        break;
    }
    out.push_back(std::move(s));
  }
  out.push_back(reply);
  return out;
}

// What a splitter sends for each snapshot, and at the end.
struct Sent {
  std::vector<std::string> events;  // per Feed: its pieces, "r:" or "c:" and the text
  bool diverged = false;
  bool operator==(const Sent&) const = default;
};

// known(prev, next): how many bytes at the start of next the splitter is
// told are unchanged.
template <typename Known>
Sent split(const std::vector<std::string>& snapshots, Known known) {
  Sent sent;
  StreamingReasoningSplitter splitter;
  std::string piece;
  auto r = [&](std::string_view s) { piece += "|r:" + std::string(s); };
  auto c = [&](std::string_view s) { piece += "|c:" + std::string(s); };
  std::string prev;
  for (const auto& s : snapshots) {
    splitter.Feed(s, known(prev, s), r, c);
    sent.events.push_back(std::exchange(piece, {}));
    prev = s;
  }
  splitter.Finish(snapshots.back(), r, c);
  sent.events.push_back(piece);
  sent.diverged = splitter.Diverged();
  return sent;
}

size_t commonPrefix(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// Told which bytes are unchanged, the splitter reads a snapshot that grew
// only where it is new: what it sends, event by event, is what reading
// every snapshot whole sends, for exact and for short counts of unchanged
// bytes, growing, shrinking and rewritten snapshots alike.
TEST(ReplyGrammar, ReadWhereNewSplitsAsReadWhole) {
  const uint32_t seed = static_cast<uint32_t>(envNumber("TAVRIN_GRAMMAR_SEED", 20270102));
  const size_t replies = envNumber("TAVRIN_GRAMMAR_REPLIES", 1200);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < replies; ++i) {
    std::string shape;
    std::string reply = joined(drawReply(rng, shape));
    std::string other = joined(drawReply(rng, shape));
    auto snapshots = snapshotsOf(reply, other, rng);
    Sent whole = split(snapshots, [](std::string_view, std::string_view) { return size_t{0}; });
    Sent exact = split(snapshots, commonPrefix);
    Sent shorter = split(snapshots, [&](std::string_view a, std::string_view b) {
      size_t n = commonPrefix(a, b);
      return rng() % 4 == 0 ? n - std::min(n, size_t{1} + rng() % 4) : n;
    });
    std::string all;
    for (const auto& s : snapshots) all += "\n  " + Quote(s);
    ASSERT_EQ(exact, whole) << "seed " << seed << ", reply " << i << all;
    ASSERT_EQ(shorter, whole) << "seed " << seed << ", reply " << i << all;
  }
}

}  // namespace
}  // namespace tavrin::upstream
