#include "gateway/responses_answer.hpp"

#include "base/clock.hpp"
#include "gateway/chat_answer.hpp"

namespace tavrin::gateway {
namespace {

api::ResponseObject newResponse(std::string model, const api::ResponsesRequest& req) {
  api::ResponseObject r;
  r.ID = api::NewResponsesID("resp_");
  r.CreatedAt = base::UnixNow();
  r.Status = "in_progress";
  r.Model = std::move(model);
  r.Request = &req;
  return r;
}

api::ResponsesUsage usageOf(const api::Usage& u) {
  return {u.PromptTokens, u.CompletionTokens, u.TotalTokens};
}

api::ResponsesOutputItem outputItem(api::ResponsesOutputItem::Kind kind, std::string_view prefix) {
  api::ResponsesOutputItem item;
  item.kind = kind;
  item.ID = api::NewResponsesID(prefix);
  return item;
}

// A Responses request: its answer is written by this API's own sinks, which
// echo the request.
class ResponsesCall final : public ChatCall {
 public:
  explicit ResponsesCall(api::ResponsesRequest req) : req_(std::move(req)) {}

  std::unique_ptr<upstream::AnswerSink> StreamedSink(http_server::ResponseWriter& w,
                                                     std::string model) const override {
    return std::make_unique<StreamedResponsesAnswer>(w, std::move(model), req_);
  }
  std::unique_ptr<upstream::AnswerSink> WholeSink(http_server::ResponseWriter& w,
                                                  std::string model) const override {
    return std::make_unique<WholeResponsesAnswer>(w, std::move(model), req_);
  }

