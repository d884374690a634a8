// The two shapes of a chat answer on the wire: one "chat.completion" object,
// or a server-sent event stream of "chat.completion.chunk" objects ended by
// "data: [DONE]". Nothing here reports an error: a client that has gone away
// simply stops receiving.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "http_server/handler.hpp"

namespace tavrin::api {

// Writes the whole non-streamed answer as a JSON document, status 200. The
// answer is taken: its texts move into the document, which is given back
// before the body is written, so a long answer is held twice at most.
void WriteCompletionResponse(http_server::ResponseWriter& w, std::string_view completionID,
                             int64_t created, std::string_view model, FinalOutput out);

// Writes one chunk, "data: <json>\n\n", and flushes when it can.
void sendStreamChunk(http_server::ResponseWriter& w, http_server::Flusher* flusher,
                     std::string_view completionID, int64_t createdTime, std::string_view modelName,
                     StreamDelta delta, const std::optional<std::string>& finishReason);
// sendStreamChunk without a finish reason.
void sendStreamDelta(http_server::ResponseWriter& w, http_server::Flusher* flusher,
                     std::string_view completionID, int64_t createdTime, std::string_view modelName,
                     StreamDelta delta);

// The writer of one streamed answer. It keeps no state beyond its identity
// and does not enforce the order of its operations; the caller sends Role,
// any number of Reasoning/Content/ToolCallDelta, then Finish, Usage when the
// client asked for it (stream_options.include_usage), and Done.
class Streamer {
 public:
  void Role();
  void Reasoning(std::string_view text);
  void Content(std::string_view text);
  void ToolCallDelta(const ToolCall& tc);
  void Finish(std::string_view reason);
  // The chunk with "choices": [] and the answer's "usage", as OpenAI sends it last.
  void Usage(const api::Usage& usage);
  void Done();

 private:
  friend Streamer NewStreamer(http_server::ResponseWriter&, http_server::Flusher*, std::string,
                              int64_t, std::string);
  Streamer(http_server::ResponseWriter& w, http_server::Flusher* flusher, std::string id,
           int64_t created, std::string model)
      : w_(w), flusher_(flusher), id_(std::move(id)), created_(created), model_(std::move(model)) {}
  void send(StreamDelta delta);

  http_server::ResponseWriter& w_;
  http_server::Flusher* flusher_;
  std::string id_;
  int64_t created_;
  std::string model_;
};

// Sets the event-stream headers; writes and flushes nothing (the status and
// headers leave with the first chunk).
Streamer NewStreamer(http_server::ResponseWriter& w, http_server::Flusher* flusher, std::string id,
                     int64_t created, std::string model);

}  // namespace tavrin::api
