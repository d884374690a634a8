#include "upstream/streamed_answer.hpp"

#include <utility>

#include "base/text.hpp"
#include "toolcall/detect.hpp"

namespace tavrin::upstream {

AnswerOptions AnswerOptionsFor(const api::ChatCompletionRequest& req) {
  return {req.Stop, req.ResponseFormat, !req.Tools.empty() || !WantsJsonValue(req.ResponseFormat),
          !req.Tools.empty()};
}

namespace {

AnswerText answerOf(ReasoningSplit split, const AnswerOptions& options) {
  StopCut cut = CutAtStop(split.content, options.stop);
  toolcall::DetectedToolCalls detected;
  if (options.detectToolCalls) {
    detected = toolcall::DetectToolCalls(cut.content, options.bareToolCalls);
  }
  AnswerText out;
  out.reasoning = std::move(split.reasoning);
  out.stopped = cut.found;
  out.stopSequence = std::string(cut.sequence);
  if (detected.found && !detected.calls.empty()) {
    out.finishReason = "tool_calls";
    if (!detected.remaining.empty()) out.content = std::move(detected.remaining);
    out.toolCalls = std::move(detected.calls);
  } else {
    out.finishReason = "stop";
    // Uncut, the content is the split's own: moved, not copied.
    if (cut.content.size() == split.content.size()) {
      out.content = std::move(split.content);
    } else {
      out.content = std::string(cut.content);
    }
  }
  if (out.content && WantsJsonValue(options.format)) {
    bool found = false;
    out.content = std::string(ExtractJsonValue(*out.content, options.format, &found));
    out.jsonMissing = !found;
  }
  return out;
}

}  // namespace

AnswerText WholeAnswerText(std::string_view reply, const AnswerOptions& options) {
  return answerOf(SeparateReasoningAndContent(reply), options);
}

AnswerText WholeAnswerText(ReasoningSplit split, const AnswerOptions& options) {
  return answerOf(std::move(split), options);
}

StreamedAnswer::StreamedAnswer(Receivers receivers, AnswerOptions options)
    : out_(std::move(receivers)), options_(std::move(options)), stop_(options_.stop) {
  if (WantsJsonValue(options_.format)) json_.emplace(options_.format);
  toClient_ = [this](std::string_view text) {
    if (!text.empty()) out_.onContent(text);
  };
  onFiltered_ = [this](std::string_view text) { filteredText(text); };
  onCall_ = [this](const api::ToolCall& call) { filteredCall(call); };
  if (options_.detectToolCalls) {
    toFilter_ = [this](std::string_view text) { filter_.Feed(text, onFiltered_, onCall_); };
  } else {
    toFilter_ = onFiltered_;
  }
  if (options_.detectToolCalls && options_.bareToolCalls) {
    toTools_ = [this](std::string_view text) { bare_.Feed(text, toFilter_); };
  } else {
    toTools_ = toFilter_;
  }
  toStop_ = [this](std::string_view text) { stop_.Feed(text, toTools_); };
}

void StreamedAnswer::Feed(std::string_view snapshot, size_t unchanged) {
  if (Stopped()) return;
  splitter_.Feed(snapshot, unchanged, out_.onReasoning, toStop_);
}

std::string_view StreamedAnswer::Finish(std::string_view lastSnapshot) {
  // After a stop sequence the snapshot that held it is the last one: its
  // reasoning is settled as well (the cutter drops the content).
  splitter_.Finish(lastSnapshot, out_.onReasoning, toStop_);
  stop_.Finish(toTools_);
  if (options_.detectToolCalls && options_.bareToolCalls) {
    bare_.Finish(toFilter_, [this](const api::ToolCall& call) {
      api::ToolCall indexed = call;
      indexed.Index = 0;  // the reply's only call
      filteredCall(indexed);
    });
  }
  filter_.Flush(onFiltered_, onCall_);
  // Detection trims the text left around calls; without calls the content
  // keeps its white space.
  if (!emittedCall_ && !heldSpace_.empty()) {
    if (json_) {
      json_->Feed(heldSpace_, toClient_);
    } else {
      toClient_(heldSpace_);
    }
  }
  heldSpace_.clear();
  if (json_) json_->Finish(toClient_);
  return emittedCall_ ? "tool_calls" : "stop";
}

void StreamedAnswer::filteredText(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) {
    heldSpace_.append(text);
    return;
  }
  size_t end = static_cast<size_t>(t.data() - text.data()) + t.size();
  // The text is passed on where it is, unless white space held before it
  // has to go first.
  std::string joined;
  std::string_view piece = text.substr(0, end);
  if (!heldSpace_.empty()) {
    joined = std::move(heldSpace_);
    joined.append(piece);
    piece = joined;
  }
  // Text after a call, with nothing but white space before it: that white
  // space is the trimmed beginning of the remaining content.
  if (!textBegun_ && emittedCall_) piece = base::TrimSpace(piece);
  heldSpace_.assign(text.substr(end));
  textBegun_ = true;
  if (json_) {
    json_->Feed(piece, toClient_);
  } else {
    toClient_(piece);
  }
}

void StreamedAnswer::filteredCall(const api::ToolCall& call) {
  if (!textBegun_) heldSpace_.clear();
  emittedCall_ = true;
  out_.onToolCall(call);
}

}  // namespace tavrin::upstream
