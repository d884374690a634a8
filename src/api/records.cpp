#include "api/records.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "api/record_reader.hpp"

namespace tavrin::api {
namespace {

namespace bj = boost::json;

std::string_view view(const bj::string& s) { return {s.data(), s.size()}; }
// Deleted so a key's string_view never converts to a temporary bj::string.
std::string_view view(bj::string_view) = delete;

// The field tables of the request's records, innermost first. Whole-value
// fields name their reader; nested records and lists of records are read
// member by member (SinkOf).
template <class Rec>
using F = Field<Rec>;

// The lambdas capture nothing, so they convert to Field's plain function pointers. A reader is not
// told the key, hence the name repeated for its error text. Keys are in lower case because the
// second look-up compares them with the member's lowered key.
const F<ToolCallFunction> kToolCallFunctionFields[] = {
    {"name", [](const JsonValue& x, ToolCallFunction& r) { return ReadText(x, r.Name, "name"); }},
    {"arguments",
     [](const JsonValue& x, ToolCallFunction& r) { return ReadText(x, r.Arguments, "arguments"); }},
};

// function has nested but no clear, which makes it a single record: null leaves it alone, and a
// second function member adds to what the first one set.
const F<ToolCall> kToolCallFields[] = {
    {"index", [](const JsonValue& x, ToolCall& r) { return ReadOptionalInt(x, r.Index, "index"); }},
    {"id", [](const JsonValue& x, ToolCall& r) { return ReadText(x, r.ID, "id"); }},
    {"type", [](const JsonValue& x, ToolCall& r) { return ReadText(x, r.Type, "type"); }},
    {.key = "function",
     .nested = [](ToolCall& r) { return SinkOf(r.Function, kToolCallFunctionFields); }},
};

const F<Tool> kToolFields[] = {
    {"type", [](const JsonValue& x, Tool& r) { return ReadText(x, r.Type, "type"); }},
    {.key = "function", .take = [](JsonValue& x, Tool& r) { return TakeValue(x, r.Function); }},
};

const F<ChatMessage> kMessageFields[] = {
    {"role", [](const JsonValue& x, ChatMessage& r) { return ReadText(x, r.Role, "role"); }},
    // Read as one text: only its text is ever used (GetContentString).
    {.key = "content",
     .take = [](JsonValue& x, ChatMessage& r) { return TakeValue(x, r.Content); },
     .joined = true},
    {"reasoning_content",
     [](const JsonValue& x, ChatMessage& r) {
       return ReadText(x, r.ReasoningContent, "reasoning_content");
     }},
    {.key = "tool_calls",
     .nested = [](ChatMessage& r) { return SinkOf(r.ToolCalls.emplace_back(), kToolCallFields); },
     .clear = [](ChatMessage& r) { r.ToolCalls.clear(); }},
    {"tool_call_id",
     [](const JsonValue& x, ChatMessage& r) { return ReadText(x, r.ToolCallID, "tool_call_id"); }},
    {"name", [](const JsonValue& x, ChatMessage& r) { return ReadText(x, r.Name, "name"); }},
};

// A message of the request's list: read into a record of its own, which
// the list takes in its compact form once the message ends.
struct MessageHeld {
  ChatMessage message;
};
class MessageSink final : private MessageHeld,
                          public RecordOf<ChatMessage, std::size(kMessageFields)> {
 public:
  explicit MessageSink(MessageList& list) : RecordOf(message, kMessageFields), list_(list) {}
  void End() override { list_.push_back(std::move(message)); }

 private:
  MessageList& list_;
};

const F<JsonSchemaFormat> kJsonSchemaFields[] = {
    {"name", [](const JsonValue& x, JsonSchemaFormat& r) { return ReadText(x, r.Name, "name"); }},
    {.key = "schema",
     .take = [](JsonValue& x, JsonSchemaFormat& r) { return TakeValue(x, r.Schema); }},
    {"strict", [](const JsonValue& x,
                  JsonSchemaFormat& r) { return ReadOptionalBool(x, r.Strict, "strict"); }},
};

const F<ResponseFormat> kResponseFormatFields[] = {
    {"type", [](const JsonValue& x, ResponseFormat& r) { return ReadText(x, r.Type, "type"); }},
    {.key = "json_schema",
     .nested = [](ResponseFormat& r) { return SinkOf(r.JsonSchema, kJsonSchemaFields); }},
};

// A text or a list of texts; empty texts stop nothing and are dropped.
Status readStop(const JsonValue& v, std::vector<std::string>& out) {
  if (!v.is_string()) return ReadStopList(v, out, "stop");
  out.clear();
  if (!v.get_string().empty()) out.emplace_back(v.get_string());
  return Status::Ok();
}

const F<StreamOptions> kStreamOptionsFields[] = {
    {"include_usage",
     [](const JsonValue& x, StreamOptions& r) {
       return ReadBool(x, r.IncludeUsage, "include_usage");
     }},
};

using Request = ChatCompletionRequest;
const F<Request> kRequestFields[] = {
    {"model", [](const JsonValue& x, Request& r) { return ReadText(x, r.Model, "model"); }},
    {.key = "messages",
     .nested = [](Request& r) -> std::unique_ptr<RecordSink> {
       return std::make_unique<MessageSink>(r.Messages);
     },
     .clear = [](Request& r) { r.Messages.clear(); }},
    {.key = "tools",
     .nested = [](Request& r) { return SinkOf(r.Tools.emplace_back(), kToolFields); },
     .clear = [](Request& r) { r.Tools.clear(); }},
    {.key = "tool_choice",
     .take = [](JsonValue& x, Request& r) { return TakeValue(x, r.ToolChoice); }},
    {"stream", [](const JsonValue& x, Request& r) { return ReadBool(x, r.Stream, "stream"); }},
    {.key = "stream_options",
     .nested = [](Request& r) { return SinkOf(r.StreamOptions, kStreamOptionsFields); }},
    {"max_tokens",
     [](const JsonValue& x, Request& r) { return ReadInt(x, r.MaxTokens, "max_tokens"); }},
    {"max_completion_tokens",
     [](const JsonValue& x, Request& r) {
       return ReadInt(x, r.MaxCompletionTokens, "max_completion_tokens");
     }},
    {"temperature", [](const JsonValue& x,
                       Request& r) { return ReadOptionalDouble(x, r.Temperature, "temperature"); }},
    {"top_p",
     [](const JsonValue& x, Request& r) { return ReadOptionalDouble(x, r.TopP, "top_p"); }},
    {"reasoning_effort",
     [](const JsonValue& x, Request& r) {
       return ReadText(x, r.ReasoningEffort, "reasoning_effort");
     }},
    {"n", [](const JsonValue& x, Request& r) { return ReadOptionalInt(x, r.N, "n"); }},
    {.key = "response_format",
     .nested = [](Request& r) { return SinkOf(r.ResponseFormat, kResponseFormatFields); }},
    {"stop", [](const JsonValue& x, Request& r) { return readStop(x, r.Stop); }},
};

// One member each; the "Omitted" forms leave an empty text or list out.
void memberOmitted(JsonWriter& w, std::string_view key, std::string_view text) {
  if (!text.empty()) WriteMember(w, key, text);
}

// The members every answer and chunk opens with.
void writeIdentity(JsonWriter& w, std::string_view id, std::string_view object, int64_t created,
                   std::string_view model) {
  WriteMember(w, "id", id);
  WriteMember(w, "object", object);
  WriteMember(w, "created", created);
  WriteMember(w, "model", model);
}

// WriteJson is looked up by its argument types where the template is used, so the overloads
// further down are found. An empty list gives [].
template <class T>
void writeList(JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& e : list) WriteJson(w, e);
  w.EndArray();
}

}  // namespace

