// The service: the model list, the service's construction and the Gradio
// call behind a chat completion (the join request, then the event stream that
// the answer reader turns into the answer).
#include "upstream/qwen_service.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/record_reader.hpp"
#include "base/clock.hpp"
#include "base/hex.hpp"
#include "http_client/beast_client.hpp"
#include "socks/socks5_dialer.hpp"
#include "upstream/answer_reader.hpp"
#include "upstream/retry.hpp"
#include "upstream/space_failover.hpp"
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
      base::AppendHex(out, c, base::HexCase::kUpper);
    }
  }
  return out;
}

// One request to the Space: method, URL and the request's own header, then
// the user agent and, when there is a token, the token as a bearer token.
http_client::ClientRequest spaceRequest(std::string method, std::string url,
                                        std::pair<std::string, std::string> header,
                                        const api::RequestSettings& s,
                                        std::shared_ptr<const std::string> body = nullptr) {
  http_client::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.push_back(std::move(header));
  req.headers.emplace_back("User-Agent", s.userAgent);
  if (!s.hfToken.empty()) req.headers.emplace_back("Authorization", "Bearer " + s.hfToken);
  req.sharedBody = std::move(body);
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

}  // namespace

std::vector<api::ModelItem> QwenService::ListModels() const {
  int64_t now = base::UnixNow();
  std::string primaryID = modelName.empty() ? std::string(kDefaultModelName) : modelName;
  // The fixed ids are listed even when primaryID is one of them.
  return {
      {primaryID, "model", now, "qwen"},
      {"qwen3.8-flash-next", "model", now, "qwen"},
      {"qwen-flash-next", "model", now, "qwen"},
      {"qwen-flash", "model", now, "qwen"},
  };
}

std::shared_ptr<QwenService> NewQwenService(std::string endpoint, std::string modelName,
                                            std::string socksProxy, bool enableThinking,
                                            size_t maxIdle) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();

  // 300 s per attempt, 10 s connect and TLS, idle ones closed after 90 s.
  http_client::BeastClientOptions options;
  options.maxIdle = maxIdle;
  if (!socksProxy.empty()) {
    // Every new connection, the first and each after idle ones expire, is
    // tunnelled; the proxy URL keys the pool.
    options.dial = socks::MakeSOCKS5DialHook(socksProxy);
    options.dialKey = socksProxy;
  }

  auto svc = std::make_shared<QwenService>();
  svc->endpoint = std::move(endpoint);
  svc->modelName = modelName.empty() ? std::string(kDefaultModelName) : std::move(modelName);
  svc->enableThinking = enableThinking;
  svc->client = std::make_shared<http_client::BeastClient>(std::move(options));
  return svc;
}

namespace {

// What a call sends, counts and reads its answer with, made once for all
// the Spaces it may try.
struct CallText {
  // The join's body, shared by every attempt; null once the answer has said
  // anything, when no other Space will be asked (ChatOverSpaces).
  std::shared_ptr<const std::string> payload;
  const tokenizer::PromptTurns* prompt = nullptr;  // null when the answer reports no usage
  bool streamed = false;
  AnswerOptions options;
  // The answer reader of the Space being read, while its stream lasts: it
  // is the largest part of what a held stream keeps, and here it takes no
  // room in the frames that wait for the Space's next bytes.
  std::optional<AnswerReader> reader;
};

// One Space's answer on its way to inner: its first reasoning, text or tool
// call lets the join's body go, which may be as long as the conversation
// and would otherwise stay as long as the stream does.
class PayloadReleasingSink final : public ForwardingSink {
 public:
  PayloadReleasingSink(AnswerSink& inner, std::shared_ptr<const std::string>& payload)
      : ForwardingSink(inner), payload_(payload) {}

  void OnReasoning(std::string_view text) override {
    payload_.reset();
    ForwardingSink::OnReasoning(text);
  }
  void OnContent(std::string_view text) override {
    payload_.reset();
    ForwardingSink::OnContent(text);
  }
  void OnToolCall(const api::ToolCall& call) override {
    payload_.reset();
    ForwardingSink::OnToolCall(call);
  }

