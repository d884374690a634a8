#include "gateway/chat_answer.hpp"

#include "api/json.hpp"
#include "api/responses.hpp"
#include "base/clock.hpp"
#include "base/uuid.hpp"

namespace tavrin::gateway {
namespace {

// OpenAI's chat API takes up to four stop sequences.
constexpr size_t kMaxStopSequences = 4;

std::string newCompletionID() { return "chatcmpl-" + base::GenerateUUID(); }

// A chat request: its answer is written by the chat API's own sinks.
class ChatCompletionsCall final : public ChatCall {
 public:
  std::unique_ptr<upstream::AnswerSink> StreamedSink(http_server::ResponseWriter& w,
                                                     std::string model) const override {
    return std::make_unique<StreamedChatAnswer>(w, std::move(model),
                                                chat.StreamOptions.IncludeUsage, jsonErrors);
  }
  std::unique_ptr<upstream::AnswerSink> WholeSink(http_server::ResponseWriter& w,
                                                  std::string model) const override {
    return std::make_unique<WholeChatAnswer>(w, std::move(model), jsonErrors);
  }

  bool jsonErrors = false;  // AcceptsJsonErrors of the request
};

// The refusal of a failure before anything was written, in the shape the client reads.
Refusal upstreamRefusal(const Error& error, bool json) {
  Refusal r = UpstreamRefusal(error);
  r.json = json;
  return r;
}

}  // namespace

std::string_view ErrorCode(const Error& error) {
  switch (error.Kind()) {
    case ErrorKind::kRemote:
      return "space_error";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kClosed:
      return "stream_closed";
    case ErrorKind::kProtocol:
      return "protocol_error";
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kRateLimit:
      return "rate_limit_exceeded";
    default:
      return "upstream_error";
  }
}

void WriteAccessKeyError(http_server::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("WWW-Authenticate", "Bearer");
  w.WriteHeader(401);
  w.Write(R"({"error":{"message":"Missing or invalid access key: send it as Authorization: Bearer )"
          R"(<key> or in the api-key header","type":"invalid_request_error",)"
          R"("code":"invalid_api_key"}})"
          "\n");
}

void WriteChatError(http_server::ResponseWriter& w, const Refusal& refusal) {
  if (refusal.status == 401) return WriteAccessKeyError(w);
  MarkFinal(w, refusal);
  SetRetryAfter(w, refusal);
  // OpenAI's rate-limit error, which the SDKs raise as RateLimitError, in
  // JSON whatever the client reads.
  if (!refusal.json && refusal.status != 429) {
    return http_server::WriteError(w, refusal.status, refusal.message);
  }
  WriteOpenAIError(w, refusal.status, refusal.message, OpenAIErrorType(refusal.status),
                   refusal.code, refusal.param);
}

Decoded ChatCompletionsApi::Decode(const http_server::Request& r) const {
  auto req = api::DecodeChatCompletionRequest(r.body);
  http_server::ReleaseBody(r);  // all of it is in req now
  if (!req) return Refusal{400, "Invalid JSON request: " + req.error().Message(), ""};
  if (req->Messages.empty()) return Refusal{400, "messages array must not be empty", ""};
  // The Space gives one reply per call; n > 1 would need as many calls.
  if (req->N && *req->N != 1) return Refusal{400, "n must be 1: only one choice is supported", ""};
  if (req->Stop.size() > kMaxStopSequences) {
    return Refusal{400, "stop takes at most 4 sequences", ""};
  }
  auto call = std::make_unique<ChatCompletionsCall>();
  call->chat = std::move(req).value();
  call->jsonErrors = AcceptsJsonErrors(r);
  return call;
}

StreamedChatAnswer::StreamedChatAnswer(http_server::ResponseWriter& w, std::string model,
                                       bool includeUsage, bool jsonErrors)
    : w_(w), model_(std::move(model)), includeUsage_(includeUsage), jsonErrors_(jsonErrors) {}

void StreamedChatAnswer::flush() {
  if (http_server::Flusher* f = w_.GetFlusher()) f->Flush();
}

void StreamedChatAnswer::OnOpen() {
  if (streamer_) return;
  // No flusher for the streamer: this answer decides when chunks leave.
  streamer_.emplace(api::NewStreamer(w_, nullptr, newCompletionID(), base::UnixNow(), model_));
  streamer_->Role();
  flush();  // the client sees the answer begin as soon as the Space's stream does
}

void StreamedChatAnswer::OnKeepAlive() {
  // Bytes sent before OnOpen would take from OnError the chance to answer with a status.
  if (!streamer_) return;
  // A comment line: event-stream readers skip it, idle timers of proxies
  // between here and the client see traffic.
  w_.Write(": keep-alive\n\n");
  flush();
}

void StreamedChatAnswer::OnReasoning(std::string_view text) {
  if (streamer_) streamer_->Reasoning(text);
}

void StreamedChatAnswer::OnContent(std::string_view text) {
  if (streamer_ && !text.empty()) streamer_->Content(text);
}

void StreamedChatAnswer::OnToolCall(const api::ToolCall& call) {
  if (streamer_) streamer_->ToolCallDelta(call);
}

void StreamedChatAnswer::OnFinish(std::string_view reason) {
  if (!streamer_) return;
  streamer_->Finish(reason);
  if (includeUsage_) streamer_->Usage(usage_);
  streamer_->Done();
  // Not flushed: the response's end follows at once and takes these last
  // chunks with the chunked terminator, in one write.
}

void StreamedChatAnswer::OnError(const Error& error) {
  // Not begun: the client can still get a status of its own.
  if (!streamer_) {
    WriteChatError(w_, upstreamRefusal(error, jsonErrors_));
    return;
  }
  std::string event = "data: ";
  api::JsonWriter j(event);
  j.BeginObject();
  j.Key("error");
  j.BeginObject();
  j.Key("message");
  j.String(error.Message());
  j.Key("type");
  j.String(error.Kind() == ErrorKind::kRateLimit ? kRateLimitType : "upstream_error");
  j.Key("code");
  j.String(ErrorCode(error));
  j.EndObject();
  j.EndObject();
  event += "\n\n";
  w_.Write(event);
  streamer_->Done();  // leaves with the response's end, as a finish does
}

WholeChatAnswer::WholeChatAnswer(http_server::ResponseWriter& w, std::string model, bool jsonErrors)
    : w_(w), model_(std::move(model)), jsonErrors_(jsonErrors) {}

void WholeChatAnswer::OnOpen() {
  completionID_ = newCompletionID();
  created_ = base::UnixNow();
}

void WholeChatAnswer::OnReasoning(std::string_view text) { out_.ReasoningContent.append(text); }

void WholeChatAnswer::OnContent(std::string_view text) {
  if (!out_.Content.is_string()) out_.Content.emplace_string();
  out_.Content.get_string().append(text);
}

void WholeChatAnswer::OnToolCall(const api::ToolCall& call) { out_.ToolCalls.push_back(call); }

void WholeChatAnswer::OnFinish(std::string_view reason) {
  out_.FinishReason = std::string(reason);
  api::WriteCompletionResponse(w_, completionID_, created_, model_, std::move(out_));
}

void WholeChatAnswer::OnError(const Error& error) {
  WriteChatError(w_, upstreamRefusal(error, jsonErrors_));
}

}  // namespace tavrin::gateway
