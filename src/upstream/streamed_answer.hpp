// The text side of a streamed answer: the Space's snapshots in, reasoning,
// content and tool calls out, each as soon as it is decided. Joined, the
// pieces give the same answer as the whole reply would (WholeAnswerText):
// the reasoning split is streamed by StreamingReasoningSplitter, the tool
// calls are taken out by StreamToolCallFilter, and the content's two ends are
// trimmed as detection in a whole reply trims them when it found calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "toolcall/stream_filter.hpp"
#include "upstream/reasoning_stream.hpp"

namespace tavrin::upstream {

// What a whole reply answers: the split, then tool-call detection.
struct AnswerText {
  std::string reasoning;
  std::optional<std::string> content;  // absent when the answer is tool calls only
  std::vector<api::ToolCall> toolCalls;
  std::string finishReason;  // "stop" or "tool_calls"
};
AnswerText WholeAnswerText(std::string_view reply);

// One streamed reply, used by one thread: Feed every snapshot, then Finish.
// The receivers get non-empty pieces (reasoning, content) and calls with
// their Index, synchronously, and must not use this object.
class StreamedAnswer {
 public:
  struct Receivers {
    StreamingReasoningSplitter::OnText onReasoning;
    toolcall::OnContent onContent;
    toolcall::OnToolCall onToolCall;
  };
  explicit StreamedAnswer(Receivers receivers);
  // The pipeline's callbacks hold this object's address.
  StreamedAnswer(const StreamedAnswer&) = delete;
  StreamedAnswer& operator=(const StreamedAnswer&) = delete;

  void Feed(std::string_view snapshot);
  // Settles what is held back; gives the finish reason.
  std::string_view Finish();
  // True once a snapshot contradicted text already sent (see the splitter).
  bool Diverged() const { return splitter_.Diverged(); }

 private:
  // The filter's output, ends trimmed: white space is held until text
  // follows it, dropped before the first call and after the last.
  void filteredText(std::string_view text);
  void filteredCall(const api::ToolCall& call);

  Receivers out_;
  StreamingReasoningSplitter splitter_;
  toolcall::StreamToolCallFilter filter_;
  StreamingReasoningSplitter::OnText toFilter_;
  toolcall::OnContent onFiltered_;
  toolcall::OnToolCall onCall_;
  std::string heldSpace_;
  bool textBegun_ = false;
};

}  // namespace tavrin::upstream
