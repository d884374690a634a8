#include "gateway/messages_answer.hpp"

#include <memory>

#include "api/json.hpp"
#include "api/messages_request.hpp"
#include "base/text.hpp"
#include "upstream/translate.hpp"

namespace tavrin::gateway {
namespace {

std::string newSignature() { return api::NewMessagesID("sig_"); }

// A Messages request: what its answer needs besides the chat request.
class MessagesCall final : public ChatCall {
 public:
  MessagesCall(std::string asked, int64_t maxTokens, bool omitThinking)
      : asked_(std::move(asked)), maxTokens_(maxTokens), omitThinking_(omitThinking) {}

  std::unique_ptr<upstream::AnswerSink> StreamedSink(http_server::ResponseWriter& w,
                                                     std::string model) const override {
    return std::make_unique<StreamedMessagesAnswer>(w, named(std::move(model)), maxTokens_,
                                                    omitThinking_);
  }
  std::unique_ptr<upstream::AnswerSink> WholeSink(http_server::ResponseWriter& w,
                                                  std::string model) const override {
    return std::make_unique<WholeMessagesAnswer>(w, named(std::move(model)), maxTokens_,
                                                 omitThinking_);
  }

 private:
  // The answer names the model the client asked for; the Space's does the work.
  std::string named(std::string resolved) const {
    return base::TrimSpace(asked_).empty() ? std::move(resolved) : asked_;
  }

