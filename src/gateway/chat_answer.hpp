// The chat answer on the wire: the events of the upstream call written to the
// client, as an OpenAI event stream of chunks or as one "chat.completion"
// object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/completion_writer.hpp"
#include "api/records.hpp"
#include "gateway/chat_route.hpp"
#include "http_server/handler.hpp"
#include "upstream/answer_sink.hpp"

namespace tavrin::gateway {

// The "code" of a streamed failure, by its kind: "space_error" (the Space's
// own error event), "timeout", "stream_closed", "protocol_error",
// "cancelled", "rate_limit_exceeded" (the Space refused for now: a quota, a
// full queue; the event's type is then "requests"), "upstream_error" for the
// rest.
std::string_view ErrorCode(const Error& error);

// The OpenAI-style 401 of the OpenAI routes (chat, Responses, models) when
// access keys are on and the request presents none that admits (code
// "invalid_api_key", WWW-Authenticate: Bearer).
void WriteAccessKeyError(http_server::ResponseWriter& w);

// The chat route's error answers: plain text (the message and a line feed),
// or, for a client that reads JSON (refusal.json), OpenAI's error object
// {"error":{"message","type","param","code"}} with the same status and
// message (type "upstream_error" for 502, "server_error" for other 5xx,
// else "invalid_request_error"); the 401 is WriteAccessKeyError's. The 429
// of a refusal for now is always OpenAI's rate-limit error (type "requests",
// code "rate_limit_exceeded"), with Retry-After when the Space named a time.
void WriteChatError(http_server::ResponseWriter& w, const Refusal& refusal);

// The chat-completions API on the chat route: requests read as a
// ChatCompletionRequest (400 "Invalid JSON request: %v", "messages array
// must not be empty", n other than 1, more than four stop sequences), answers
// by the two sinks below, errors by WriteChatError.
class ChatCompletionsApi final : public ChatApi {
 public:
  std::string_view Name() const override { return "Chat completion"; }
  Decoded Decode(const http_server::Request& r) const override;
  void WriteError(http_server::ResponseWriter& w, const Refusal& refusal) const override {
    WriteChatError(w, refusal);
  }
};

// The streamed answer: the role chunk on OnOpen, a chunk per reasoning,
// content and tool-call event, ": keep-alive" comment lines for the Space's
// heartbeats, then the finish chunk and "data: [DONE]". A failure after the
// role chunk ends the stream with an error event in the form OpenAI's SDKs
// raise, then "data: [DONE]":
//   data: {"error":{"message":"...","type":"upstream_error","code":"..."}}
// (code: ErrorCode of the failure). A failure before the role chunk is the
// UpstreamRefusal of it.
class StreamedChatAnswer final : public upstream::AnswerSink {
 public:
  // includeUsage: stream_options.include_usage; the usage chunk comes
  // between the finish chunk and "data: [DONE]".
  // jsonErrors: a failure before the role chunk is written as JSON (Refusal::json).
  StreamedChatAnswer(http_server::ResponseWriter& w, std::string model, bool includeUsage = false,
                     bool jsonErrors = false);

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
  bool jsonErrors_;
  api::Usage usage_;
};

// The whole answer: the events are gathered and written as one completion
// object on OnFinish, or as the UpstreamRefusal of the failure on OnError.
class WholeChatAnswer final : public upstream::AnswerSink {
 public:
  // jsonErrors: the failure is written as JSON (Refusal::json).
  WholeChatAnswer(http_server::ResponseWriter& w, std::string model, bool jsonErrors = false);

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
  bool jsonErrors_;
  std::string completionID_;
  int64_t created_ = 0;
  api::FinalOutput out_;  // its Content null until a text comes (tool calls only)
};

}  // namespace tavrin::gateway