size_t MessageRoomFor(std::string_view body) {
  constexpr size_t kLeastMessage = 16;
  size_t opened = static_cast<size_t>(std::count(body.begin(), body.end(), '{'));
  return std::min(opened, body.size() / kLeastMessage);
}

Result<ChatCompletionRequest> DecodeChatCompletionRequest(std::string_view body) {
  ChatCompletionRequest req;
  // Room for every message, and for their texts, which are no longer than
  // the body that spells them.
  req.Messages.reserve(MessageRoomFor(body), body.size());
  if (Status st = ReadRecord(body, req, kRequestFields, "request", kMaxRequestDepth); !st) {
    return st.error();
  }
  return req;
}

std::string ChatMessage::GetContentString() const {
  switch (Content.kind()) {
    case bj::kind::null:
      return "";
    case bj::kind::string:
      return std::string(view(Content.get_string()));
    case bj::kind::array: {
      std::string out;
      // Parts are joined with nothing between them, and those without a text are passed over:
      // ["a", {"text": "b"}, {"type": "image_url"}] gives ab.
      for (const auto& part : Content.get_array()) {
        if (part.is_string()) {
          out += view(part.get_string());
        } else if (part.is_object()) {
          const auto* text = part.get_object().if_contains("text");
          if (text != nullptr && text->is_string()) out += view(text->get_string());
        }
      }
      return out;
    }
    // An object, number or boolean comes back as compact JSON, with object keys sorted:
    // {"b":1,"a":2} gives {"a":2,"b":1}.
    default: {
      // Values from the reader always encode; a NaN cannot come from JSON.
      auto enc = EncodeCompact(Content);
      return enc ? std::move(enc).value() : std::string();
    }
  }
}

