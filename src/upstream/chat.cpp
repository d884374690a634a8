// The Gradio call behind a chat completion: the join request, the event
// stream, and the answer built from it, streamed or whole.
#include <optional>
#include <string>
#include <vector>

#include "api/json.hpp"
#include "api/record_reader.hpp"
#include "base/text.hpp"
#include "tokenizer/usage.hpp"
#include "upstream/event_stream.hpp"
#include "upstream/qwen_service.hpp"
#include "upstream/reasoning.hpp"
#include "upstream/retry.hpp"
#include "upstream/stop_sequences.hpp"
#include "upstream/streamed_answer.hpp"
#include "upstream/translate.hpp"

namespace tavrin::upstream {
namespace {

// Both Space requests are tried this many times (pauses of 1, 1, 2 and 3 s).
constexpr int kAttempts = 5;
// The join reply is one small JSON object; a longer body is not a join reply,
// and keeping all of it would let a broken Space fill memory.
constexpr size_t kMaxJoinBody = size_t{1} << 20;

// An event id as one path segment: everything but the unreserved characters
// is percent-encoded, so the Space's reply cannot change the request path.
std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One request to the Space: method, URL and the request's own header, then
// the user agent and, when there is a token, the token as a bearer token.
http_client::ClientRequest spaceRequest(std::string method, std::string url,
                                        std::pair<std::string, std::string> header,
                                        const RequestSettings& s, std::string body = {}) {
  http_client::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.push_back(std::move(header));
  req.headers.emplace_back("User-Agent", s.userAgent);
  if (!s.hfToken.empty()) req.headers.emplace_back("Authorization", "Bearer " + s.hfToken);
  req.body = std::move(body);
  return req;
}

// The join reply, {"event_id": "..."}, read as a record (api/record_reader.hpp).
struct JoinReply {
  std::string EventID;
};
const api::Field<JoinReply> kJoinReplyFields[] = {
    {"event_id",
     [](const api::JsonValue& v, JoinReply& r) { return api::ReadText(v, r.EventID, "event_id"); }},
};

// The event id of the join reply (the first JSON value of the body), or empty
// when the reply is unreadable. The id becomes a path segment of the stream
// URL, so "." and ".." (which a URL resolves to another path) are no id.
std::string parseEventID(std::string_view body) {
  JoinReply reply;
  if (!api::ReadRecord(body, reply, kJoinReplyFields, "join reply")) return {};
  std::string_view id = reply.EventID;
  if (id == "." || id == "..") return {};
  return std::move(reply.EventID);
}

// Reports the call's usage when the sink takes it: the prompt as translated,
// and the model's last reply with its reasoning in the thinking block (all of
// it: what the model wrote, before tool calls, stop sequences or JSON are
// taken out).
void reportUsage(AnswerSink& sink, const tokenizer::UsageCounter* counter, std::string_view prompt,
                 std::string_view reply) {
  if (!sink.WantsUsage()) return;
  api::Usage usage;
  if (counter != nullptr) {
    auto split = SeparateReasoningAndContent(reply);
    usage = counter->Count(prompt, tokenizer::ModelCompletion(split.reasoning, split.content));
  }
  sink.OnUsage(usage);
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

// One answer from the Space's event stream to the sink, streamed or whole.
// It opens the answer once, and ends it once: with OnFinish after Gradio's
// "complete" event or at a stop sequence, with OnError for everything else
// (the Space's error event, a stream that ended or broke before "complete",
// a time-out, a cancellation). An answer that ends before its stream does
// (error event, stop sequence) stops the transfer through stop at once.
class AnswerReader {
 public:
  // counter (may be null) and prompt count the usage when the sink wants it.
  AnswerReader(AnswerSink& sink, bool stream, AnswerOptions options, runtime::CancelSource& stop,
               const tokenizer::UsageCounter* counter, std::string_view prompt,
               UpstreamMetrics* metrics = nullptr)
      : sink_(sink),
        stop_(stop),
        options_(std::move(options)),
        counter_(counter),
        prompt_(prompt),
        metrics_(metrics) {
    if (stream) text_.emplace(receiversFor(sink), options_);
  }

  bool Opened() const { return opened_; }

  void Open() {
    if (opened_) return;
    opened_ = true;
    sink_.OnOpen();
  }

  void Feed(std::string_view piece) {
    if (ended_) return;
    Open();
    lines_.Feed(piece, [this](const EventLine& ev) { onLine(ev); });
    if (lines_.Overflowed()) {
      fail(Error("the Space sent an event longer than " +
                     std::to_string(EventStreamReader::kMaxLine >> 20) + " MiB",
                 ErrorKind::kProtocol));
    }
  }

  // All the Space has sent so far has been fed.
  void CaughtUp() {
    if (opened_ && !ended_) sink_.OnCaughtUp();
  }

  // The stream request is over: bodyError is what ended its body early.
  void End(const std::optional<Error>& bodyError) {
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

 private:
  void onLine(const EventLine& ev) {
    if (ended_) return;
    if (ev.event == "error") {
      if (!text_) {
        return fail(Error("gradio upstream error: " + std::string(ev.data), ErrorKind::kRemote));
      }
      std::string said = spaceErrorText(ev.data);
      return fail(Error(
          said.empty() ? "the Space reported an error" : "the Space reported an error: " + said,
          ErrorKind::kRemote));
    }
    if (ev.event == "heartbeat") {
      sink_.OnKeepAlive();
      return;
    }
    if (ev.event == "complete") complete_ = true;
    if (!text_ && options_.stop.empty()) return keepForTheWholeAnswer(ev.data);
    auto text = parseAssistantText(ev.data);
    if (!text.found) return;
    // Kept for the whole answer and the usage count, by a move: no copy per event.
    lastText_ = std::move(text.text);
    bool stopped = false;
    if (text_) {
      text_->Feed(lastText_);
      stopped = text_->Stopped();
    } else {
      stopped = !options_.stop.empty() &&
                CutAtStop(SeparateReasoningAndContent(lastText_).content, options_.stop).found;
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
  // far: only the final one needs reading. Until "complete" the latest
  // event is kept as it came; then the complete event is read, and the kept
  // one only when the complete event carries no assistant text. A long
  // answer so costs one parse instead of one per event, which grew with the
  // answer.
  void keepForTheWholeAnswer(std::string_view data) {
    if (!complete_) {
      latestData_.assign(data);
      return;
    }
    auto text = parseAssistantText(data);
    if (!text.found && !latestData_.empty()) text = parseAssistantText(latestData_);
    if (text.found) lastText_ = std::move(text.text);
    std::string().swap(latestData_);
  }

  void finish() {
    ended_ = true;
    std::string finishReason;
    bool jsonMissing = false;
    if (text_) {
      finishReason = text_->Finish();
      jsonMissing = text_->JsonMissing() && finishReason != "tool_calls";
    } else {
      AnswerText answer = WholeAnswerText(lastText_, options_);
      reportWhole(sink_, answer);
      finishReason = std::move(answer.finishReason);
      jsonMissing = answer.jsonMissing;
    }
    if (jsonMissing && metrics_ != nullptr) metrics_->JsonExtractionFailed();
    reportUsage(sink_, counter_, prompt_, lastText_);
    sink_.OnFinish(finishReason);
  }

  void fail(Error e) {
    ended_ = true;
    stop_.Cancel();              // nothing more is read
    if (text_) text_->Finish();  // text already decided goes out before the error
    sink_.OnError(e);
  }

  AnswerSink& sink_;
  runtime::CancelSource& stop_;
  AnswerOptions options_;
  const tokenizer::UsageCounter* counter_;
  std::string_view prompt_;
  UpstreamMetrics* metrics_;
  std::optional<StreamedAnswer> text_;  // streamed answers only
  std::string lastText_;                // the latest assistant text
  std::string latestData_;              // a whole answer's latest event, unread
  EventStreamReader lines_;
  bool opened_ = false;
  bool complete_ = false;
  bool ended_ = false;
};

}  // namespace

Status QwenService::Chat(const RequestSettings& settings, api::ChatCompletionRequest req,
                         AnswerSink& sink, const runtime::CancelToken& cancel) const {
  auto translated = TranslateRequest(*this, settings, req);
  if (!translated) return translated.error();
  const Translation& t = *translated;

  // Stops every upstream request of this call: cancelled when the caller's
  // token is (the client went away), and by the reader when the answer has
  // ended before the Space's stream did.
  runtime::CancelSource stop;
  runtime::CancelCallback follow(cancel, [&stop] { stop.Cancel(); });

  const std::string callURL = endpoint + "/gradio_api/call/chat_response";
  RequestMaker makeJoin = [&]() -> Result<http_client::ClientRequest> {
    auto req = spaceRequest("POST", callURL, {"Content-Type", "application/json"}, settings,
                            t.jsonPayload);
    req.maxBody = kMaxJoinBody;
    return req;
  };
  std::string joinBody;
  http_client::ClientHooks joinHooks;
  joinHooks.cancel = stop.Token();
  joinHooks.onBody = [&](std::string_view piece) { joinBody.append(piece); };
  auto join = DoWithFibonacciRetry(*client, makeJoin, kAttempts, joinHooks, sleep, metrics.get(),
                                   UpstreamPhase::kJoin);
  if (!join) return Error::Wrap("upstream join error", join.error());
  if (join->bodyError && join->bodyError->Is(ErrorKind::kCancelled)) {
    return Error::Wrap("upstream join error", *join->bodyError);
  }
  if (join->bodyError && join->bodyError->Is(ErrorKind::kTooLarge)) {
    // The Space's fault, not the request's: a broken reply (502), not a 413.
    return Error("upstream join error: the Space's join reply is longer than " +
                     std::to_string(kMaxJoinBody >> 20) + " MiB (" + join->bodyError->Message() +
                     ")",
                 ErrorKind::kProtocol);
  }

  std::string eventID = parseEventID(joinBody);
  if (eventID.empty()) return Error("failed to parse Gradio event ID", ErrorKind::kProtocol);

  const std::string streamURL = callURL + "/" + escapePathSegment(eventID);
  RequestMaker makeStream = [&]() -> Result<http_client::ClientRequest> {
    return spaceRequest("GET", streamURL, {"Accept", "text/event-stream"}, settings);
  };
  AnswerReader reader(sink, req.Stream, AnswerOptionsFor(req), stop, usage.get(), t.modelPrompt,
                      metrics.get());
  http_client::ClientHooks streamHooks;
  streamHooks.cancel = stop.Token();
  // The answer begins as soon as the Space's stream has answered 200.
  streamHooks.onHeaders = [&](int) { reader.Open(); };
  streamHooks.onBody = [&](std::string_view piece) { reader.Feed(piece); };
  streamHooks.onCaughtUp = [&] { reader.CaughtUp(); };
  auto stream = DoWithFibonacciRetry(*client, makeStream, kAttempts, streamHooks, sleep,
                                     metrics.get(), UpstreamPhase::kStream);
  if (!stream) {
    // The client gives an error only before a reply; once the answer has
    // begun it is the answer's failure all the same.
    if (!reader.Opened()) return Error::Wrap("upstream stream error", stream.error());
    reader.End(stream.error());
  } else {
    reader.End(stream->bodyError);
  }
  return Status::Ok();
}

}  // namespace tavrin::upstream
