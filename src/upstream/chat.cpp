// The Gradio call behind a chat completion: the join request, the event
// stream, and the answer built from it, streamed or whole.
#include <optional>
#include <string>
#include <vector>

#include "api/json.hpp"
#include "platform/text.hpp"
#include "toolcall/detect.hpp"
#include "toolcall/stream_filter.hpp"
#include "upstream/event_stream.hpp"
#include "upstream/qwen_service.hpp"
#include "upstream/reasoning.hpp"
#include "upstream/retry.hpp"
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

// The "event_id" of the join reply: the first JSON value of the body, an
// object whose "event_id" (matched like a record field) is a non-empty text.
std::string parseEventID(std::string_view body) {
  auto v = api::ReadFirstValue(body);
  if (!v || !v->is_object()) return {};
  const boost::json::value* id = nullptr;
  for (const auto& kv : v->get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    if (key == "event_id") {
      id = &kv.value();
    } else if (id == nullptr && platform::ToLower(key) == "event_id") {
      id = &kv.value();
    }
  }
  if (id == nullptr || !id->is_string()) return {};
  return std::string(id->get_string().data(), id->get_string().size());
}

// The streamed answer: reasoning and content reported as the Space's
// snapshots grow, tool calls as the filter finds them, then the finish.
class StreamedEvents {
 public:
  explicit StreamedEvents(AnswerSink& sink) : sink_(sink) {
    onContent_ = [this](std::string_view text) {
      if (!text.empty()) sink_.OnContent(text);
    };
    onToolCall_ = [this](const api::ToolCall& tc) { sink_.OnToolCall(tc); };
  }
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
    auto split = SeparateReasoningAndContent(text.text);
    if (split.reasoning.size() > emittedReasoning_) {
      sink_.OnReasoning(std::string_view(split.reasoning).substr(emittedReasoning_));
      emittedReasoning_ = split.reasoning.size();
    }
    if (split.content.size() > emittedContent_) {
      filter_.Feed(std::string_view(split.content).substr(emittedContent_), onContent_,
                   onToolCall_);
      emittedContent_ = split.content.size();
    }
  }

  void Finish() {
    if (finished_) return;
    finished_ = true;
    filter_.Flush(onContent_, onToolCall_);
    sink_.OnFinish(filter_.HasEmittedCalls() ? "tool_calls" : "stop");
  }

 private:
  AnswerSink& sink_;
  toolcall::StreamToolCallFilter filter_;
  toolcall::OnContent onContent_;
  toolcall::OnToolCall onToolCall_;
  size_t emittedReasoning_ = 0;
  size_t emittedContent_ = 0;
  bool finished_ = false;
};

// The whole answer: the last accepted snapshot wins.
class WholeEvents {
 public:
  void OnEvent(const EventLine& ev) {
    if (errorData_) return;
    if (ev.event == "error") {
      errorData_ = std::string(ev.data);
      return;
    }
    auto text = parseAssistantText(ev.data);
    if (text.found) finalRawText_ = std::move(text.text);
  }

  void Finish(AnswerSink& sink) const {
    if (errorData_) {
      sink.OnError(Error("gradio upstream error: " + *errorData_));
      return;
    }
    auto split = SeparateReasoningAndContent(finalRawText_);
    if (!split.reasoning.empty()) sink.OnReasoning(split.reasoning);
    auto detected = toolcall::DetectToolCalls(split.content);
    if (detected.found && !detected.calls.empty()) {
      if (!detected.remaining.empty()) sink.OnContent(detected.remaining);
      for (const auto& call : detected.calls) sink.OnToolCall(call);
      sink.OnFinish("tool_calls");
    } else {
      sink.OnContent(split.content);
      sink.OnFinish("stop");
    }
  }

 private:
  std::string finalRawText_;
  std::optional<std::string> errorData_;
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
  WholeEvents whole;
  if (req.Stream) streaming.emplace(sink);
  bool opened = false;
  auto open = [&] {
    if (opened) return;
    opened = true;
    sink.OnOpen();
  };
  EventStreamReader lines;
  auto onEvent = [&](const EventLine& ev) {
    if (streaming) {
      streaming->OnEvent(ev);
    } else {
      whole.OnEvent(ev);
    }
  };
  platform::ClientHooks streamHooks;
  streamHooks.cancel = cancel;
  streamHooks.onBody = [&](std::string_view piece) {
    open();  // the stream is open: the answer begins
    lines.Feed(piece, onEvent);
  };
  auto stream = DoWithFibonacciRetry(*client, makeStream, kAttempts, streamHooks, sleep);
  if (!stream) return Error::Wrap("upstream stream error", stream.error());
  // A 200 reply with an empty body still gets a complete (empty) answer.
  open();
  if (streaming) {
    streaming->Finish();
  } else {
    whole.Finish(sink);
  }
  return Status::Ok();
}

}  // namespace tavrin::upstream
