#include "gateway/responses_answer.hpp"

#include "api/compact_response.hpp"
#include "api/response_ids.hpp"
#include "base/clock.hpp"
#include "gateway/chat_answer.hpp"
#include "gateway/request_log.hpp"

namespace tavrin::gateway {
namespace {

api::ResponseObject newResponse(std::string model, const api::ResponsesRequest& req,
                                const ResponseIdentity& identity) {
  api::ResponseObject r;
  r.ID = identity.id.empty() ? api::NewResponseID() : identity.id;
  r.Stored = static_cast<bool>(identity.keep);
  r.CreatedAt = base::UnixNow();
  r.Status = "in_progress";
  r.Model = std::move(model);
  r.Request = &req;
  return r;
}

api::ResponsesUsage usageOf(const api::Usage& u) {
  return {u.PromptTokens, u.CompletionTokens, u.TotalTokens, u.ReasoningTokens};
}

// The next output item of r, with its id: an item's id names its response,
// so that a later request can refer to it (api/response_ids.hpp).
api::ResponsesOutputItem& addItem(api::ResponseObject& r, api::ResponsesOutputItem::Kind kind) {
  using Kind = api::ResponsesOutputItem::Kind;
  std::string_view prefix = kind == Kind::kReasoning ? "rs_"
                            : kind == Kind::kMessage ? "msg_"
                                                     : "fc_";
  auto n = static_cast<unsigned>(r.Output.size());
  auto& item = r.Output.emplace_back();
  item.kind = kind;
  item.ID = api::ItemID(prefix, r.ID, n);
  return item;
}

// A Responses request: its answer is written by this API's own sinks, which
// echo the request, number the items by the call's response id and, when
// the response is to be kept, keep it in the store before it goes out.
class ResponsesCall final : public ChatCall {
 public:
  ResponsesCall(api::ResponsesRequest req, std::string id, std::string previous,
                boost::json::array input, std::string owner, ResponseStoreRef store)
      : req_(std::move(req)),
        id_(std::move(id)),
        previous_(std::move(previous)),
        owner_(std::move(owner)),
        store_(req_.Store.value_or(true) ? store : ResponseStoreRef{}) {
    // What the record keeps, written at once: its text costs far less than
    // the items' generic value while the answer runs, and nothing when the
    // response is not kept.
    if (store_.store != nullptr) input_ = KeptInput(req_, input, id_);
    // The answer echoes the request's settings, never its input: that lives
    // on in the chat request and in input_.
    req_.Input = nullptr;
  }

  std::unique_ptr<upstream::AnswerSink> StreamedSink(http_server::ResponseWriter& w,
                                                     std::string model) const override {
    return std::make_unique<StreamedResponsesAnswer>(w, std::move(model), req_, identity(w));
  }
  std::unique_ptr<upstream::AnswerSink> WholeSink(http_server::ResponseWriter& w,
                                                  std::string model) const override {
    return std::make_unique<WholeResponsesAnswer>(w, std::move(model), req_, identity(w));
  }

 private:
  // The call outlives its sinks, so keep may hold it.
  ResponseIdentity identity(http_server::ResponseWriter& w) const {
    ResponseIdentity identity{id_, {}};
    if (store_.store == nullptr) return identity;
    identity.keep = [this, &w](const api::ResponseObject& done) {
      store::StoredResponse record;
      // Its JSON is written again when it is read: most of it is the same
      // in every answer, and the few bytes kept cost less to write.
      auto compact = api::CompactResponse(done, previous_);
      if (!compact) return false;
      record.Response = std::move(compact).value();
      record.Compact = true;
      record.ID = done.ID;
      record.Owner = owner_;
      record.Model = done.Model;
      record.CreatedAt = done.CreatedAt;
      record.Previous = previous_;
      record.Input = input_;
      return SaveResponse(store_, std::move(record), RequestID(w));
    };
    return identity;
  }

