#include "gateway/chat_answer.hpp"

#include <chrono>

#include "gateway/request_log.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"

namespace tavrin::gateway {
namespace {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string newCompletionID() { return "chatcmpl-" + platform::GenerateUUID(); }

}  // namespace

void WriteUpstreamError(platform::ResponseWriter& w, const Error& error) {
  platform::Log("Chat completion error: " + error.Message() + " request_id=" + RequestID(w));
  if (error.Is(ErrorKind::kTooLarge)) {  // the request, not the Space, is at fault
    platform::WriteError(w, 413, "Request too large: " + error.Message());
    return;
  }
  platform::WriteError(w, 502, "Upstream gateway error: " + error.Message());
}

StreamedChatAnswer::StreamedChatAnswer(platform::ResponseWriter& w, std::string model,
                                       bool includeUsage)
    : w_(w), model_(std::move(model)), includeUsage_(includeUsage) {}

void StreamedChatAnswer::OnOpen() {
  if (streamer_) return;
  streamer_.emplace(api::NewStreamer(w_, w_.GetFlusher(), newCompletionID(), unixNow(), model_));
  streamer_->Role();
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
}

void StreamedChatAnswer::OnError(const Error& error) {
  // Not begun: the client can still get a status of its own.
  if (!streamer_) {
    WriteUpstreamError(w_, error);
    return;
  }
  platform::Log("Chat completion error: " + error.Message() + " request_id=" + RequestID(w_));
  streamer_->Finish("stop");
  streamer_->Done();
}

WholeChatAnswer::WholeChatAnswer(platform::ResponseWriter& w, std::string model)
    : w_(w), model_(std::move(model)) {}

void WholeChatAnswer::OnOpen() {
  completionID_ = newCompletionID();
  created_ = unixNow();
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