 private:
  std::shared_ptr<const std::string>& payload_;
};

constexpr std::string_view kCallPath = "/gradio_api/call/chat_response";

// The join request of a Gradio call on the Space at endpoint: the event id
// its stream is read by. Out of line, so that what the join alone needs
// takes no room in the frame that reads the stream.
[[gnu::noinline]] Result<std::string> joinCall(const QwenService& svc, std::string_view endpoint,
                                               const CallText& t,
                                               const api::RequestSettings& settings,
                                               const runtime::CancelToken& stop) {
  const std::string callURL = std::string(endpoint).append(kCallPath);
  RequestMaker makeJoin = [&]() -> Result<http_client::ClientRequest> {
    auto req =
        spaceRequest("POST", callURL, {"Content-Type", "application/json"}, settings, t.payload);
    req.maxBody = kMaxJoinBody;
    return req;
  };
  std::string joinBody;
  http_client::ClientHooks joinHooks;
  joinHooks.cancel = stop;
  joinHooks.onBody = [&](std::string_view piece) { joinBody.append(piece); };
  auto join = DoWithFibonacciRetry(*svc.client, makeJoin, kAttempts, joinHooks, svc.sleep,
                                   svc.metrics.get(), UpstreamPhase::kJoin);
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
  return eventID;
}

// The stream request of a call is over: its outcome ends the answer, or is
// the call's error when no answer began. Out of line, as joinCall is.
[[gnu::noinline]] Status endAnswer(AnswerReader& reader,
                                   const Result<http_client::ClientResponse>& stream) {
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

// One Gradio call on the Space at endpoint, reported to outer, as Chat tells.
Status callSpace(const QwenService& svc, std::string_view endpoint, CallText& t,
                 const api::RequestSettings& settings, AnswerSink& outer,
                 const runtime::CancelToken& cancel) {
  // Stops every upstream request of this call: cancelled when the caller's
  // token is (the client went away), and by the reader when the answer has
  // ended before the Space's stream did.
  runtime::CancelSource stop;
  runtime::CancelCallback follow(cancel, [&stop] { stop.Cancel(); });

  auto eventID = joinCall(svc, endpoint, t, settings, stop.Token());
  if (!eventID) return std::move(eventID).error();

  RequestMaker makeStream = [&]() -> Result<http_client::ClientRequest> {
    std::string url = std::string(endpoint).append(kCallPath).append("/");
    url += escapePathSegment(*eventID);
    return spaceRequest("GET", std::move(url), {"Accept", "text/event-stream"}, settings);
  };
  PayloadReleasingSink sink(outer, t.payload);
  AnswerReader& reader = t.reader.emplace(sink, t.streamed, t.options, stop, svc.usage.get(),
                                          t.prompt, svc.metrics.get());
  // The reader goes with this call: it refers to the sink and stop above.
  struct LetGo {
    std::optional<AnswerReader>& reader;
    ~LetGo() { reader.reset(); }
  } letGo{t.reader};
  http_client::ClientHooks streamHooks;
  streamHooks.cancel = stop.Token();
  // The answer begins as soon as the Space's stream has answered 200.
  streamHooks.onHeaders = [&reader](int) { reader.Open(); };
  streamHooks.onBody = [&reader](std::string_view piece) { reader.Feed(piece); };
  streamHooks.onCaughtUp = [&reader] { reader.CaughtUp(); };
  auto stream = DoWithFibonacciRetry(*svc.client, makeStream, kAttempts, streamHooks, svc.sleep,
                                     svc.metrics.get(), UpstreamPhase::kStream);
  return endAnswer(reader, stream);
}

// What a chat keeps while its answer streams. It lives on the heap: the
// frames that wait for the Space's next bytes stay small, and a held
// stream's stack a few pages.
struct ChatCall {
  Translation translation;
  api::MessageList messages;  // kept only to count the prompt
  std::optional<ModelPrompt> prompt;
  CallText text;
};

// The call for req, translated; what the call does not keep of req is let
// go. Out of line: the translation's temporaries take no room in Chat's
// frame, which waits as long as the stream runs.
[[gnu::noinline]] Result<std::unique_ptr<ChatCall>> prepareCall(
    const QwenService& svc, const api::RequestSettings& settings, api::ChatCompletionRequest& req,
    bool wantsUsage) {
  auto call = std::make_unique<ChatCall>();
  {
    auto translated = TranslateRequest(svc, settings, req);
    if (!translated) return translated.error();
    call->translation = std::move(translated).value();
  }
  // The messages live on in the payload, and an answer that reports usage
  // counts its prompt on them at the end; the rest of the request (the
  // tools' schemas, often the largest part of an agent's request), and the
  // messages when no usage is reported, are let go for as long as the
  // stream runs.
  if (wantsUsage) {
    call->messages = std::move(req.Messages);
    call->prompt.emplace(call->messages, call->translation);
  }
  CallText& t = call->text;
  t.payload = std::make_shared<const std::string>(std::move(call->translation.jsonPayload));
  t.prompt = call->prompt ? &*call->prompt : nullptr;
  t.streamed = req.Stream;
  t.options = AnswerOptionsFor(req);
  req = {};
  return call;
}

}  // namespace

Status QwenService::Chat(const api::RequestSettings& settings, api::ChatCompletionRequest&& req,
                         AnswerSink& sink, const runtime::CancelToken& cancel) const {
  auto prepared = prepareCall(*this, settings, req, sink.WantsUsage());
  if (!prepared) return std::move(prepared).error();
  std::unique_ptr<ChatCall> call = std::move(*prepared);
  CallText& t = call->text;
  if (!spaces) return callSpace(*this, endpoint, t, settings, sink, cancel);
  return ChatOverSpaces(*spaces, sink, cancel, [&](std::string_view space, AnswerSink& s) {
    return callSpace(*this, space, t, settings, s, cancel);
  });
}

}  // namespace tavrin::upstream
