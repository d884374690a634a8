// The Gradio call behind a chat completion: the join request, the event
// stream, and the answer built from it, streamed or whole.
#include <optional>
#include <string>
#include <vector>

#include "api/json.hpp"
#include "api/record_reader.hpp"
#include "platform/text.hpp"
#include "upstream/event_stream.hpp"
#include "upstream/qwen_service.hpp"
#include "upstream/reasoning.hpp"
#include "upstream/retry.hpp"
#include "upstream/streamed_answer.hpp"
#include "upstream/translate.hpp"
#include "upstream/usage.hpp"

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
platform::ClientRequest spaceRequest(std::string method, std::string url,
                                     std::pair<std::string, std::string> header,
                                     const RequestSettings& s, std::string body = {}) {
  platform::ClientRequest req;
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
  if (reply.EventID == "." || reply.EventID == "..") return {};
  return std::move(reply.EventID);
}

// Reports the call's usage when the sink takes it: the prompt as translated,
// and the model's last reply with its reasoning in the thinking block (all of
// it: what the model wrote, before tool calls, stop sequences or JSON are
// taken out).
void reportUsage(AnswerSink& sink, const UsageCounter* counter, std::string_view prompt,
                 std::string_view reply) {
  if (!sink.WantsUsage()) return;
  api::Usage usage;
  if (counter != nullptr) {
    auto split = SeparateReasoningAndContent(reply);
    usage = counter->Count(prompt, ModelCompletion(split.reasoning, split.content));
  }
  sink.OnUsage(usage);
}

// The streamed answer: reasoning, content and tool calls reported as soon
// as the Space's snapshots decide them, then the usage and the finish.
class StreamedEvents {
 public:
  StreamedEvents(AnswerSink& sink, AnswerOptions options, const UsageCounter* counter,
                 std::string_view prompt)
      : sink_(sink),
        counter_(counter),
        prompt_(prompt),
        answer_({[this](std::string_view text) { sink_.OnReasoning(text); },
                 [this](std::string_view text) { sink_.OnContent(text); },
                 [this](const api::ToolCall& tc) { sink_.OnToolCall(tc); }},
                std::move(options)) {}
  // The callbacks hold this object's address.
  StreamedEvents(const StreamedEvents&) = delete;
  StreamedEvents& operator=(const StreamedEvents&) = delete;

  void OnEvent(const EventLine& ev) {
    if (finished_) return;
    if (ev.event == "error") {
      // The error's data is not passed on; the answer ends normally.
      Finish();
      return;
    }
    auto text = parseAssistantText(ev.data);
    if (!text.found) return;
    answer_.Feed(text.text);
    // Kept for the usage count, by a move: no copy per event.
    lastReply_ = std::move(text.text);
  }

  // A stop sequence settled the answer: the rest of the stream is not needed.
  bool Complete() const { return answer_.Stopped(); }

  void Finish() {
    if (finished_) return;
    finished_ = true;
    std::string_view reason = answer_.Finish();
    reportUsage(sink_, counter_, prompt_, lastReply_);
    sink_.OnFinish(reason);
  }

 private:
  AnswerSink& sink_;
  const UsageCounter* counter_;
  std::string_view prompt_;
  std::string lastReply_;
  StreamedAnswer answer_;
  bool finished_ = false;
};

// The whole answer: the last accepted snapshot wins, or the first whose
// content holds a stop sequence.
class WholeEvents {
 public:
  explicit WholeEvents(AnswerOptions options) : options_(std::move(options)) {}

  void OnEvent(const EventLine& ev) {
    if (errorData_ || stopped_) return;
    if (ev.event == "error") {
      errorData_ = std::string(ev.data);
      return;
    }
    auto text = parseAssistantText(ev.data);
    if (!text.found) return;
    finalRawText_ = std::move(text.text);
    if (!options_.stop.empty()) {
      stopped_ = CutAtStop(SeparateReasoningAndContent(finalRawText_).content, options_.stop).found;
    }
  }

  bool Complete() const { return stopped_; }