 private:
  api::ResponsesRequest req_;
};

void key(api::JsonWriter& j, std::string_view k, std::string_view text) {
  j.Key(k);
  j.String(text);
}

void key(api::JsonWriter& j, std::string_view k, int64_t n) {
  j.Key(k);
  j.Int(n);
}

// The part a reasoning item's summary or a message's content holds.
void writePart(api::JsonWriter& j, api::ResponsesOutputItem::Kind kind, std::string_view text) {
  j.BeginObject();
  if (kind == api::ResponsesOutputItem::Kind::kReasoning) {
    key(j, "type", "summary_text");
    key(j, "text", text);
  } else {
    key(j, "type", "output_text");
    key(j, "text", text);
    j.Key("annotations");
    j.BeginArray();
    j.EndArray();
  }
  j.EndObject();
}

// The members that name a text part of an output item: the item, its place
// in the output, and the part's own index (one summary or content part).
void textPartOf(api::JsonWriter& j, const api::ResponsesOutputItem& item, int64_t index) {
  key(j, "item_id", item.ID);
  key(j, "output_index", index);
  key(j,
      item.kind == api::ResponsesOutputItem::Kind::kReasoning ? "summary_index" : "content_index",
      0);
}

}  // namespace

Decoded ResponsesApi::Decode(const http_server::Request& r) const {
  auto req = api::DecodeResponsesRequest(r.body);
  if (!req) return Refusal{400, "Invalid JSON request: " + req.error().Message(), ""};
  auto chat = api::ChatRequestFromResponses(*req);
  if (!chat) return Refusal{400, chat.error().Message(), ""};
  auto call = std::make_unique<ResponsesCall>(std::move(req).value());
  call->chat = std::move(chat).value();
  return call;
}

void WriteResponsesRefusal(http_server::ResponseWriter& w, const Refusal& refusal) {
  if (refusal.status == 401) return WriteAccessKeyError(w);
  std::string_view type = refusal.status == 502   ? "upstream_error"
                          : refusal.status >= 500 ? "server_error"
                                                  : "invalid_request_error";
  WriteResponsesError(w, refusal.status, refusal.message, type, refusal.code);
}

void WriteResponsesError(http_server::ResponseWriter& w, int status, std::string_view message,
                         std::string_view type, std::string_view code) {
  std::string body = api::ErrorBody(message, type, code);
  body.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.Header().Del("Content-Length");
  w.WriteHeader(status);
  w.Write(body);
}

StreamedResponsesAnswer::StreamedResponsesAnswer(http_server::ResponseWriter& w, std::string model,
                                                 const api::ResponsesRequest& req)
    : w_(w), response_(newResponse(std::move(model), req)) {}

template <class Body>
void StreamedResponsesAnswer::send(std::string_view type, Body&& body) {
  std::string data;
  api::JsonWriter j(data);
  j.BeginObject();
  key(j, "type", type);
  key(j, "sequence_number", sequence_++);
  body(j);
  j.EndObject();
  // Every value written here is a text, an integer or a value read from JSON.
  if (!j.status()) return;
  std::string event;
  event.reserve(data.size() + type.size() + 16);
  event.append("event: ").append(type).append("\ndata: ").append(data).append("\n\n");
  w_.Write(event);
}

void StreamedResponsesAnswer::flush() {
  if (auto* f = w_.GetFlusher()) f->Flush();
}

void StreamedResponsesAnswer::sendResponse(std::string_view type) {
  send(type, [&](api::JsonWriter& j) {
    j.Key("response");
    api::WriteJson(j, response_);
  });
}

void StreamedResponsesAnswer::OnOpen() {
  if (open_) return;
  open_ = true;
  auto& h = w_.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  sendResponse("response.created");
  sendResponse("response.in_progress");
  flush();
}

void StreamedResponsesAnswer::OnKeepAlive() {
  if (!open_) return;
  w_.Write(": keep-alive\n\n");
  flush();
}

api::ResponsesOutputItem& StreamedResponsesAnswer::openItem(Kind kind) {
  if (itemOpen_ && response_.Output.back().kind == kind) return response_.Output.back();
  closeItem();
  auto& item = response_.Output.emplace_back();
  item.kind = kind;
  item.ID = api::NewResponsesID(kind == Kind::kReasoning ? "rs_" : "msg_");
  item.InProgress = true;
  itemOpen_ = true;
  const auto index = static_cast<int64_t>(response_.Output.size() - 1);
  send("response.output_item.added", [&](api::JsonWriter& j) {
    key(j, "output_index", index);
    j.Key("item");
    api::WriteJson(j, item);
  });
  const bool reasoning = kind == Kind::kReasoning;
  send(reasoning ? "response.reasoning_summary_part.added" : "response.content_part.added",
       [&](api::JsonWriter& j) {
         textPartOf(j, item, index);
         j.Key("part");
         writePart(j, kind, "");
       });
  return item;
}

void StreamedResponsesAnswer::closeItem() {
  if (!itemOpen_) return;
  itemOpen_ = false;
  auto& item = response_.Output.back();
  item.InProgress = false;
  const auto index = static_cast<int64_t>(response_.Output.size() - 1);
  const bool reasoning = item.kind == Kind::kReasoning;
  send(reasoning ? "response.reasoning_summary_text.done" : "response.output_text.done",
       [&](api::JsonWriter& j) {
         textPartOf(j, item, index);
         key(j, "text", item.Text);
       });
  send(reasoning ? "response.reasoning_summary_part.done" : "response.content_part.done",
       [&](api::JsonWriter& j) {
         textPartOf(j, item, index);
         j.Key("part");
         writePart(j, item.kind, item.Text);
       });
  send("response.output_item.done", [&](api::JsonWriter& j) {
    key(j, "output_index", index);
    j.Key("item");
    api::WriteJson(j, item);
  });
}

void StreamedResponsesAnswer::textDelta(Kind kind, std::string_view text) {
  if (!open_ || text.empty()) return;
  auto& item = openItem(kind);
  item.Text.append(text);
  const auto index = static_cast<int64_t>(response_.Output.size() - 1);
  const bool reasoning = kind == Kind::kReasoning;
  send(reasoning ? "response.reasoning_summary_text.delta" : "response.output_text.delta",
       [&](api::JsonWriter& j) {
         textPartOf(j, item, index);
         key(j, "delta", text);
       });
}

void StreamedResponsesAnswer::OnReasoning(std::string_view text) {
  textDelta(Kind::kReasoning, text);
}

void StreamedResponsesAnswer::OnContent(std::string_view text) { textDelta(Kind::kMessage, text); }

void StreamedResponsesAnswer::OnToolCall(const api::ToolCall& call) {
  if (!open_) return;
  closeItem();
  auto& item = response_.Output.emplace_back();
  item.kind = Kind::kFunctionCall;
  item.ID = api::NewResponsesID("fc_");
  item.Call = call;
  item.Call.Index.reset();
  item.InProgress = true;
  const auto index = static_cast<int64_t>(response_.Output.size() - 1);
  send("response.output_item.added", [&](api::JsonWriter& j) {
    key(j, "output_index", index);
    j.Key("item");
    api::WriteJson(j, item);
  });
  // The filter hands over whole calls: the arguments go out as one delta.
  send("response.function_call_arguments.delta", [&](api::JsonWriter& j) {
    key(j, "item_id", item.ID);
    key(j, "output_index", index);
    key(j, "delta", item.Call.Function.Arguments);
  });
  send("response.function_call_arguments.done", [&](api::JsonWriter& j) {
    key(j, "item_id", item.ID);
    key(j, "output_index", index);
    key(j, "name", item.Call.Function.Name);
    key(j, "arguments", item.Call.Function.Arguments);
  });
  item.InProgress = false;
  send("response.output_item.done", [&](api::JsonWriter& j) {
    key(j, "output_index", index);
    j.Key("item");
    api::WriteJson(j, item);
  });
}

void StreamedResponsesAnswer::OnUsage(const api::Usage& usage) { response_.Usage = usageOf(usage); }

void StreamedResponsesAnswer::OnFinish(std::string_view) {
  if (!open_) return;
  closeItem();
  response_.Status = "completed";
  sendResponse("response.completed");
  // Not flushed: the response's end follows at once and takes the last
  // events with the chunked terminator, in one write.
}

void StreamedResponsesAnswer::OnError(const Error& error) {
  if (!open_) {
    WriteResponsesRefusal(w_, UpstreamRefusal(error));
    return;
  }
  // What was streamed stays: the open item is closed as it stands.
  closeItem();
  response_.Status = "failed";
  response_.ErrorMessage = ClientErrorText(error.Message());
  sendResponse("response.failed");  // leaves with the response's end
}

WholeResponsesAnswer::WholeResponsesAnswer(http_server::ResponseWriter& w, std::string model,
                                           const api::ResponsesRequest& req)
    : w_(w), response_(newResponse(std::move(model), req)) {}

void WholeResponsesAnswer::OnOpen() { response_.CreatedAt = base::UnixNow(); }
void WholeResponsesAnswer::OnReasoning(std::string_view text) { reasoning_.append(text); }
void WholeResponsesAnswer::OnContent(std::string_view text) { content_.append(text); }
void WholeResponsesAnswer::OnToolCall(const api::ToolCall& call) { calls_.push_back(call); }
void WholeResponsesAnswer::OnUsage(const api::Usage& usage) { response_.Usage = usageOf(usage); }

void WholeResponsesAnswer::OnFinish(std::string_view) {
  using Kind = api::ResponsesOutputItem::Kind;
  if (!reasoning_.empty()) {
    response_.Output.push_back(outputItem(Kind::kReasoning, "rs_"));
    response_.Output.back().Text = reasoning_;
  }
  if (!content_.empty()) {
    response_.Output.push_back(outputItem(Kind::kMessage, "msg_"));
    response_.Output.back().Text = content_;
  }
  for (auto& call : calls_) {
    call.Index.reset();
    response_.Output.push_back(outputItem(Kind::kFunctionCall, "fc_"));
    response_.Output.back().Call = call;
  }
  response_.Status = "completed";
  std::string body;
  api::JsonWriter j(body);
  api::WriteJson(j, response_);
  if (!j.status()) {
    WriteResponsesError(w_, 500, "the response could not be written as JSON", "server_error");
    return;
  }
  body.push_back('\n');
  w_.Header().Set("Content-Type", "application/json");
  w_.WriteHeader(200);
  w_.Write(body);
}

void WholeResponsesAnswer::OnError(const Error& error) {
  WriteResponsesRefusal(w_, UpstreamRefusal(error));
}

}  // namespace tavrin::gateway