  api::ResponsesRequest req_;
  std::string id_;
  // What the response keeps (gateway/response_history.hpp): the response it
  // continued (none: input_ holds all the model was given) and its input,
  // as KeptInput writes it.
  std::string previous_;
  std::string input_;
  std::string owner_;
  ResponseStoreRef store_;  // none: the response is not kept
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
  // Used with an empty text when a part is added and with the full text when it is done.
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
  http_server::ReleaseBody(r);  // all of it is in req now
  if (!req) return Refusal{400, "Invalid JSON request: " + req.error().Message(), ""};
  std::string id = api::NewResponseID();
  std::string owner = OwnerOfRequest(cfg_, r, KeyHeader());
  // What the response continues from, read from the store, then its own input.
  auto input = ContinuedInput(store_, *req, id, owner);
  if (auto* e = std::get_if<HistoryError>(&input)) {
    return Refusal{e->status, e->message, e->code, e->param};
  }
  Continuation& c = std::get<Continuation>(input);
  // The translation reads the items in the place of the request's own
  // input, which is put back after (the response echoes the request's
  // settings, not its input): neither is copied.
  boost::json::value items(std::move(c.items));
  std::swap(req->Input, items);
  auto chat = api::ChatRequestFromResponses(*req);
  std::swap(req->Input, items);
  if (!chat) return Refusal{400, chat.error().Message(), ""};
  if (c.inputIsItems) c.input = std::move(items.get_array());
  auto call =
      std::make_unique<ResponsesCall>(std::move(req).value(), std::move(id), std::move(c.previous),
                                      std::move(c.input), std::move(owner), store_);
  call->chat = std::move(chat).value();
  return call;
}

void WriteResponsesRefusal(http_server::ResponseWriter& w, const Refusal& refusal) {
  if (refusal.status == 401) return WriteAccessKeyError(w);
  MarkFinal(w, refusal);
  SetRetryAfter(w, refusal);
  WriteOpenAIError(w, refusal.status, refusal.message, OpenAIErrorType(refusal.status),
                   refusal.code, refusal.param);
}

StreamedResponsesAnswer::StreamedResponsesAnswer(http_server::ResponseWriter& w, std::string model,
                                                 const api::ResponsesRequest& req,
                                                 ResponseIdentity identity)
    : w_(w),
      response_(newResponse(std::move(model), req, identity)),
      keep_(std::move(identity.keep)) {}

template <class Body>
void StreamedResponsesAnswer::send(std::string_view type, Body&& body) {
  // Builds the JSON apart from the event, so a failed write sends nothing at all. The body
  // callback adds its members after type and sequence_number, inside the object opened here. The
  // number is used up even when the event is dropped.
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
  // The 16 is the fixed text: 7 for "event: ", 7 for the line break and "data: ", 2 for the
  // closing blank line.
  event.reserve(data.size() + type.size() + 16);
  event.append("event: ").append(type).append("\ndata: ").append(data).append("\n\n");
  w_.Write(event);
}

void StreamedResponsesAnswer::flush() {
  // The writer may have no flusher, in which case this does nothing.
  if (auto* f = w_.GetFlusher()) f->Flush();
}

void StreamedResponsesAnswer::sendResponse(std::string_view type) {
  // Writes response_ as it stands, so status, output and error text must be set before the call.
  send(type, [&](api::JsonWriter& j) {
    j.Key("response");
    api::WriteJson(j, response_);
  });
}

void StreamedResponsesAnswer::OnOpen() {
  // A second OnOpen must not repeat the headers and the two opening events.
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
  // Before the stream is open a write would commit the answer to a 200, and OnError could no
  // longer choose its own status. The line starts with a colon, which event-stream readers ignore,
  // and takes no sequence number.
  if (!open_) return;
  w_.Write(": keep-alive\n\n");
  flush();
}

api::ResponsesOutputItem& StreamedResponsesAnswer::openItem(Kind kind) {
  if (itemOpen_ && response_.Output.back().kind == kind) return response_.Output.back();
  closeItem();
  auto& item = addItem(response_, kind);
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
  // Lets callers close without asking whether a text item is open.
  if (!itemOpen_) return;
  itemOpen_ = false;
  auto& item = response_.Output.back();
  // Cleared before the item is written in the last of the three closing events.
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
  // Empty text is dropped here, so it neither opens an item nor ends one of the other kind.
  if (!open_ || text.empty()) return;
  auto& item = openItem(kind);
  // Gathered as well as sent, because closeItem repeats the full text and the final response
  // carries it again.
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
  auto& item = addItem(response_, Kind::kFunctionCall);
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
  // Kept before the last event goes out, so that a client continuing at
  // once finds it.
  if (keep_) response_.Stored = keep_(response_);
  sendResponse("response.completed");
  // Not flushed: the response's end follows at once and takes the last
  // events with the chunked terminator, in one write.
}

void StreamedResponsesAnswer::OnError(const Error& error) {
  if (!open_) {
    WriteResponsesRefusal(w_, UpstreamRefusal(error));
    return;
  }
  // What was streamed stays: the open item is closed as it stands, and says
  // it was cut short.
  if (itemOpen_) response_.Output.back().Incomplete = true;
  closeItem();
  response_.Status = "failed";
  response_.Stored = false;  // a failed answer is not kept
  response_.ErrorMessage = ClientErrorText(error.Message());
  if (error.Kind() == ErrorKind::kRateLimit) response_.ErrorCode = "rate_limit_exceeded";
  sendResponse("response.failed");  // leaves with the response's end
}

WholeResponsesAnswer::WholeResponsesAnswer(http_server::ResponseWriter& w, std::string model,
                                           const api::ResponsesRequest& req,
                                           ResponseIdentity identity)
    : w_(w),
      response_(newResponse(std::move(model), req, identity)),
      keep_(std::move(identity.keep)) {}

void WholeResponsesAnswer::OnOpen() { response_.CreatedAt = base::UnixNow(); }
void WholeResponsesAnswer::OnReasoning(std::string_view text) { reasoning_.append(text); }
void WholeResponsesAnswer::OnContent(std::string_view text) { content_.append(text); }
void WholeResponsesAnswer::OnToolCall(const api::ToolCall& call) { calls_.push_back(call); }
void WholeResponsesAnswer::OnUsage(const api::Usage& usage) { response_.Usage = usageOf(usage); }

void WholeResponsesAnswer::OnFinish(std::string_view) {
  using Kind = api::ResponsesOutputItem::Kind;
  if (!reasoning_.empty()) addItem(response_, Kind::kReasoning).Text = reasoning_;
  if (!content_.empty()) addItem(response_, Kind::kMessage).Text = content_;
  for (auto& call : calls_) {
    call.Index.reset();
    addItem(response_, Kind::kFunctionCall).Call = call;
  }
  response_.Status = "completed";
  std::string body;
  api::JsonWriter j(body);
  api::WriteJson(j, response_);
  if (!j.status()) {
    WriteOpenAIError(w_, 500, "the response could not be written as JSON", "server_error");
    return;
  }
  // Kept before it goes out, so that a client continuing at once finds it.
  if (keep_ && !keep_(response_)) {
    response_.Stored = false;
    body.clear();
    api::JsonWriter again(body);
    api::WriteJson(again, response_);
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
