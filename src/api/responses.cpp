#include "api/responses.hpp"

#include <boost/json.hpp>

#include "api/record_reader.hpp"
#include "base/text.hpp"

namespace tavrin::api {
namespace {

namespace bj = boost::json;

// Shortens the tables below, which name the record type once for the entry type and again in their
// lambdas.
template <class Rec>
using F = Field<Rec>;

const F<ResponsesTool> kToolFields[] = {
    {"type", [](const JsonValue& x, ResponsesTool& r) { return ReadText(x, r.Type, "type"); }},
    {"name", [](const JsonValue& x, ResponsesTool& r) { return ReadText(x, r.Name, "name"); }},
    {"description", [](const JsonValue& x,
                       ResponsesTool& r) { return ReadText(x, r.Description, "description"); }},
    {"parameters", [](const JsonValue& x, ResponsesTool& r) { return ReadValue(x, r.Parameters); }},
    {"strict",
     [](const JsonValue& x, ResponsesTool& r) { return ReadOptionalBool(x, r.Strict, "strict"); }},
};

const F<ResponseFormat> kFormatFields[] = {
    {"type", [](const JsonValue& x, ResponseFormat& r) { return ReadText(x, r.Type, "type"); }},
    {"name",
     [](const JsonValue& x, ResponseFormat& r) { return ReadText(x, r.JsonSchema.Name, "name"); }},
    {"schema",
     [](const JsonValue& x, ResponseFormat& r) { return ReadValue(x, r.JsonSchema.Schema); }},
    {"strict",
     [](const JsonValue& x, ResponseFormat& r) {
       return ReadOptionalBool(x, r.JsonSchema.Strict, "strict");
     }},
};

// "text": {"format": {...}}; its other members (verbosity) change nothing here.
const F<ResponseFormat> kTextFields[] = {
    {.key = "format", .nested = [](ResponseFormat& r) { return SinkOf(r, kFormatFields); }},
};

// "reasoning": {"effort": ...}; "summary" is accepted: the summary is always the
// whole reasoning the model wrote.
const F<std::string> kReasoningFields[] = {
    {"effort", [](const JsonValue& x, std::string& r) { return ReadText(x, r, "effort"); }},
};

using Request = ResponsesRequest;
const F<Request> kRequestFields[] = {
    {"model", [](const JsonValue& x, Request& r) { return ReadText(x, r.Model, "model"); }},
    {.key = "input",
     .take = [](JsonValue& x, Request& r) { return TakeTextOrArray(x, r.Input, "input"); }},
    {"instructions",
     [](const JsonValue& x, Request& r) { return ReadText(x, r.Instructions, "instructions"); }},
    {.key = "tools",
     .nested = [](Request& r) { return SinkOf(r.Tools.emplace_back(), kToolFields); },
     .clear = [](Request& r) { r.Tools.clear(); }},
    {"tool_choice", [](const JsonValue& x, Request& r) { return ReadValue(x, r.ToolChoice); }},
    {"stream", [](const JsonValue& x, Request& r) { return ReadBool(x, r.Stream, "stream"); }},
    {"max_output_tokens",
     [](const JsonValue& x, Request& r) {
       return ReadOptionalInt(x, r.MaxOutputTokens, "max_output_tokens");
     }},
    {"temperature", [](const JsonValue& x,
                       Request& r) { return ReadOptionalDouble(x, r.Temperature, "temperature"); }},
    {"top_p",
     [](const JsonValue& x, Request& r) { return ReadOptionalDouble(x, r.TopP, "top_p"); }},
    {.key = "reasoning",
     .nested = [](Request& r) { return SinkOf(r.ReasoningEffort, kReasoningFields); }},
    {.key = "text", .nested = [](Request& r) { return SinkOf(r.TextFormat, kTextFields); }},
    {"parallel_tool_calls",
     [](const JsonValue& x, Request& r) {
       return ReadOptionalBool(x, r.ParallelToolCalls, "parallel_tool_calls");
     }},
    {"store", [](const JsonValue& x, Request& r) { return ReadOptionalBool(x, r.Store, "store"); }},
    {"previous_response_id",
     [](const JsonValue& x, Request& r) {
       return ReadText(x, r.PreviousResponseID, "previous_response_id");
     }},
    {"conversation", [](const JsonValue& x, Request& r) { return ReadValue(x, r.Conversation); }},
};

Error unsupported(std::string what) { return Error(std::move(what)); }

// Content left out becomes JSON null, which is what an assistant turn made up of tool calls alone
// carries.
ChatMessage message(std::string role, JsonValue content = nullptr) {
  ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// Roles are compared with letter case, so "User" is refused. "tool" is not among them because tool
// results arrive as function_call_output items.
bool isMessageRole(std::string_view role) {
  return role == "user" || role == "assistant" || role == "system" || role == "developer";
}

// Appends one input item to the chat history.
Status appendItem(const JsonValue& item, MessageList& out) {
  if (!item.is_object()) return Error("input items must be objects");
  const bj::object& o = item.get_object();
  auto type = TextMember(o, "type");
  if (!type) return type.error();
  if (type->empty() || *type == "message") {
    auto role = TextMember(o, "role");
    if (!role) return role.error();
    if (!isMessageRole(*role)) {
      return Error("input message role \"" + *role +
                   "\" is not supported: use user, assistant, system or developer");
    }
    ChatMessage m;
    m.Role = std::move(*role);
    if (const JsonValue* c = MemberOf(o, "content")) m.Content = *c;
    out.push_back(std::move(m));
    return Status::Ok();
  }
  if (*type == "function_call") {
    auto callID = TextMember(o, "call_id");
    auto name = TextMember(o, "name");
    auto args = TextMember(o, "arguments");
    if (!callID) return callID.error();
    if (!name) return name.error();
    if (!args) return args.error();
    ToolCall call;
    call.ID = std::move(*callID);
    call.Type = "function";
    call.Function.Name = std::move(*name);
    call.Function.Arguments = std::move(*args);
    // The calls of one model turn follow its message, if it had one.
    if (out.empty() || out.back().Role != "assistant") out.Append("assistant", "");
    out.AddToolCall(std::move(call));
    return Status::Ok();
  }
  if (*type == "function_call_output") {
    auto callID = TextMember(o, "call_id");
    if (!callID) return callID.error();
    ChatMessage m;
    m.Role = "tool";
    m.ToolCallID = std::move(*callID);
    if (const JsonValue* c = MemberOf(o, "output")) m.Content = *c;
    out.push_back(std::move(m));
    return Status::Ok();
  }
  // The Space is not shown its earlier thinking, as chat history drops it too.
  if (*type == "reasoning") return Status::Ok();
  if (*type == "item_reference") {
    return unsupported(
        "input item type \"item_reference\" needs the response store, which is off here: send "
        "the items themselves");
  }
  return unsupported("input item type \"" + *type +
                     "\" is not supported: tavrin takes messages, function_call and "
                     "function_call_output items");
}

// An unset number is written as the fallback, so this overload shows the client a number even when
// the request gave none.
void memberOrNull(JsonWriter& w, std::string_view key, const std::optional<double>& v,
                  double fallback) {
  w.Key(key);
  w.Double(v.value_or(fallback));
}

void writeFormat(JsonWriter& w, const ResponseFormat& f) {
  w.BeginObject();
  if (f.Type.empty() || f.Type == "text") {
    WriteMember(w, "type", "text");
  } else {
    WriteMember(w, "type", f.Type);
    if (f.Type == "json_schema") {
      WriteMember(w, "name", f.JsonSchema.Name);
      w.Key("schema");
      w.Value(f.JsonSchema.Schema);
      w.Key("strict");
      if (f.JsonSchema.Strict) {
        w.Bool(*f.JsonSchema.Strict);
      } else {
        w.Null();
      }
    }
  }
  w.EndObject();
}

std::string_view statusOf(const ResponsesOutputItem& item) {
  if (item.InProgress) return "in_progress";
  return item.Incomplete ? "incomplete" : "completed";
}

void writeTool(JsonWriter& w, const ResponsesTool& t) {
  w.BeginObject();
  WriteMember(w, "type", t.Type);
  WriteMember(w, "name", t.Name);
  WriteMemberOrNull(w, "description", t.Description);
  w.Key("parameters");
  w.Value(t.Parameters);
  w.Key("strict");
  if (t.Strict) {
    w.Bool(*t.Strict);
  } else {
    w.Null();
  }
  w.EndObject();
}

}  // namespace

Result<ResponsesRequest> DecodeResponsesRequest(std::string_view body) {
  return DecodeRecord(body, kRequestFields, "request", kMaxRequestDepth);
}

Result<ChatCompletionRequest> ChatRequestFromResponses(const ResponsesRequest& req) {
  if (!req.Conversation.is_null()) {
    return Error(
        "conversation is not supported: tavrin keeps no conversation objects; send the whole "
        "conversation in input, or continue a stored response with previous_response_id");
  }
  ChatCompletionRequest chat;
  chat.Model = req.Model;
  if (!req.Instructions.empty()) {
    chat.Messages.push_back(message("system", bj::string(req.Instructions)));
  }
  if (req.Input.is_string()) {
    chat.Messages.push_back(message("user", req.Input));
  } else if (req.Input.is_array()) {
    for (const auto& item : req.Input.get_array()) {
      if (Status st = appendItem(item, chat.Messages); !st) return st.error();
    }
  }
  bool hasTurn = false;
  for (const auto& m : chat.Messages) hasTurn = hasTurn || m.Role != "system";
  if (!hasTurn) return Error("input must not be empty");

  for (const auto& t : req.Tools) {
    if (t.Type != "function") {
      return Error("tool type \"" + t.Type + "\" is not supported: only function tools are");
    }
    bj::object fn;
    fn["name"] = t.Name;
    if (!t.Description.empty()) fn["description"] = t.Description;
    if (!t.Parameters.is_null()) fn["parameters"] = t.Parameters;
    if (t.Strict) fn["strict"] = *t.Strict;
    Tool tool;
    tool.Type = "function";
    tool.Function = std::move(fn);
    chat.Tools.push_back(std::move(tool));
  }
  chat.ToolChoice = req.ToolChoice;
  chat.Stream = req.Stream;
  if (req.MaxOutputTokens) chat.MaxCompletionTokens = *req.MaxOutputTokens;
  chat.Temperature = req.Temperature;
  chat.TopP = req.TopP;
  chat.ReasoningEffort = req.ReasoningEffort;
  chat.ResponseFormat = req.TextFormat;
  return chat;
}

void WriteJson(JsonWriter& w, const ResponsesOutputItem& item) {
  w.BeginObject();
  WriteMember(w, "id", item.ID);
  switch (item.kind) {
    case ResponsesOutputItem::Kind::kReasoning:
      WriteMember(w, "type", "reasoning");
      w.Key("summary");
      w.BeginArray();
      if (!item.Text.empty()) {
        w.BeginObject();
        WriteMember(w, "type", "summary_text");
        WriteMember(w, "text", item.Text);
        w.EndObject();
      }
      w.EndArray();
      break;
    case ResponsesOutputItem::Kind::kMessage:
      WriteMember(w, "type", "message");
      WriteMember(w, "status", statusOf(item));
      WriteMember(w, "role", "assistant");
      w.Key("content");
      w.BeginArray();
      if (!item.InProgress) {
        w.BeginObject();
        WriteMember(w, "type", "output_text");
        WriteMember(w, "text", item.Text);
        w.Key("annotations");
        w.BeginArray();
        w.EndArray();
        w.EndObject();
      }
      w.EndArray();
      break;
    case ResponsesOutputItem::Kind::kFunctionCall:
      WriteMember(w, "type", "function_call");
      WriteMember(w, "status", statusOf(item));
      WriteMember(w, "call_id", item.Call.ID);
      WriteMember(w, "name", item.Call.Function.Name);
      WriteMember(w, "arguments", item.InProgress ? "" : item.Call.Function.Arguments);
      break;
  }
  w.EndObject();
}

namespace {

// A response's "error": null, or the failure that ended it.
void writeError(JsonWriter& w, const ResponseObject& r) {
  if (!r.ErrorMessage) {
    w.Null();
    return;
  }
  w.BeginObject();
  WriteMember(w, "code", r.ErrorCode);
  WriteMember(w, "message", *r.ErrorMessage);
  w.EndObject();
}

// A completed response's "usage", in the Responses API's names.
void writeUsage(JsonWriter& w, const ResponsesUsage& u) {
  w.BeginObject();
  w.Key("input_tokens");
  w.Int(u.InputTokens);
  w.Key("input_tokens_details");
  w.BeginObject();
  w.Key("cached_tokens");
  w.Int(0);
  w.EndObject();
  w.Key("output_tokens");
  w.Int(u.OutputTokens);
  w.Key("output_tokens_details");
  w.BeginObject();
  w.Key("reasoning_tokens");
  w.Int(u.ReasoningTokens);
  w.EndObject();
  w.Key("total_tokens");
  w.Int(u.TotalTokens);
  w.EndObject();
}

}  // namespace

void WriteJson(JsonWriter& w, const ResponseObject& r) {
  static const ResponsesRequest kNoRequest;
  const ResponsesRequest& q = r.Request != nullptr ? *r.Request : kNoRequest;
  w.BeginObject();
  WriteMember(w, "id", r.ID);
  WriteMember(w, "object", "response");
  w.Key("created_at");
  w.Int(r.CreatedAt);
  WriteMember(w, "status", r.Status);
  w.Key("error");
  writeError(w, r);
  w.Key("incomplete_details");
  w.Null();
  WriteMemberOrNull(w, "instructions", q.Instructions);
  w.Key("max_output_tokens");
  if (q.MaxOutputTokens) {
    w.Int(*q.MaxOutputTokens);
  } else {
    w.Null();
  }
  WriteMember(w, "model", r.Model);
  w.Key("output");
  w.BeginArray();
  for (const auto& item : r.Output) WriteJson(w, item);
  w.EndArray();
  w.Key("parallel_tool_calls");
  w.Bool(q.ParallelToolCalls.value_or(true));
  WriteMemberOrNull(w, "previous_response_id", q.PreviousResponseID);
  w.Key("reasoning");
  w.BeginObject();
  WriteMemberOrNull(w, "effort", q.ReasoningEffort);
  w.Key("summary");
  w.Null();
  w.EndObject();
  w.Key("store");
  w.Bool(r.Stored);
  memberOrNull(w, "temperature", q.Temperature, 1.0);
  w.Key("text");
  w.BeginObject();
  w.Key("format");
  writeFormat(w, q.TextFormat);
  w.EndObject();
  w.Key("tool_choice");
  if (q.ToolChoice.is_null()) {
    w.String("auto");
  } else {
    w.Value(q.ToolChoice);
  }
  w.Key("tools");
  w.BeginArray();
  for (const auto& t : q.Tools) writeTool(w, t);
  w.EndArray();
  memberOrNull(w, "top_p", q.TopP, 1.0);
  WriteMember(w, "truncation", "disabled");
  w.Key("usage");
  if (r.Status == "completed") {
    writeUsage(w, r.Usage);
  } else {
    w.Null();
  }
  w.Key("metadata");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
}

std::string ErrorBody(std::string_view message, std::string_view type, std::string_view code,
                      std::string_view param) {
  std::string body;
  JsonWriter w(body);
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  WriteMember(w, "message", message);
  WriteMember(w, "type", type);
  WriteMemberOrNull(w, "param", param);
  WriteMemberOrNull(w, "code", code);
  w.EndObject();
  w.EndObject();
  return body;
}

}  // namespace tavrin::api
