#include "upstream/streamed_answer.hpp"

#include <utility>

#include "platform/text.hpp"
#include "toolcall/detect.hpp"

namespace tavrin::upstream {

AnswerText WholeAnswerText(std::string_view reply) {
  ReasoningSplit split = SeparateReasoningAndContent(reply);
  toolcall::DetectedToolCalls detected = toolcall::DetectToolCalls(split.content);
  AnswerText out;
  out.reasoning = std::move(split.reasoning);
  if (detected.found && !detected.calls.empty()) {
    out.finishReason = "tool_calls";
    if (!detected.remaining.empty()) out.content = std::move(detected.remaining);
    out.toolCalls = std::move(detected.calls);
  } else {
    out.finishReason = "stop";
    out.content = std::move(split.content);
  }
  return out;
}

StreamedAnswer::StreamedAnswer(Receivers receivers) : out_(std::move(receivers)) {
  onFiltered_ = [this](std::string_view text) { filteredText(text); };
  onCall_ = [this](const api::ToolCall& call) { filteredCall(call); };
  toFilter_ = [this](std::string_view text) { filter_.Feed(text, onFiltered_, onCall_); };
}

void StreamedAnswer::Feed(std::string_view snapshot) {
  splitter_.Feed(snapshot, out_.onReasoning, toFilter_);
}

std::string_view StreamedAnswer::Finish() {
  splitter_.Finish(out_.onReasoning, toFilter_);
  filter_.Flush(onFiltered_, onCall_);
  // Detection trims the text left around calls; without calls the content
  // keeps its white space.
  if (!filter_.HasEmittedCalls() && !heldSpace_.empty()) out_.onContent(heldSpace_);
  heldSpace_.clear();
  return filter_.HasEmittedCalls() ? "tool_calls" : "stop";
}

void StreamedAnswer::filteredText(std::string_view text) {
  std::string_view t = platform::TrimSpace(text);
  if (t.empty()) {
    heldSpace_.append(text);
    return;
  }
  size_t end = static_cast<size_t>(t.data() - text.data()) + t.size();
  std::string piece = std::move(heldSpace_);
  piece.append(text.substr(0, end));
  // Text after a call, with nothing but white space before it: that white
  // space is the trimmed beginning of the remaining content.
  if (!textBegun_ && filter_.HasEmittedCalls()) piece = std::string(platform::TrimSpace(piece));
  heldSpace_.assign(text.substr(end));
  textBegun_ = true;
  out_.onContent(piece);
}

void StreamedAnswer::filteredCall(const api::ToolCall& call) {
  if (!textBegun_) heldSpace_.clear();
  out_.onToolCall(call);
}

}  // namespace tavrin::upstream
