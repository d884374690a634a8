// The Space's event stream fed in fuzzer-chosen pieces must give the same
// lines as fed whole; every data line then goes through the assistant-text
// reader and the reasoning split, whose outputs are cut from their input.
// The input read as one reply, streamed as snapshots that end where the
// pieces end, must give the reasoning and content of the whole reply.
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "upstream/event_stream.hpp"
#include "upstream/reasoning.hpp"
#include "upstream/reasoning_stream.hpp"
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
  auto onData = [&](const EventLine& l) { out.emplace_back(l.event, l.data); };
  for (std::string_view p : pieces) reader.Feed(p, onData);
  return out;
}

void requireSplitFromText(std::string_view text) {
  ReasoningSplit s = SeparateReasoningAndContent(text);
  Require(s.reasoning.size() + s.content.size() <= text.size(), "the split outgrew its text");
  if (text.find("<think>") != std::string_view::npos) {
    Require(text.find(s.reasoning) != std::string_view::npos, "tagged reasoning not in the text");
  } else {
    Require(s.content.empty() || base::HasSuffix(text, s.content),
            "content neither empty nor the text's end");
  }
  Require(CleanGradioThought(text).size() <= text.size(), "a cleaned thought outgrew its block");
}

bool mentionsThePhrase(std::string_view s) {
  return base::ToLower(s).find(kThinkingPhrase) != std::string_view::npos;
}

// Replies whose final split takes back what their beginning decided: the
// only ones whose stream may fall short of the whole answer.
bool changesItsForm(std::string_view text) {
  if (size_t open = text.find(kThinkOpen); open != std::string_view::npos) {
    // Tags after other text: that text was sent as it stood.
    return !base::TrimSpace(text.substr(0, open)).empty();
  }
  bool beginsWithQuote = base::HasPrefix(base::TrimSpace(text), ">");
  if (!mentionsThePhrase(text)) return false;
  if (!beginsWithQuote) {
    // A quote line further down and a divider: the text before the divider
    // was plain text until the divider came.
    return text.find("\n>") != std::string_view::npos &&
           (text.find(kAnswerDivider) != std::string_view::npos ||
            text.find(kPendingDivider) != std::string_view::npos);
  }
  // A quote that began the reply and was plain text by its first line with
  // text, before the phrase came.
  for (size_t begin = 0;;) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) return false;
    std::string_view t = base::TrimSpace(text.substr(begin, end - begin));
    if (!t.empty() && t != ">" && !mentionsThePhrase(t)) {
      return !mentionsThePhrase(text.substr(0, end));
    }
    begin = end + 1;
  }
}

struct Streamed {
  std::string reasoning, content;
  bool diverged = false;
};

// The splitter alone, and the whole streamed answer with tool calls taken out.
template <typename Snapshots>
Streamed splitStreamed(const Snapshots& snapshots, bool validText) {
  Streamed out;
  StreamingReasoningSplitter splitter;
  auto piece = [&](std::string& to) {
    return [&to, validText](std::string_view s) {
      Require(!s.empty(), "an empty piece");
      Require(!validText || base::IsValidUtf8(s), "a piece cuts a character");
      to.append(s);
    };
  };
  auto onReasoning = piece(out.reasoning);
  auto onContent = piece(out.content);
  for (std::string_view s : snapshots) splitter.Feed(s, onReasoning, onContent);
  splitter.Finish(onReasoning, onContent);
  out.diverged = splitter.Diverged();
  return out;
}

template <typename Snapshots>
Streamed answerStreamed(const Snapshots& snapshots, size_t& calls,
                        const AnswerOptions& options = {}) {
  Streamed out;
  StreamedAnswer answer({[&](std::string_view s) { out.reasoning.append(s); },
                         [&](std::string_view s) { out.content.append(s); },
                         [&](const tavrin::api::ToolCall&) { ++calls; }},
                        options);
  for (std::string_view s : snapshots) answer.Feed(s);
  answer.Finish();
  out.diverged = answer.Diverged();
  return out;
}

// Bits 4 and 5 of the input's first byte (unused by SplitInput) choose what
// the request asks of the answer: nothing, stop sequences, a JSON object, a
// JSON value by schema.
AnswerOptions optionsFor(uint8_t selector) {
  AnswerOptions o;
  switch ((selector >> 4) & 3) {
    case 1:
      o.stop = {"\n\n", "STOP", "aab"};
      break;
    case 2:
      o.format.Type = "json_object";
      break;
    case 3:
      o.format.Type = "json_schema";
      break;
  }
  return o;
}

void requireStreamedIsWhole(const tavrin::fuzz::Pieces& split, const AnswerOptions& options) {
  std::string_view text = split.text;
  std::vector<std::string_view> snapshots;
  size_t end = 0;
  for (std::string_view p : split.pieces) {
    end += p.size();
    snapshots.push_back(text.substr(0, end));
  }
  ReasoningSplit whole = SeparateReasoningAndContent(text);
  Streamed got = splitStreamed(snapshots, base::IsValidUtf8(text));
  if (!changesItsForm(text)) Require(!got.diverged, "a reply that keeps its form diverged");
  if (got.diverged) return;
  Require(got.reasoning == whole.reasoning, "streamed reasoning differs from whole");
  Require(got.content == whole.content, "streamed content differs from whole");

  // Without tool calls the filter passes all text, and its trimming of the
  // text around calls does nothing. A JSON value that breaks off after its
  // beginning went out is the one case where a stream cannot match.
  AnswerText answer = WholeAnswerText(text, options);
  size_t calls = 0;
  Streamed full = answerStreamed(snapshots, calls, options);
  if (!answer.toolCalls.empty() || whole.content.find("<tool_call>") != std::string::npos) return;
  // After a stop sequence the rest of the reply is not read: reasoning that
  // a "<think>" after the content would still bring is not part of the answer.
  if (answer.stopped && changesItsForm(text)) return;
  Require(calls == 0, "a streamed call the whole reply does not have");
  Require(full.reasoning == answer.reasoning, "streamed answer's reasoning differs from whole");
  std::string content = answer.content.value_or("");
  bool brokenValue = WantsJsonValue(options.format) &&
                     content == CutAtStop(whole.content, options.stop).content &&
                     content.find_first_of("{[") != std::string::npos;
  if (!brokenValue) Require(full.content == content, "streamed answer differs from whole");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto split = tavrin::fuzz::SplitInput(tavrin::fuzz::AsText(data, size));
  Lines whole = lines({split.text});
  Require(lines(split.pieces) == whole, "split lines differ from whole");
  requireSplitFromText(split.text);
  std::vector<std::string> texts;
  for (const auto& [event, line] : whole) {
    AssistantText a = parseAssistantText(line);
    Require(a.found || a.text.empty(), "text given without an assistant message");
    requireSplitFromText(a.text);
    if (a.found) texts.push_back(std::move(a.text));
  }
  // The event stream's own snapshots need not extend each other; the
  // splitter must take them all the same.
  size_t calls = 0;
  answerStreamed(texts, calls);
  requireStreamedIsWhole(split, optionsFor(size > 0 ? data[0] : 0));
  return 0;
}
