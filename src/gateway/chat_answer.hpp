// The chat answer on the wire: the events of the upstream call written to the
// client, as an OpenAI event stream of chunks or as one "chat.completion"
// object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/completion_writer.hpp"
#include "api/records.hpp"
#include "http_server/handler.hpp"
#include "upstream/answer_sink.hpp"

namespace tavrin::gateway {

// The "code" of a streamed failure, by its kind: "space_error" (the Space's
// own error event), "timeout", "stream_closed", "protocol_error",
// "cancelled", "upstream_error" for the rest.
std::string_view ErrorCode(const Error& error);

// An upstream error body can be as long as the Space makes it; a client is
// shown this much of an error's text (the log keeps all of it).
inline constexpr size_t kMaxClientErrorText = 4096;

// message cut to kMaxClientErrorText bytes (at a character boundary, marked
// " [cut]").
std::string ClientErrorText(std::string_view message);

// Answers an upstream failure that happened before anything was written:
// logs "Chat completion error: %v request_id=ID" and sends 502 "Upstream gateway error: %v";
// a request too large to serve (kTooLarge) gets 413 "Request too large: %v".
void WriteUpstreamError(http_server::ResponseWriter& w, const Error& error);

// The streamed answer: the role chunk on OnOpen, a chunk per reasoning,
// content and tool-call event, ": keep-alive" comment lines for the Space's
// heartbeats, then the finish chunk and "data: [DONE]". A failure after the
// role chunk ends the stream with an error event in the form OpenAI's SDKs
// raise, then "data: [DONE]":
//   data: {"error":{"message":"...","type":"upstream_error","code":"..."}}
// (code: ErrorCode of the failure).
class StreamedChatAnswer final : public upstream::AnswerSink {
 public:
  // includeUsage: stream_options.include_usage; the usage chunk comes
  // between the finish chunk and "data: [DONE]".
  StreamedChatAnswer(http_server::ResponseWriter& w, std::string model, bool includeUsage = false);

  void OnOpen() override;
  bool WantsUsage() const override { return includeUsage_; }
  void OnUsage(const api::Usage& usage) override { usage_ = usage; }
  void OnKeepAlive() override;
  void OnReasoning(std::string_view text) override;
  void OnContent(std::string_view text) override;
  void OnToolCall(const api::ToolCall& call) override;
  void OnCaughtUp() override { flush(); }
  void OnFinish(std::string_view reason) override;
  void OnError(const Error& error) override;

 private:
  // Puts what is written so far on the wire. Chunks written between two
  // flushes leave in one write: the events of one read of the Space's
  // stream go out together.
  void flush();

  http_server::ResponseWriter& w_;
  std::string model_;
  std::optional<api::Streamer> streamer_;
  bool includeUsage_;
  api::Usage usage_;
};

// The whole answer: the events are gathered and written as one completion
// object on OnFinish, or as the 502 of WriteUpstreamError on OnError.
class WholeChatAnswer final : public upstream::AnswerSink {
 public:
  WholeChatAnswer(http_server::ResponseWriter& w, std::string model);

  void OnOpen() override;
  bool WantsUsage() const override { return true; }
  void OnUsage(const api::Usage& usage) override { out_.Usage = usage; }
  void OnReasoning(std::string_view text) override;
  void OnContent(std::string_view text) override;
  void OnToolCall(const api::ToolCall& call) override;
  void OnFinish(std::string_view reason) override;
  void OnError(const Error& error) override;

 private:
  http_server::ResponseWriter& w_;
  std::string model_;
  std::string completionID_;
  int64_t created_ = 0;
  api::FinalOutput out_;
  std::optional<std::string> content_;  // none: null content (tool calls only)
};

}  // namespace tavrin::gateway
