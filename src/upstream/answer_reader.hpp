// The answer reader: one answer from the Space's event stream to a sink,
// streamed (text reported as the snapshots decide it) or whole (reported at
// the end).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "runtime/cancel.hpp"
#include "tokenizer/usage.hpp"
#include "upstream/answer_sink.hpp"
#include "upstream/event_stream.hpp"
#include "upstream/metrics.hpp"
#include "upstream/snapshot_reader.hpp"
#include "upstream/streamed_answer.hpp"

namespace tavrin::upstream {

// It opens the answer once, and ends it once: with OnFinish after Gradio's
// "complete" event or at a stop sequence, with OnError for everything else
// (the Space's error event, a stream that ended or broke before "complete",
// a time-out, a cancellation). An answer that ends before its stream does
// (error event, stop sequence) stops the transfer through stop at once.
class AnswerReader {
 public:
  // streamed: the sink hears the answer as it grows, else whole at the end.
  // counter (may be null) and prompt count the usage when the sink wants it.
  AnswerReader(AnswerSink& sink, bool streamed, AnswerOptions options, runtime::CancelSource& stop,
               const tokenizer::UsageCounter* counter, const tokenizer::PromptTurns* prompt,
               UpstreamMetrics* metrics = nullptr);

  bool Opened() const { return opened_; }
  void Open();
  // A piece of the stream's body.
  void Feed(std::string_view piece);
  // All the Space has sent so far has been fed.
  void CaughtUp();
  // The stream request is over: bodyError is what ended its body early.
  void End(const std::optional<Error>& bodyError);

 private:
  void onLine(const EventLine& ev);
  void keepForTheWholeAnswer(const EventLine& ev);
  void finish();
  void fail(Error e);

  AnswerSink& sink_;
  runtime::CancelSource& stop_;
  AnswerOptions options_;
  const tokenizer::UsageCounter* counter_;
  const tokenizer::PromptTurns* prompt_;
  UpstreamMetrics* metrics_;
  std::optional<StreamedAnswer> streamed_;  // streamed answers only
  SnapshotReader snapshots_;                // the latest assistant text
  // A whole answer's latest event, unread: the line reader's latest data
  // line (latestInLine_), or a copy when a heartbeat's line took its place.
  bool latestInLine_ = false;
  std::string latestData_;
  EventStreamReader lines_;
  bool readLastLine_ = false;  // snapshots_ read the latest data line
  bool opened_ = false;
  bool complete_ = false;
  bool ended_ = false;
};

}  // namespace tavrin::upstream
