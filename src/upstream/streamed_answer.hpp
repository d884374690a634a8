// The text side of an answer: the Space's reply in, reasoning, content and
// tool calls out. WholeAnswerText reads a finished reply; StreamedAnswer
// reads the growing snapshots of a streamed one and sends each piece as soon
// as it is decided, so that the pieces joined give WholeAnswerText of the
// last snapshot. On the way, in this order: the reasoning split
// (StreamingReasoningSplitter), the cut at a stop sequence, the tool calls
// taken out (BareCallHold for a reply that is one JSON call, then
// StreamToolCallFilter, with the content's ends trimmed as detection in a
// whole reply trims them when it finds calls), and the JSON value taken out
// when the request asked for JSON. Each stage holds back only what later
// text could still change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "toolcall/bare_call_hold.hpp"
#include "toolcall/stream_filter.hpp"
#include "upstream/json_output.hpp"
#include "upstream/reasoning_stream.hpp"
#include "upstream/stop_sequences.hpp"

namespace tavrin::upstream {

// What the request asks of the answer's text.
struct AnswerOptions {
  std::vector<std::string> stop;  // non-empty texts
  api::ResponseFormat format;
  // Off when the request asked for JSON and offered no tools: a JSON answer
  // such as {"name": "Ada", "age": 36} is then the answer, not a tool call.
  bool detectToolCalls = true;
  // A reply that is nothing but a JSON object with a name, bare or fenced,
  // is a call only when the request offered tools: otherwise it is an
  // answer, and a stream need not hold a reply that opens with "{".
  bool bareToolCalls = true;
};
AnswerOptions AnswerOptionsFor(const api::ChatCompletionRequest& req);

struct AnswerText {
  std::string reasoning;
  std::optional<std::string> content;  // absent when the answer is tool calls only
  std::vector<api::ToolCall> toolCalls;
  std::string finishReason;  // "stop" or "tool_calls"
  bool stopped = false;      // a stop sequence cut the content
  std::string stopSequence;  // which one, when stopped
  // JSON was asked for (response_format) and the content holds no readable
  // JSON value: it is passed on as it came.
  bool jsonMissing = false;
};
AnswerText WholeAnswerText(std::string_view reply, const AnswerOptions& options = {});
// The same from the reply's split (SeparateReasoningAndContent), taken: its
// texts move into the answer.
AnswerText WholeAnswerText(ReasoningSplit split, const AnswerOptions& options);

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
  explicit StreamedAnswer(Receivers receivers, AnswerOptions options = {});
  // The pipeline's callbacks hold this object's address.
  StreamedAnswer(const StreamedAnswer&) = delete;
  StreamedAnswer& operator=(const StreamedAnswer&) = delete;

  // Snapshots after a stop sequence was found change nothing. unchanged:
  // how many bytes at the start are known to equal the snapshot before (see
  // StreamingReasoningSplitter::Feed).
  void Feed(std::string_view snapshot, size_t unchanged = 0);
  // Settles what is held back; gives the finish reason. lastSnapshot is
  // the snapshot fed last (empty when none was).
  std::string_view Finish(std::string_view lastSnapshot);
  // A stop sequence was found: the answer is complete, the rest of the
  // Space's reply is not needed.
  bool Stopped() const { return stop_.Stopped(); }
  // The sequence that stopped it; empty until one did.
  std::string_view StopSequence() const { return stop_.Sequence(); }
  // True once a snapshot contradicted text already sent (see the splitter).
  bool Diverged() const { return splitter_.Diverged(); }
  // After Finish, unless Diverged: the last snapshot's split
  // (SeparateReasoningAndContent), before stop sequences, tool calls or
  // JSON were taken out of its content.
  std::string_view SplitReasoning() const { return splitter_.SentReasoning(); }
  std::string_view SplitContent() const { return splitter_.SentContent(); }
  // After Finish: JSON was asked for and the reply held no readable value.
  bool JsonMissing() const { return json_ && !json_->Complete(); }

 private:
  // The filter's output, ends trimmed: white space is held until text
  // follows it, dropped before the first call and after the last.
  void filteredText(std::string_view text);
  void filteredCall(const api::ToolCall& call);

  Receivers out_;
  AnswerOptions options_;
  StreamingReasoningSplitter splitter_;
  StreamingStopCutter stop_;
  toolcall::BareCallHold bare_;
  toolcall::StreamToolCallFilter filter_;
  std::optional<StreamingJsonExtractor> json_;
  StreamingReasoningSplitter::OnText toStop_;
  toolcall::OnContent toTools_;
  toolcall::OnContent toFilter_;
  toolcall::OnContent onFiltered_;
  toolcall::OnToolCall onCall_;
  toolcall::OnContent toClient_;
  std::string heldSpace_;
  bool textBegun_ = false;
  bool emittedCall_ = false;
};

}  // namespace tavrin::upstream
