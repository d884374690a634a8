// The Responses API answer on the wire: the events of the upstream call
// written as one "response" object, or as the Responses event stream
// (response.created ... response.completed, or response.failed).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "api/responses.hpp"
#include "gateway/chat_route.hpp"
#include "gateway/stored_responses.hpp"
#include "http_server/handler.hpp"
#include "upstream/answer_sink.hpp"

namespace tavrin::gateway {

// What a Responses answer is made with besides the writer, the model and the
// request: its id (store: the id its input items were numbered by) and, when
// the response is to be kept, keep, called with the completed response
// (saying "store": true) before it goes out; keep says whether it was kept,
// and the answer's "store" says so.
using KeepResponse = std::function<bool(const api::ResponseObject&)>;
struct ResponseIdentity {
  std::string id;  // empty: a new one
  KeepResponse keep;
};

// A refusal of this route in that shape: type "upstream_error" for 502,
// "server_error" for other 5xx, else "invalid_request_error"; the 401 is
// the OpenAI routes' own (WriteAccessKeyError).
void WriteResponsesRefusal(http_server::ResponseWriter& w, const Refusal& refusal);

// The Responses API on the chat route: requests read as a ResponsesRequest
// and translated into the chat request with the same content (400 for either
// step's fault), answers by the two sinks below, errors by WriteResponsesRefusal.
// With a store, a request continues what it names (previous_response_id,
// item references: gateway/stored_responses.hpp) and its response is kept
// unless it says "store": false.
class ResponsesApi final : public ChatApi {
 public:
  // cfg (for the access key that owns what is stored) outlives the API.
  explicit ResponsesApi(const Config& cfg, ResponseStoreRef store = {})
      : cfg_(cfg), store_(store) {}
  std::string_view Name() const override { return "Response"; }
  Decoded Decode(const http_server::Request& r) const override;
  void WriteError(http_server::ResponseWriter& w, const Refusal& refusal) const override {
    WriteResponsesRefusal(w, refusal);
  }

 private:
  const Config& cfg_;
  ResponseStoreRef store_;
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
                          const api::ResponsesRequest& req, ResponseIdentity identity = {});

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
  KeepResponse keep_;
  bool open_ = false;      // the stream has begun
  bool itemOpen_ = false;  // the last output item still takes text
  int64_t sequence_ = 0;
};

// The whole answer: one "response" object on OnFinish, or the
// UpstreamRefusal of the failure (as JSON) on OnError.
class WholeResponsesAnswer final : public upstream::AnswerSink {
 public:
  WholeResponsesAnswer(http_server::ResponseWriter& w, std::string model,
                       const api::ResponsesRequest& req, ResponseIdentity identity = {});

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
  KeepResponse keep_;
  std::string reasoning_;
  std::string content_;
  std::vector<api::ToolCall> calls_;
};

}  // namespace tavrin::gateway