  void Finish(AnswerSink& sink, const UsageCounter* counter, std::string_view prompt) const {
    if (errorData_) {
      sink.OnError(Error("gradio upstream error: " + *errorData_));
      return;
    }
    AnswerText answer = WholeAnswerText(finalRawText_, options_);
    if (!answer.reasoning.empty()) sink.OnReasoning(answer.reasoning);
    if (answer.content) sink.OnContent(*answer.content);
    for (const auto& call : answer.toolCalls) sink.OnToolCall(call);
    reportUsage(sink, counter, prompt, finalRawText_);
    sink.OnFinish(answer.finishReason);
  }

 private:
  AnswerOptions options_;
  std::string finalRawText_;
  std::optional<std::string> errorData_;
  bool stopped_ = false;
};

}  // namespace

Status QwenService::Chat(const RequestSettings& settings, api::ChatCompletionRequest req,
                         AnswerSink& sink, const platform::CancelToken& cancel) const {
  auto translated = TranslateRequest(*this, settings, req);
  if (!translated) return translated.error();
  const Translation& t = *translated;

  const std::string callURL = endpoint + "/gradio_api/call/chat_response";
  RequestMaker makeJoin = [&]() -> Result<platform::ClientRequest> {
    return spaceRequest("POST", callURL, {"Content-Type", "application/json"}, settings,
                        t.jsonPayload);
  };
  std::string joinBody;
  platform::ClientHooks joinHooks;
  joinHooks.cancel = cancel;
  joinHooks.onBody = [&](std::string_view piece) {
    if (joinBody.size() < kMaxJoinBody)
      joinBody.append(piece.substr(0, kMaxJoinBody - joinBody.size()));
  };
  auto join = DoWithFibonacciRetry(*client, makeJoin, kAttempts, joinHooks, sleep);
  if (!join) return Error::Wrap("upstream join error", join.error());

  std::string eventID = parseEventID(joinBody);
  if (eventID.empty()) return Error("failed to parse Gradio event ID", ErrorKind::kProtocol);

  const std::string streamURL = callURL + "/" + escapePathSegment(eventID);
  RequestMaker makeStream = [&]() -> Result<platform::ClientRequest> {
    return spaceRequest("GET", streamURL, {"Accept", "text/event-stream"}, settings);
  };
  std::optional<StreamedEvents> streaming;
  WholeEvents whole(AnswerOptionsFor(req));
  if (req.Stream) streaming.emplace(sink, AnswerOptionsFor(req), usage.get(), t.modelPrompt);
  // Closes the Space's transfer once the answer is complete before the
  // stream's end (a stop sequence), and when the client goes away.
  platform::CancelSource transfer;
  platform::CancelCallback clientGone(cancel, [&transfer] { transfer.Cancel(); });
  bool complete = false;
  bool opened = false;
  auto open = [&] {
    if (opened) return;
    opened = true;
    sink.OnOpen();
  };
  EventStreamReader lines;
  auto onEvent = [&](const EventLine& ev) {
    if (complete) return;
    if (streaming) {
      streaming->OnEvent(ev);
    } else {
      whole.OnEvent(ev);
    }
    if (streaming ? streaming->Complete() : whole.Complete()) {
      complete = true;
      transfer.Cancel();
    }
  };
  platform::ClientHooks streamHooks;
  streamHooks.cancel = transfer.Token();
  streamHooks.onBody = [&](std::string_view piece) {
    open();  // the stream is open: the answer begins
    lines.Feed(piece, onEvent);
  };
  auto stream = DoWithFibonacciRetry(*client, makeStream, kAttempts, streamHooks, sleep);
  if (!stream && !complete) return Error::Wrap("upstream stream error", stream.error());
  // A 200 reply with an empty body still gets a complete (empty) answer.
  open();
  if (streaming) {
    streaming->Finish();
  } else {
    whole.Finish(sink, usage.get(), t.modelPrompt);
  }
  return Status::Ok();
}

}  // namespace tavrin::upstream