  std::string asked_;
  int64_t maxTokens_;
  bool omitThinking_;
};

}  // namespace

void WriteMessagesError(http_server::ResponseWriter& w, int status, std::string_view type,
                        std::string_view message) {
  http_server::WriteJson(w, status, api::MessagesErrorBody(type, message));
}

std::string_view MessagesErrorType(int status) {
  switch (status) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:  // a refusal to serve more now: the client should slow down
      return "rate_limit_error";
    case 529:
      return "overloaded_error";
    default:
      return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

void WriteMessagesRefusal(http_server::ResponseWriter& w, const Refusal& refusal) {
  // A refusal for now (429, rate_limit_error) says when to come back; a final
  // upstream failure tells the SDKs not to add attempts of their own.
  SetRetryAfter(w, refusal);
  MarkFinal(w, refusal);
  WriteMessagesError(w, refusal.status, MessagesErrorType(refusal.status), refusal.message);
}

Decoded MessagesApi::Decode(const http_server::Request& r) const {
  auto req = api::DecodeMessagesRequest(r.body);
  http_server::ReleaseBody(r);  // all of it is in req now
  if (!req) return Refusal{400, "Invalid JSON request: " + req.error().Message(), ""};
  auto chat = api::ChatRequestFromMessages(*req);
  if (!chat) return Refusal{400, chat.error().Message(), ""};
  auto call = std::make_unique<MessagesCall>(
      std::move(req->Model), upstream::ResolveMaxTokens(*chat), req->Thinking.Display == "omitted");
  call->chat = std::move(chat).value();
  return call;
}

std::string_view StopReason(std::string_view finishReason, std::string_view stopSequence,
                            int64_t outputTokens, int64_t maxTokens) {
  if (finishReason == "tool_calls") return "tool_use";
  if (!stopSequence.empty()) return "stop_sequence";
  // The Space says nothing of why it stopped; an answer that used its whole
  // limit was cut by it.
  if (maxTokens > 0 && outputTokens >= maxTokens) return "max_tokens";
  return "end_turn";
}

StreamedMessagesAnswer::StreamedMessagesAnswer(http_server::ResponseWriter& w, std::string model,
                                               int64_t maxTokens, bool omitThinking)
    : w_(w), model_(std::move(model)), maxTokens_(maxTokens), omitThinking_(omitThinking) {}

void StreamedMessagesAnswer::flush() {
  if (!out_.empty()) {
    w_.Write(out_);
    out_.clear();
  }
  if (auto* f = w_.GetFlusher()) f->Flush();
}

void StreamedMessagesAnswer::OnOpen() {
  if (begun_) return;
  begun_ = true;
  auto& h = w_.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  api::MessageObject m;
  m.ID = api::NewMessagesID("msg_");
  m.Model = model_;
  api::AppendMessageStart(out_, m);
  flush();  // the client sees the answer begin as soon as the Space's stream does
}

void StreamedMessagesAnswer::OnKeepAlive() {
  if (!begun_) return;
  api::AppendPing(out_);
  flush();
}

void StreamedMessagesAnswer::open(Kind kind) {
  if (blockOpen_ && openKind_ == kind) return;
  closeBlock();
  blockOpen_ = true;
  openKind_ = kind;
  api::MessageBlock block;
  block.kind = kind;
  api::AppendBlockStart(out_, ++index_, block);
}

void StreamedMessagesAnswer::closeBlock() {
  if (!blockOpen_) return;
  blockOpen_ = false;
  if (openKind_ == Kind::kThinking) api::AppendSignatureDelta(out_, index_, newSignature());
  api::AppendBlockStop(out_, index_);
}

void StreamedMessagesAnswer::OnReasoning(std::string_view text) {
  if (!begun_ || text.empty()) return;
  open(Kind::kThinking);
  if (!omitThinking_) api::AppendTextDelta(out_, index_, Kind::kThinking, text);
}

void StreamedMessagesAnswer::OnContent(std::string_view text) {
  if (!begun_ || text.empty()) return;
  open(Kind::kText);
  api::AppendTextDelta(out_, index_, Kind::kText, text);
}

void StreamedMessagesAnswer::OnToolCall(const api::ToolCall& call) {
  if (!begun_) return;
  closeBlock();
  api::MessageBlock block;
  block.kind = Kind::kToolUse;
  block.ID = api::NewMessagesID("toolu_");
  block.Name = call.Function.Name;
  api::AppendBlockStart(out_, ++index_, block);
  // The filter hands over whole calls: the input goes out as one delta, in
  // the form the whole answer gives it.
  if (auto input = api::EncodeCompact(api::ToolInput(call.Function.Arguments))) {
    api::AppendInputJsonDelta(out_, index_, *input);
  }
  api::AppendBlockStop(out_, index_);
}

void StreamedMessagesAnswer::OnFinish(std::string_view reason) {
  if (!begun_) return;
  closeBlock();
  api::MessageUsage usage{usage_.PromptTokens, usage_.CompletionTokens};
  std::string_view stop = StopReason(reason, stopSequence_, usage.OutputTokens, maxTokens_);
  api::AppendMessageDelta(out_, stop, stop == "stop_sequence" ? stopSequence_ : "", usage);
  api::AppendMessageStop(out_);
  flush();
}

void StreamedMessagesAnswer::OnError(const Error& error) {
  if (!begun_) {
    WriteMessagesRefusal(w_, UpstreamRefusal(error));
    return;
  }
  // What was streamed stays; the SDKs raise the error event as an APIError.
  api::AppendErrorEvent(out_, MessagesErrorType(UpstreamRefusal(error).status),
                        ClientErrorText(error.Message()));
  flush();
}

WholeMessagesAnswer::WholeMessagesAnswer(http_server::ResponseWriter& w, std::string model,
                                         int64_t maxTokens, bool omitThinking)
    : w_(w), model_(std::move(model)), maxTokens_(maxTokens), omitThinking_(omitThinking) {}

void WholeMessagesAnswer::OnFinish(std::string_view reason) {
  using Kind = api::MessageBlock::Kind;
  api::MessageObject m;
  m.ID = api::NewMessagesID("msg_");
  m.Model = model_;
  if (!reasoning_.empty()) {
    auto& b = m.Content.emplace_back();
    b.kind = Kind::kThinking;
    if (!omitThinking_) b.Text = std::move(reasoning_);
    b.Signature = newSignature();
  }
  if (!content_.empty()) {
    auto& b = m.Content.emplace_back();
    b.kind = Kind::kText;
    b.Text = std::move(content_);
  }
  for (auto& call : calls_) {
    auto& b = m.Content.emplace_back();
    b.kind = Kind::kToolUse;
    b.ID = api::NewMessagesID("toolu_");
    b.Name = std::move(call.Function.Name);
    b.Input = std::move(call.Function.Arguments);
  }
  m.Usage = {usage_.PromptTokens, usage_.CompletionTokens};
  m.StopReason = std::string(StopReason(reason, stopSequence_, m.Usage.OutputTokens, maxTokens_));
  if (m.StopReason == "stop_sequence") m.StopSequence = stopSequence_;
  std::string body;
  api::JsonWriter j(body);
  api::WriteJson(j, m);
  if (!j.status()) {
    WriteMessagesError(w_, 500, "api_error", "the message could not be written as JSON");
    return;
  }
  body.push_back('\n');
  w_.Header().Set("Content-Type", "application/json");
  w_.WriteHeader(200);
  w_.Write(body);
}

void WholeMessagesAnswer::OnError(const Error& error) {
  WriteMessagesRefusal(w_, UpstreamRefusal(error));
}

}  // namespace tavrin::gateway
