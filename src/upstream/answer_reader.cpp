#include "upstream/answer_reader.hpp"

#include <string>
#include <utility>

#include "api/json.hpp"
#include "tokenizer/usage.hpp"
#include "upstream/reasoning.hpp"
#include "upstream/refusal.hpp"
#include "upstream/stop_sequences.hpp"

namespace tavrin::upstream {
namespace {

// The call's usage: the prompt as translated, and the model's last reply
// (split: its reasoning and content) with its reasoning in the thinking
// block (all of it: what the model wrote, before tool calls, stop sequences
// or JSON are taken out). All zeros without a counter; no prompt counts 0.
api::Usage countUsage(const tokenizer::UsageCounter* counter, const tokenizer::PromptTurns* prompt,
                      std::string_view reasoning, std::string_view content) {
  if (counter == nullptr) return {};
  // The thinking block alone, as ModelCompletion writes it, is the reasoning's share.
  std::string thinking =
      reasoning.empty() ? std::string() : tokenizer::ModelCompletion(reasoning, "");
  std::string completion = tokenizer::ModelCompletion(reasoning, content);
  return prompt != nullptr ? counter->Count(*prompt, completion, thinking)
                           : counter->Count(std::string_view(), completion, thinking);
}

// The Space's own words for its failure: the text of an error event's data
// when it is a JSON string, or the "error"/"message" text of an object; empty
// when it gave none (Gradio sends null unless the app shows its errors).
std::string spaceErrorText(std::string_view data) {
  auto v = api::ReadWhole(data);
  if (!v) return {};
  if (const auto* s = v->if_string()) return std::string(s->data(), s->size());
  if (const auto* o = v->if_object()) {
    for (std::string_view key : {"error", "message"}) {
      if (auto it = o->find(key); it != o->end() && it->value().is_string()) {
        const auto& s = it->value().get_string();
        return std::string(s.data(), s.size());
      }
    }
  }
  return {};
}

// The answer's text reported to the sink: a streamed answer piece by piece
// as the snapshots decide it, a whole one at the end.
StreamedAnswer::Receivers receiversFor(AnswerSink& sink) {
  return {[&sink](std::string_view text) { sink.OnReasoning(text); },
          [&sink](std::string_view text) { sink.OnContent(text); },
          [&sink](const api::ToolCall& tc) { sink.OnToolCall(tc); }};
}

void reportWhole(AnswerSink& sink, const AnswerText& answer) {
  if (!answer.reasoning.empty()) sink.OnReasoning(answer.reasoning);
  if (answer.content) sink.OnContent(*answer.content);
  for (const auto& call : answer.toolCalls) sink.OnToolCall(call);
}

}  // namespace

AnswerReader::AnswerReader(AnswerSink& sink, bool streamed, AnswerOptions options,
                           runtime::CancelSource& stop, const tokenizer::UsageCounter* counter,
                           const tokenizer::PromptTurns* prompt, UpstreamMetrics* metrics)
    : sink_(sink),
      stop_(stop),
      options_(std::move(options)),
      counter_(counter),
      prompt_(prompt),
      metrics_(metrics) {
  if (streamed) streamed_.emplace(receiversFor(sink), options_);
}

void AnswerReader::Open() {
  if (opened_) return;
  opened_ = true;
  sink_.OnOpen();
}

void AnswerReader::Feed(std::string_view piece) {
  if (ended_) return;
  Open();
  lines_.Feed(piece, [this](const EventLine& ev) { onLine(ev); });
  if (lines_.Overflowed()) {
    fail(Error("the Space sent an event longer than " +
                   std::to_string(EventStreamReader::kMaxLine >> 20) + " MiB",
               ErrorKind::kProtocol));
  }
}

void AnswerReader::CaughtUp() {
  if (opened_ && !ended_) sink_.OnCaughtUp();
}

void AnswerReader::End(const std::optional<Error>& bodyError) {
  if (ended_) return;
  Open();
  if (complete_) return finish();
  if (!bodyError) {
    return fail(
        Error("the Space closed the stream before the answer was complete", ErrorKind::kClosed));
  }
  switch (bodyError->Kind()) {
    case ErrorKind::kCancelled:
      return fail(Error("the request was cancelled", ErrorKind::kCancelled));
    case ErrorKind::kTimeout:
      return fail(
          Error::Wrap("the Space's stream timed out before the answer was complete", *bodyError));
    case ErrorKind::kClosed:
      return fail(
          Error::Wrap("the Space's stream broke off before the answer was complete", *bodyError));
    default:
      return fail(Error::Wrap("reading the Space's stream failed", *bodyError));
  }
}

void AnswerReader::onLine(const EventLine& ev) {
  if (ended_) return;
  // ev.since describes ev.data against the data line before it: the
  // snapshot reader can use it when it read that line.
  const bool readLast = readLastLine_;
  readLastLine_ = false;
  if (ev.event == "error") {
    std::string said = spaceErrorText(ev.data);
    std::string message = !streamed_     ? "gradio upstream error: " + std::string(ev.data)
                          : said.empty() ? "the Space reported an error"
                                         : "the Space reported an error: " + said;
    // A quota or a full queue: the client hears when to come back.
    if (auto refusal = ReadRefusal(said.empty() ? ev.data : std::string_view(said))) {
      return fail(Error::RateLimited(std::move(message), refusal->retryAfter));
    }
    return fail(Error(std::move(message), ErrorKind::kRemote));
  }
  if (ev.event == "heartbeat") {
    // The line reader now holds the heartbeat's line: a whole answer keeps
    // the snapshot before it, which ev.since still tells.
    if (latestInLine_ && ev.since.known) {
      latestData_.assign(ev.data.substr(0, ev.since.same)).append(ev.since.before);
    }
    latestInLine_ = false;
    sink_.OnKeepAlive();
    return;
  }
  if (ev.event == "complete") complete_ = true;
  if (!streamed_ && options_.stop.empty()) return keepForTheWholeAnswer(ev);
  readLastLine_ = true;
  const bool found = readLast ? snapshots_.Read(ev.data, ev.since, complete_)
                              : snapshots_.Read(ev.data, complete_);
  if (!found) return;
  const std::string& text = snapshots_.Text();
  bool stopped = false;
  if (streamed_) {
    streamed_->Feed(text, snapshots_.Unchanged());
    stopped = streamed_->Stopped();
  } else {
    stopped = !options_.stop.empty() &&
              CutAtStop(SeparateReasoningAndContent(text).content, options_.stop).found;
  }
  if (stopped) {
    // A stop sequence settled the answer: the rest of the stream is not needed.
    if (metrics_ != nullptr) metrics_->StopSequenceHit();
    stop_.Cancel();
    finish();
  }
}

// A whole answer without stop sequences is the assistant text of the
// last snapshot that has one, and each snapshot repeats the whole chat so
// far: only the final one needs reading. Until "complete" the latest event
// is left where the line reader holds it (nothing is copied); then the
// complete event is read, and the one before only when the complete event
// carries no assistant text: ev.since tells it (its first bytes are the
// complete event's, then since.before), or latestData_ when a heartbeat
// came between. A long answer so costs one parse instead of one per event,
// which grew with the answer.
void AnswerReader::keepForTheWholeAnswer(const EventLine& ev) {
  if (!complete_) {
    latestInLine_ = ev.kept;
    if (ev.kept) {
      std::string().swap(latestData_);
    } else {
      latestData_.assign(ev.data);  // the line reader keeps none
    }
    return;
  }
  if (!snapshots_.Read(ev.data, true)) {
    if (latestInLine_ && ev.since.known) {
      latestData_.assign(ev.data.substr(0, ev.since.same)).append(ev.since.before);
    }
    if (!latestData_.empty()) snapshots_.Read(latestData_, true);
  }
  latestInLine_ = false;
  std::string().swap(latestData_);
}

void AnswerReader::finish() {
  ended_ = true;
  std::string finishReason;
  std::string stopSequence;
  bool jsonMissing = false;
  std::optional<api::Usage> usage;
  if (streamed_) {
    finishReason = streamed_->Finish(snapshots_.Text());
    jsonMissing = streamed_->JsonMissing() && finishReason != "tool_calls";
    stopSequence = streamed_->StopSequence();
  } else {
    // One split for the answer and its usage, and each text given back as
    // soon as what comes next holds it: a long reply is never held more
    // than twice here.
    ReasoningSplit split = SeparateReasoningAndContent(snapshots_.TakeText());
    if (sink_.WantsUsage()) usage = countUsage(counter_, prompt_, split.reasoning, split.content);
    AnswerText answer = WholeAnswerText(std::move(split), options_);
    reportWhole(sink_, answer);
    answer.content.reset();  // the sink holds it now
    finishReason = std::move(answer.finishReason);
    jsonMissing = answer.jsonMissing;
    stopSequence = std::move(answer.stopSequence);
  }
  if (jsonMissing && metrics_ != nullptr) metrics_->JsonExtractionFailed();
  if (!stopSequence.empty()) sink_.OnStopSequence(stopSequence);
  if (sink_.WantsUsage()) {
    if (!usage && streamed_ && !streamed_->Diverged()) {
      // The splitter has the last snapshot's split: not split again.
      usage = countUsage(counter_, prompt_, streamed_->SplitReasoning(), streamed_->SplitContent());
    } else if (!usage) {
      ReasoningSplit split = SeparateReasoningAndContent(snapshots_.Text());
      usage = countUsage(counter_, prompt_, split.reasoning, split.content);
    }
    sink_.OnUsage(*usage);
  }
  sink_.OnFinish(finishReason);
}

void AnswerReader::fail(Error e) {
  ended_ = true;
  stop_.Cancel();  // nothing more is read
  if (streamed_)
    streamed_->Finish(snapshots_.Text());  // text already decided goes out before the error
  sink_.OnError(e);
}

}  // namespace tavrin::upstream
