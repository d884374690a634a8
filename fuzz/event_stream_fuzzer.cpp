// The Space's event stream fed in fuzzer-chosen pieces must give the same
// lines as fed whole; every data line then goes through the assistant-text
// reader and the reasoning split, whose outputs are cut from their input.
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/text.hpp"
#include "upstream/event_stream.hpp"
#include "upstream/reasoning.hpp"

namespace {

using tavrin::fuzz::Require;
using namespace tavrin::upstream;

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
    Require(s.content.empty() || tavrin::platform::HasSuffix(text, s.content),
            "content neither empty nor the text's end");
  }
  Require(CleanGradioThought(text).size() <= text.size(), "a cleaned thought outgrew its block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto split = tavrin::fuzz::SplitInput(tavrin::fuzz::AsText(data, size));
  Lines whole = lines({split.text});
  Require(lines(split.pieces) == whole, "split lines differ from whole");
  requireSplitFromText(split.text);
  for (const auto& [event, line] : whole) {
    AssistantText a = parseAssistantText(line);
    Require(a.found || a.text.empty(), "text given without an assistant message");
    requireSplitFromText(a.text);
  }
  return 0;
}
