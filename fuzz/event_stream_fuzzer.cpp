// The Space's event stream fed in fuzzer-chosen pieces must give the same
// lines as fed whole; every data line then goes through the assistant-text
// reader and the reasoning split, whose outputs are cut from their input.
// The input read as one reply, streamed as snapshots that end where the
// pieces end, must fold (reasoning, content, calls, finish reason) to the
// whole answer of the last snapshot read, with or without tools, stop
// sequences or JSON output. The mutator splices the pieces replies are made
// of (markers, blocks, dividers) into the input, beside libFuzzer's own
// mutations and the dictionary event_stream.dict. TAVRIN_FUZZ_SHAPES=1
// prints at exit how many reply shapes (sequences of piece kinds) were run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "upstream/event_stream.hpp"
#include "upstream/reasoning.hpp"
#include "upstream/reasoning_stream.hpp"
#include "upstream/snapshot_reader.hpp"
#include "upstream/space_snapshot.hpp"
#include "upstream/streamed_answer.hpp"

namespace {

using tavrin::fuzz::Require;
using namespace tavrin::upstream;
namespace base = tavrin::base;

// The event name and data of every line handed on.
using Lines = std::vector<std::pair<std::string, std::string>>;

Lines lines(const std::vector<std::string_view>& pieces) {
  Lines out;
  EventStreamReader reader;
  auto onData = [&](const EventLine& l) {
    // How the line compares with the one before, if told, is so.
    if (l.since.known) {
      Require(!out.empty(), "a first data line compared with one before");
      const SinceLast want = CompareLines(out.back().second, l.data);
      Require(l.since.same == want.same && l.since.before == want.before,
              "a data line compared wrongly with the one before");
    }
    out.emplace_back(l.event, l.data);
  };
  for (std::string_view p : pieces) reader.Feed(p, onData);
  return out;
}

void requireSplitFromText(std::string_view text) {
  ReasoningSplit s = SeparateReasoningAndContent(text);
  Require(s.reasoning.size() + s.content.size() <= text.size(), "the split outgrew its text");
  Require(CleanGradioThought(text).size() <= text.size(), "a cleaned thought outgrew its block");
}

struct Folded {
  std::string reasoning, content;
  std::vector<std::tuple<std::string, std::string>> calls;  // name, arguments
  std::string finishReason;
  bool stopped = false;
  bool diverged = false;
};

// Streamed as the given snapshots; last is the last snapshot read.
template <typename Snapshots>
Folded streamed(const Snapshots& snapshots, const AnswerOptions& options, std::string_view& last) {
  Folded out;
  int64_t next = 0;
  StreamedAnswer answer({[&](std::string_view s) {
                           Require(!s.empty(), "an empty reasoning piece");
                           out.reasoning.append(s);
                         },
                         [&](std::string_view s) {
                           Require(!s.empty(), "an empty content piece");
                           out.content.append(s);
                         },
                         [&](const tavrin::api::ToolCall& c) {
                           Require(c.Index == next++, "calls out of order");
                           out.calls.emplace_back(c.Function.Name, c.Function.Arguments);
                         }},
                        options);
  for (std::string_view s : snapshots) {
    if (answer.Stopped()) break;
    last = s;
    answer.Feed(s);
  }
  out.finishReason = answer.Finish(last);
  out.stopped = answer.Stopped();
  out.diverged = answer.Diverged();
  return out;
}

// Bits 4 to 6 of the input's first byte (unused by SplitInput) choose what
// the request asks of the answer.
AnswerOptions optionsFor(uint8_t selector) {
  AnswerOptions o;
  switch ((selector >> 4) & 7) {
    case 1:
      o.stop = {"\n\n", "STOP", "aab", "b>"};
      break;
    case 2:
      o.format.Type = "json_object";
      break;
    case 3:
      o.format.Type = "json_schema";
      o.detectToolCalls = false;
      break;
    case 4:
      o.bareToolCalls = false;
      break;
    case 5:
      o.stop = {"}", "call>"};
      o.format.Type = "json_object";
      break;
    default:
      break;
  }
  return o;
}

void requireStreamedIsWhole(const tavrin::fuzz::Pieces& split, const AnswerOptions& options) {
  // The Space's texts are decoded JSON strings, valid UTF-8 (invalid bytes
  // are read as U+FFFD); the cuts fall anywhere, inside characters too.
  const std::string valid = base::ToValidUtf8(split.text);
  std::string_view text = valid;
  std::vector<std::string_view> snapshots;
  size_t end = 0;
  for (std::string_view p : split.pieces) {
    end = std::min(end + p.size(), text.size());
    snapshots.push_back(text.substr(0, end));
  }
  if (snapshots.empty() || snapshots.back().size() != text.size()) snapshots.push_back(text);
  std::string_view last;
  Folded got = streamed(snapshots, options, last);
  Require(!got.diverged, "a growing reply diverged");
  AnswerText whole = WholeAnswerText(last, options);
  // What a broken property is about: the reply and both answers.
  auto show = [&] {
    std::string wholeCalls;
    for (const auto& c : whole.toolCalls) wholeCalls += " " + c.Function.Name;
    std::string gotCalls;
    for (const auto& c : got.calls) gotCalls += " " + std::get<0>(c);
    std::fprintf(stderr,
                 "reply %s\nstreamed: reasoning %s content %s calls%s %s\n"
                 "whole:    reasoning %s content %s calls%s %s\n",
                 base::Quote(last).c_str(), base::Quote(got.reasoning).c_str(),
                 base::Quote(got.content).c_str(), gotCalls.c_str(), got.finishReason.c_str(),
                 base::Quote(whole.reasoning).c_str(),
                 base::Quote(whole.content.value_or("")).c_str(), wholeCalls.c_str(),
                 whole.finishReason.c_str());
  };
  auto check = [&](bool holds, const char* what) {
    if (!holds) show();
    Require(holds, what);
  };
  check(got.reasoning == whole.reasoning, "streamed reasoning differs from whole");
  check(got.finishReason == whole.finishReason, "streamed finish reason differs from whole");
  check(got.stopped == whole.stopped, "streamed stop differs from whole");
  std::vector<std::tuple<std::string, std::string>> calls;
  for (const auto& c : whole.toolCalls) calls.emplace_back(c.Function.Name, c.Function.Arguments);
  check(got.calls == calls, "streamed calls differ from whole");
  std::string content = whole.content.value_or("");
  // A JSON value that broke off after its beginning went out: the prose
  // before it is not sent after all, the rest is.
  if (whole.jsonMissing && WantsJsonValue(options.format)) {
    check(base::HasSuffix(content, got.content), "streamed broken JSON is no tail");
  } else {
    check(got.content == content, "streamed content differs from whole");
  }
}

// The pieces replies are made of, spliced in by the mutator.
const char* const kPieces[] = {
    "<think>",
    "</think>",
    "\n\n---\n\n",
    "\n\n---\n*Generating response...*",
    "> Thinking Process\n",
    "> **Thinking Process**\n>\n",
    "\n> thinking process\n",
    ">\n",
    "> quote\n",
    "\n>",
    "THINKING PROCESS",
    "<tool_call>",
    "</tool_call>",
    "<tool_c",
    "</tool_c",
    "<tool_call>{\"name\":\"f\",\"arguments\":{\"a\":1}}</tool_call>",
    "<tool_call><name>g</name><arguments>x</arguments></tool_call>",
    "<tool_call>junk</tool_call>",
    "{\"name\":\"f\"}",
    "{\"name\": \"f\", \"arguments\": {\"a\": [1, \"}\"]}}",
    "```json\n",
    "\n```",
    "```",
    "{\"a\": 1}",
    "[1, 2]",
    "\\\"",
    "STOP",
    "aab",
    "\r\n",
    "\n\n",
    " ",
    "\xC2\xA0",
    "\xE2\x80\x94",
    "\xF0\x9F\x99\x82",
    "<",
    "{",
    "}",
};
constexpr size_t kPieceCount = sizeof(kPieces) / sizeof(kPieces[0]);

// A reply's shape: the kinds of the pieces it is made of, in order, with
// runs of other text as one kind; the request's options in front.
std::string shapeOf(std::string_view text, uint8_t selector) {
  static constexpr std::pair<std::string_view, char> kKinds[] = {
      {"<think>", 'T'},
      {"</think>", 't'},
      {"\n\n---\n\n", 'D'},
      {"\n\n---\n*", 'P'},
      {"<tool_call>", 'O'},
      {"</tool_call>", 'o'},
      {"```", 'F'},
      {"\r\n", 'R'},
      {"\n>", 'Q'},
      {"thinking process", 'H'},
      {"Thinking Process", 'H'},
      {"THINKING PROCESS", 'H'},
      {"{", 'B'},
      {"}", 'b'},
      {"STOP", 'S'},
  };
  std::string shape(1, static_cast<char>('0' + ((selector >> 4) & 7)));
  if (base::HasPrefix(text, ">")) shape += 'Q';
  for (size_t i = 0; i < text.size() && shape.size() < 24;) {
    bool matched = false;
    for (const auto& [marker, kind] : kKinds) {
      if (text.substr(i, marker.size()) == marker) {
        shape += kind;
        i += marker.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    char kind = static_cast<unsigned char>(text[i]) >= 0x80 ? 'u' : 'x';
    if (shape.back() != kind) shape += kind;
    ++i;
  }
  return shape;
}

// Kept by hash: comparing the texts themselves would hand libFuzzer's
// comparison tracing the shapes as dictionary words.
struct Shapes {
  std::set<size_t> seen;
  ~Shapes() {
    const char* want = std::getenv("TAVRIN_FUZZ_SHAPES");
    if (want != nullptr && *want == '1') {
      std::fprintf(stderr, "reply shapes run: %zu\n", seen.size());
    }
  }
};
Shapes& shapes() {
  static Shapes s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto split = tavrin::fuzz::SplitInput(tavrin::fuzz::AsText(data, size));
  Lines whole = lines({split.text});
  Require(lines(split.pieces) == whole, "split lines differ from whole");
  requireSplitFromText(split.text);
  std::vector<std::string> texts;
  SnapshotReader reader;  // one stream's reader: it reads what each read alone gives
  std::string_view previous;
  for (const auto& [event, line] : whole) {
    AssistantText a = parseAssistantText(line);
    Require(a.found || a.text.empty(), "text given without an assistant message");
    Require(reader.Read(line, CompareLines(previous, line)) == a.found,
            "the stream's reader finds what one alone does not");
    previous = line;
    if (a.found) Require(reader.Text() == a.text, "the stream's reader reads another text");
    requireSplitFromText(a.text);
    if (a.found) texts.push_back(std::move(a.text));
  }
  // The event stream's own snapshots need not extend each other; the
  // answer must take them all the same.
  std::string_view last;
  streamed(texts, {}, last);
  uint8_t selector = size > 0 ? data[0] : 0;
  requireStreamedIsWhole(split, optionsFor(selector));
  shapes().seen.insert(std::hash<std::string>{}(shapeOf(split.text, selector)));
  return 0;
}

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

// Half the time one of libFuzzer's own mutations; otherwise a piece spliced
// in at a random place (after the size bytes), replacing a few bytes or
// none, or the options and cuts byte changed.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  std::minstd_rand rng(seed);
  if (size == 0 || rng() % 2 == 0) return LLVMFuzzerMutate(data, size, maxSize);
  if (rng() % 8 == 0) {
    data[0] = static_cast<uint8_t>(rng());
    return size;
  }
  size_t head = 1 + std::min<size_t>(data[0] & 0x0f, size - 1);
  std::string_view piece = kPieces[rng() % kPieceCount];
  size_t at = head + rng() % (size - head + 1);
  size_t cut = std::min<size_t>(rng() % 3 == 0 ? rng() % 8 : 0, size - at);
  if (size - cut + piece.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::memmove(data + at + piece.size(), data + at + cut, size - at - cut);
  std::memcpy(data + at, piece.data(), piece.size());
  return size - cut + piece.size();
}