void WriteJson(JsonWriter& w, const ToolCallFunction& v) {
  w.BeginObject();
  WriteMember(w, "name", v.Name);
  WriteMember(w, "arguments", v.Arguments);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ToolCall& v) {
  w.BeginObject();
  if (v.Index) WriteMember(w, "index", *v.Index);  // a present 0 is written
  memberOmitted(w, "id", v.ID);
  memberOmitted(w, "type", v.Type);
  w.Key("function");
  WriteJson(w, v.Function);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Tool& v) {
  w.BeginObject();
  WriteMember(w, "type", v.Type);
  w.Key("function");
  w.Value(v.Function);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ChatMessage& v) {
  w.BeginObject();
  WriteMember(w, "role", v.Role);
  w.Key("content");
  w.Value(v.Content);
  memberOmitted(w, "reasoning_content", v.ReasoningContent);
  if (!v.ToolCalls.empty()) {
    w.Key("tool_calls");
    writeList(w, v.ToolCalls);
  }
  memberOmitted(w, "tool_call_id", v.ToolCallID);
  memberOmitted(w, "name", v.Name);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Usage& v) {
  w.BeginObject();
  WriteMember(w, "prompt_tokens", v.PromptTokens);
  WriteMember(w, "completion_tokens", v.CompletionTokens);
  WriteMember(w, "total_tokens", v.TotalTokens);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ChatCompletionResponseChoice& v) {
  w.BeginObject();
  WriteMember(w, "index", v.Index);
  w.Key("message");
  WriteJson(w, v.Message);
  WriteMember(w, "finish_reason", v.FinishReason);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ChatCompletionResponse& v) {
  w.BeginObject();
  writeIdentity(w, v.ID, v.Object, v.Created, v.Model);
  w.Key("choices");
  writeList(w, v.Choices);
  w.Key("usage");
  WriteJson(w, v.Usage);
  w.EndObject();
}

// Each member can be left out, so a delta with nothing set is {}. An empty content is dropped
// here, where ChatMessage would write it.
void WriteJson(JsonWriter& w, const StreamDelta& v) {
  w.BeginObject();
  memberOmitted(w, "role", v.Role);
  memberOmitted(w, "content", v.Content);
  memberOmitted(w, "reasoning_content", v.ReasoningContent);
  if (!v.ToolCalls.empty()) {
    w.Key("tool_calls");
    writeList(w, v.ToolCalls);
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const StreamChoice& v) {
  w.BeginObject();
  WriteMember(w, "index", v.Index);
  w.Key("delta");
  WriteJson(w, v.Delta);
  if (v.FinishReason) WriteMember(w, "finish_reason", *v.FinishReason);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const StreamResponse& v) {
  w.BeginObject();
  writeIdentity(w, v.ID, v.Object, v.Created, v.Model);
  // Written even when empty, so a chunk that carries just usage still has "choices":[]. Usage
  // itself goes out when present, while a full answer has it in every case.
  w.Key("choices");
  writeList(w, v.Choices);
  if (v.Usage) {
    w.Key("usage");
    WriteJson(w, *v.Usage);
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ModelItem& v) {
  w.BeginObject();
  WriteMember(w, "id", v.ID);
  WriteMember(w, "object", v.Object);
  WriteMember(w, "created", v.Created);
  WriteMember(w, "owned_by", v.OwnedBy);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ModelsResponse& v) {
  w.BeginObject();
  WriteMember(w, "object", v.Object);
  w.Key("data");
  writeList(w, v.Data);
  w.EndObject();
}

}  // namespace tavrin::api
