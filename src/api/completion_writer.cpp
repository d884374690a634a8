#include "api/completion_writer.hpp"

namespace tavrin::api {

void WriteCompletionResponse(http_server::ResponseWriter& w, std::string_view completionID,
                             int64_t created, std::string_view model, FinalOutput out) {
  Result<std::string> body = [&] {
    ChatCompletionResponse resp;
    resp.ID = completionID;
    resp.Object = "chat.completion";
    resp.Created = created;
    resp.Model = model;
    ChatCompletionResponseChoice choice;
    choice.FinishReason = out.FinishReason.empty() ? "stop" : std::move(out.FinishReason);
    choice.Message.Role = "assistant";
    choice.Message.Content = std::move(out.Content);
    choice.Message.ReasoningContent = std::move(out.ReasoningContent);
    choice.Message.ToolCalls = std::move(out.ToolCalls);
    resp.Choices.push_back(std::move(choice));
    resp.Usage = out.Usage;
    // Room for the texts as they are, so that a long answer's body is not
    // grown by doubling (a copy, and up to twice its size held).
    const auto& content = resp.Choices[0].Message.Content;
    std::string text;
    text.reserve((content.is_string() ? content.get_string().size() : 0) +
                 resp.Choices[0].Message.ReasoningContent.size() + 1024);
    JsonWriter w(text);
    WriteJson(w, resp);
    if (auto st = w.status(); !st) return Result<std::string>(st.error());
    return Result<std::string>(std::move(text));
  }();
  w.Header().Set("Content-Type", "application/json");
  if (!body) return;  // texts from the Space always encode; nothing to send otherwise
  body->push_back('\n');
  w.Write(*body);
}

void sendStreamChunk(http_server::ResponseWriter& w, http_server::Flusher* flusher,
                     std::string_view completionID, int64_t createdTime, std::string_view modelName,
                     StreamDelta delta, const std::optional<std::string>& finishReason) {
  StreamResponse chunk;
  chunk.ID = completionID;
  chunk.Object = "chat.completion.chunk";
  chunk.Created = createdTime;
  chunk.Model = modelName;
  // Room for the texts as they are: a long piece's line is not grown by doubling.
  const size_t texts = delta.Content.size() + delta.ReasoningContent.size();
  chunk.Choices.push_back(StreamChoice{0, std::move(delta), finishReason});
  std::string line;
  line.reserve(texts + 256);
  line = "data: ";
  JsonWriter jw(line);
  WriteJson(jw, chunk);
  if (!jw.status()) return;
  // Line feeds inside texts are escaped, so the chunk is one data line.
  line += "\n\n";
  w.Write(line);
  if (flusher != nullptr) flusher->Flush();
}

void sendStreamDelta(http_server::ResponseWriter& w, http_server::Flusher* flusher,
                     std::string_view completionID, int64_t createdTime, std::string_view modelName,
                     StreamDelta delta) {
  sendStreamChunk(w, flusher, completionID, createdTime, modelName, std::move(delta), std::nullopt);
}

Streamer NewStreamer(http_server::ResponseWriter& w, http_server::Flusher* flusher, std::string id,
                     int64_t created, std::string model) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  return Streamer(w, flusher, std::move(id), created, std::move(model));
}

void Streamer::send(StreamDelta delta) {
  sendStreamDelta(w_, flusher_, id_, created_, model_, std::move(delta));
}

void Streamer::Role() {
  StreamDelta d;
  d.Role = "assistant";
  send(std::move(d));
}

void Streamer::Reasoning(std::string_view text) {
  StreamDelta d;
  d.ReasoningContent = text;
  send(std::move(d));
}

void Streamer::Content(std::string_view text) {
  StreamDelta d;
  d.Content = text;
  send(std::move(d));
}

void Streamer::ToolCallDelta(const ToolCall& tc) {
  StreamDelta d;
  d.ToolCalls.push_back(tc);
  send(std::move(d));
}

void Streamer::Finish(std::string_view reason) {
  // Unlike in WriteCompletionResponse, an empty reason is not replaced by "stop": it is passed on
  // as a present but empty text.
  sendStreamChunk(w_, flusher_, id_, created_, model_, StreamDelta{}, std::string(reason));
}

void Streamer::Usage(const api::Usage& usage) {
  // Built here because sendStreamChunk always adds a choice, and this chunk must leave Choices
  // empty.
  StreamResponse chunk;
  chunk.ID = id_;
  chunk.Object = "chat.completion.chunk";
  chunk.Created = created_;
  chunk.Model = model_;
  chunk.Usage = usage;
  std::string line = "data: ";
  JsonWriter jw(line);
  WriteJson(jw, chunk);
  if (!jw.status()) return;
  line += "\n\n";
  w_.Write(line);
  if (flusher_ != nullptr) flusher_->Flush();
}

void Streamer::Done() {
  w_.Write("data: [DONE]\n\n");
  if (flusher_ != nullptr) flusher_->Flush();
}

}  // namespace tavrin::api
