// The Responses API answer on the wire: the events of the upstream call
// written as one "response" object, or as the Responses event stream
// (response.created ... response.completed, or response.failed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/responses.hpp"
#include "gateway/chat_route.hpp"
#include "http_server/handler.hpp"
#include "upstream/answer_sink.hpp"

namespace tavrin::gateway {

// An error answer of this route, before anything was written: the status and
// an OpenAI-style JSON error body, since the Responses SDKs read it.
void WriteResponsesError(http_server::ResponseWriter& w, int status, std::string_view message,
                         std::string_view type, std::string_view code = {});

// A refusal of this route in that shape: type "upstream_error" for 502,
// "server_error" for other 5xx, else "invalid_request_error"; the 401 is
// the OpenAI routes' own (WriteAccessKeyError).
void WriteResponsesRefusal(http_server::ResponseWriter& w, const Refusal& refusal);

// The Responses API on the chat route: requests read as a ResponsesRequest
// and translated into the chat request with the same content (400 for either
// step's fault), answers by the two sinks below, errors by WriteResponsesRefusal.
class ResponsesApi final : public ChatApi {
 public:
  std::string_view Name() const override { return "Response"; }
  Decoded Decode(const http_server::Request& r) const override;
  void WriteError(http_server::ResponseWriter& w, const Refusal& refusal) const override {
    WriteResponsesRefusal(w, refusal);
  }
};

// The streamed answer. Items open as their first event arrives and close when
// another kind of item begins or the answer ends, so the items streamed are
// the items of the whole answer, in the same order: reasoning, the message,
// then one function call per tool call. Every event carries a rising
// sequence_number.
class StreamedResponsesAnswer final : public upstream::AnswerSink {
 public:
  // req is echoed in the response objects and must outlive the answer.
  StreamedResponsesAnswer(http_server::ResponseWriter& w, std::string model,
                          const api::ResponsesRequest& req);

  void OnOpen() override;
  void OnKeepAlive() override;
  void OnReasoning(std::string_view text) override;
  void OnContent(std::string_view text) override;
  void OnToolCall(const api::ToolCall& call) override;
  bool WantsUsage() const override { return true; }
  void OnUsage(const api::Usage& usage) override;
  void OnCaughtUp() override { flush(); }
  void OnFinish(std::string_view reason) override;
  void OnError(const Error& error) override;

 private:
  using Kind = api::ResponsesOutputItem::Kind;
  // The open item of this kind: the last one, opened now when it is not.
  api::ResponsesOutputItem& openItem(Kind kind);
  void closeItem();
  // New text for the open item of kind (opened now when it is not), as its delta event.
  void textDelta(Kind kind, std::string_view text);
  // Writes one event: "event: <type>" and its data, with type and
  // sequence_number first. It leaves with the next flush: the events of one
  // read of the Space's stream go out together.
  template <class Body>
  void send(std::string_view type, Body&& body);
  void flush();
  void sendResponse(std::string_view type);

  http_server::ResponseWriter& w_;
  api::ResponseObject response_;
  bool open_ = false;      // the stream has begun
  bool itemOpen_ = false;  // the last output item still takes text
  int64_t sequence_ = 0;
};

// The whole answer: one "response" object on OnFinish, or the
// UpstreamRefusal of the failure (as JSON) on OnError.
class WholeResponsesAnswer final : public upstream::AnswerSink {
 public:
  WholeResponsesAnswer(http_server::ResponseWriter& w, std::string model,
                       const api::ResponsesRequest& req);

  void OnOpen() override;
  void OnReasoning(std::string_view text) override;
  void OnContent(std::string_view text) override;
  void OnToolCall(const api::ToolCall& call) override;
  bool WantsUsage() const override { return true; }
  void OnUsage(const api::Usage& usage) override;
  void OnFinish(std::string_view reason) override;
  void OnError(const Error& error) override;

 private:
  http_server::ResponseWriter& w_;
  api::ResponseObject response_;
  std::string reasoning_;
  std::string content_;
  std::vector<api::ToolCall> calls_;
};

}  // namespace tavrin::gateway
