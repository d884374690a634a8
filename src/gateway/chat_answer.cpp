#include "gateway/chat_answer.hpp"

#include "api/json.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "gateway/request_log.hpp"

namespace tavrin::gateway {
namespace {

std::string newCompletionID() { return "chatcmpl-" + base::GenerateUUID(); }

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
    default:
      return "upstream_error";
  }
}

std::string ClientErrorText(std::string_view message) {
  if (message.size() <= kMaxClientErrorText) return std::string(message);
  size_t cut = kMaxClientErrorText;
  // Not inside a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  std::string out(message.substr(0, cut));
  out += " [cut]";
  return out;
}

void WriteUpstreamError(http_server::ResponseWriter& w, const Error& error) {
  base::Log("Chat completion error: " + error.Message() + " request_id=" + RequestID(w));
  if (error.Is(ErrorKind::kTooLarge)) {  // the request, not the Space, is at fault
    http_server::WriteError(w, 413, "Request too large: " + ClientErrorText(error.Message()));
    return;
  }
  http_server::WriteError(w, 502, "Upstream gateway error: " + ClientErrorText(error.Message()));
}

StreamedChatAnswer::StreamedChatAnswer(http_server::ResponseWriter& w, std::string model,
                                       bool includeUsage)
    : w_(w), model_(std::move(model)), includeUsage_(includeUsage) {}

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
  flush();
}

void StreamedChatAnswer::OnError(const Error& error) {
  // Not begun: the client can still get a status of its own.
  if (!streamer_) {
    WriteUpstreamError(w_, error);
    return;
  }
  base::Log("Chat completion error: " + error.Message() + " request_id=" + RequestID(w_));
  std::string event = "data: ";
  api::JsonWriter j(event);
  j.BeginObject();
  j.Key("error");
  j.BeginObject();
  j.Key("message");
  j.String(error.Message());
  j.Key("type");
  j.String("upstream_error");
  j.Key("code");
  j.String(ErrorCode(error));
  j.EndObject();
  j.EndObject();
  event += "\n\n";
  w_.Write(event);
  streamer_->Done();
  flush();
}

WholeChatAnswer::WholeChatAnswer(http_server::ResponseWriter& w, std::string model)
    : w_(w), model_(std::move(model)) {}

void WholeChatAnswer::OnOpen() {
  completionID_ = newCompletionID();
  created_ = base::UnixNow();
}

void WholeChatAnswer::OnReasoning(std::string_view text) { out_.ReasoningContent.append(text); }

void WholeChatAnswer::OnContent(std::string_view text) {
  if (!content_) content_.emplace();
  content_->append(text);
}

void WholeChatAnswer::OnToolCall(const api::ToolCall& call) { out_.ToolCalls.push_back(call); }

void WholeChatAnswer::OnFinish(std::string_view reason) {
  out_.FinishReason = std::string(reason);
  if (content_) out_.Content = boost::json::string(*content_);
  api::WriteCompletionResponse(w_, completionID_, created_, model_, out_);
}

void WholeChatAnswer::OnError(const Error& error) { WriteUpstreamError(w_, error); }

}  // namespace tavrin::gateway
