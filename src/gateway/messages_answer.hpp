// The Anthropic Messages answer on the wire: the events of the upstream call
// written as one "message" object, or as the Messages event stream
// (message_start ... message_stop, or an error event), and the errors in
// Anthropic's shape.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/message_writer.hpp"
#include "gateway/chat_route.hpp"
#include "http_server/handler.hpp"
#include "upstream/answer_sink.hpp"

namespace tavrin::gateway {

// An error answer of the Messages routes, before anything was written:
// status and {"type":"error","error":{"type":...,"message":...}}.
void WriteMessagesError(http_server::ResponseWriter& w, int status, std::string_view type,
                        std::string_view message);

// Anthropic's error type for a status: 400 and 405 "invalid_request_error",
// 401 "authentication_error", 403 "permission_error", 404
// "not_found_error", 413 "request_too_large", 429 "rate_limit_error", 529
// "overloaded_error", any other 5xx "api_error". Also the type of a streamed
// failure's error event (by the status it would have had).
std::string_view MessagesErrorType(int status);

// A refusal of the chat route in Anthropic's shape (type by its status):
// the one place where the route's refusals become Anthropic's: a refusal
// for now (429) is a rate_limit_error with the Retry-After it names, and a
// final upstream failure says x-should-retry: false.
void WriteMessagesRefusal(http_server::ResponseWriter& w, const Refusal& refusal);

// Anthropic's Messages API on the chat route: requests read as a
// MessagesRequest and translated into the chat request with the same content
// (400 for either step's fault), access keys also in x-api-key, answers by
// the two sinks below, errors by WriteMessagesRefusal. The answer names the
// model the client asked for.
class MessagesApi final : public ChatApi {
 public:
  std::string_view Name() const override { return "Messages"; }
  std::string_view KeyHeader() const override { return "x-api-key"; }
  Decoded Decode(const http_server::Request& r) const override;
  void WriteError(http_server::ResponseWriter& w, const Refusal& refusal) const override {
    WriteMessagesRefusal(w, refusal);
  }
};

// What the answer's stop reason says: "tool_use" when it made tool calls,
// "stop_sequence" when one of the request's sequences ended it, "max_tokens"
// when it used the whole output limit the Space was given, else "end_turn".
std::string_view StopReason(std::string_view finishReason, std::string_view stopSequence,
                            int64_t outputTokens, int64_t maxTokens);

// The streamed answer. Blocks open as their first event arrives and close
// when another kind of block begins or the answer ends, so the blocks
// streamed are the blocks of the whole answer, in the same order: thinking
// (its signature sent just before it closes), text, then one tool_use per
// tool call (its input as one input_json_delta). The Space's heartbeats are
// passed on as ping events. The input token count, known only at the end,
// comes with the output count in message_delta. A failure after the start
// is an error event; before it, the UpstreamRefusal of the failure.
class StreamedMessagesAnswer final : public upstream::AnswerSink {
 public:
  // model: the id the client asked for; maxTokens: the output limit the
  // Space was given; omitThinking: thinking blocks without their text
  // (thinking.display "omitted").
  StreamedMessagesAnswer(http_server::ResponseWriter& w, std::string model, int64_t maxTokens,
                         bool omitThinking = false);

  void OnOpen() override;
  void OnKeepAlive() override;
  void OnReasoning(std::string_view text) override;
  void OnContent(std::string_view text) override;
  void OnToolCall(const api::ToolCall& call) override;
  void OnCaughtUp() override { flush(); }
  void OnStopSequence(std::string_view sequence) override { stopSequence_ = sequence; }
  bool WantsUsage() const override { return true; }
  void OnUsage(const api::Usage& usage) override { usage_ = usage; }
  void OnFinish(std::string_view reason) override;
  void OnError(const Error& error) override;

 private:
  using Kind = api::MessageBlock::Kind;
  // The open block of this kind, opened now when another (or none) is open.
  void open(Kind kind);
  void closeBlock();
  // Writes what the events so far built, and flushes.
  void flush();

  http_server::ResponseWriter& w_;
  std::string model_;
  int64_t maxTokens_;
  bool omitThinking_;
  std::string out_;  // events not yet written
  bool begun_ = false;
  bool blockOpen_ = false;
  Kind openKind_ = Kind::kText;
  int64_t index_ = -1;  // the last block's index
  std::string stopSequence_;
  api::Usage usage_;
};

// The whole answer: one "message" object on OnFinish, or the UpstreamRefusal
// of the failure in Anthropic's shape on OnError.
class WholeMessagesAnswer final : public upstream::AnswerSink {
 public:
  WholeMessagesAnswer(http_server::ResponseWriter& w, std::string model, int64_t maxTokens,
                      bool omitThinking = false);

  void OnOpen() override {}
  void OnReasoning(std::string_view text) override { reasoning_.append(text); }
  void OnContent(std::string_view text) override { content_.append(text); }
  void OnToolCall(const api::ToolCall& call) override { calls_.push_back(call); }
  void OnStopSequence(std::string_view sequence) override { stopSequence_ = sequence; }
  bool WantsUsage() const override { return true; }
  void OnUsage(const api::Usage& usage) override { usage_ = usage; }
  void OnFinish(std::string_view reason) override;
  void OnError(const Error& error) override;

 private:
  http_server::ResponseWriter& w_;
  std::string model_;
  int64_t maxTokens_;
  bool omitThinking_;
  std::string reasoning_;
  std::string content_;
  std::vector<api::ToolCall> calls_;
  std::string stopSequence_;
  api::Usage usage_;
};

}  // namespace tavrin::gateway
