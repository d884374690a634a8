#include "api/records.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "platform/text.hpp"

namespace tavrin::api {
namespace {

namespace bj = boost::json;

std::string_view view(const bj::string& s) { return {s.data(), s.size()}; }
// Deleted so a key's string_view never converts to a temporary bj::string.
std::string_view view(bj::string_view) = delete;

const char* kindName(const JsonValue& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "value";
}

Error wrongKind(const JsonValue& v, std::string_view field, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(kindName(v)) + " into field \"" +
               std::string(field) + "\" of type " + std::string(type));
}

// Field readers. Each follows the same rules: null leaves a scalar or nested
// record unchanged and makes a list, optional or generic value absent; a value
// of another kind fails the read.
Status readText(const JsonValue& v, std::string& out, std::string_view field) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_string()) return wrongKind(v, field, "string");
  out.assign(view(v.get_string()));
  return Status::Ok();
}

Status readInt(const JsonValue& v, int64_t& out, std::string_view field) {
  if (v.is_null()) return Status::Ok();
  // Only integer literals within int64: 100.0, 1e2 and "100" are the wrong kind.
  if (v.is_int64()) {
    out = v.get_int64();
    return Status::Ok();
  }
  if (v.is_uint64() && v.get_uint64() == 0) {  // the literal -0
    out = 0;
    return Status::Ok();
  }
  if (v.is_uint64()) {
    return Error("json: number " + std::to_string(v.get_uint64()) + " overflows field \"" +
                 std::string(field) + "\" of type int64");
  }
  return wrongKind(v, field, "int64");
}

Status readOptionalInt(const JsonValue& v, std::optional<int64_t>& out, std::string_view field) {
  if (v.is_null()) {
    out.reset();
    return Status::Ok();
  }
  int64_t n = 0;
  if (auto st = readInt(v, n, field); !st) return st;
  out = n;
  return Status::Ok();
}

Status readBool(const JsonValue& v, bool& out, std::string_view field) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_bool()) return wrongKind(v, field, "bool");
  out = v.get_bool();
  return Status::Ok();
}

Status readOptionalDouble(const JsonValue& v, std::optional<double>& out, std::string_view field) {
  if (v.is_null()) {
    out.reset();
    return Status::Ok();
  }
  if (!v.is_number()) return wrongKind(v, field, "float64");
  out = NumberValue(v);
  return Status::Ok();
}

template <class Rec>
struct Field {
  std::string_view key;
  Status (*read)(const JsonValue&, Rec&);
};

// Fills rec from an object: each member goes to the field whose key equals
// it, else to one whose key equals it ignoring letter case; unknown members
// are skipped; members are applied in order, so a later duplicate wins.
template <class Rec, size_t N>
Status readRecord(const JsonValue& v, Rec& rec, const Field<Rec> (&fields)[N],
                  std::string_view name) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_object()) return wrongKind(v, name, "object");
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    const Field<Rec>* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      std::string lowered = platform::ToLower(key);
      for (const auto& f : fields) {
        if (f.key == lowered) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    if (auto st = match->read(kv.value(), rec); !st) return st;
  }
  return Status::Ok();
}

template <class T>
Status readList(const JsonValue& v, std::vector<T>& out, std::string_view field,
                Status (*readElem)(const JsonValue&, T&)) {
  out.clear();
  if (v.is_null()) return Status::Ok();
  if (!v.is_array()) return wrongKind(v, field, "array");
  out.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    T elem{};
    if (auto st = readElem(e, elem); !st) return st;
    out.push_back(std::move(elem));
  }
  return Status::Ok();
}

Status readToolCallFunction(const JsonValue& v, ToolCallFunction& f) {
  static const Field<ToolCallFunction> kFields[] = {
      {"name", [](const JsonValue& x, ToolCallFunction& r) { return readText(x, r.Name, "name"); }},
      {"arguments", [](const JsonValue& x,
                       ToolCallFunction& r) { return readText(x, r.Arguments, "arguments"); }},
  };
  return readRecord(v, f, kFields, "function");
}

Status readToolCall(const JsonValue& v, ToolCall& tc) {
  static const Field<ToolCall> kFields[] = {
      {"index",
       [](const JsonValue& x, ToolCall& r) { return readOptionalInt(x, r.Index, "index"); }},
      {"id", [](const JsonValue& x, ToolCall& r) { return readText(x, r.ID, "id"); }},
      {"type", [](const JsonValue& x, ToolCall& r) { return readText(x, r.Type, "type"); }},
      {"function",
       [](const JsonValue& x, ToolCall& r) { return readToolCallFunction(x, r.Function); }},
  };
  return readRecord(v, tc, kFields, "tool_calls");
}

Status readTool(const JsonValue& v, Tool& t) {
  static const Field<Tool> kFields[] = {
      {"type", [](const JsonValue& x, Tool& r) { return readText(x, r.Type, "type"); }},
      {"function",
       [](const JsonValue& x, Tool& r) {
         r.Function = x;
         return Status::Ok();
       }},
  };
  return readRecord(v, t, kFields, "tools");
}

Status readMessage(const JsonValue& v, ChatMessage& m) {
  static const Field<ChatMessage> kFields[] = {
      {"role", [](const JsonValue& x, ChatMessage& r) { return readText(x, r.Role, "role"); }},
      {"content",
       [](const JsonValue& x, ChatMessage& r) {
         r.Content = x;
         return Status::Ok();
       }},
      {"reasoning_content",
       [](const JsonValue& x, ChatMessage& r) {
         return readText(x, r.ReasoningContent, "reasoning_content");
       }},
      {"tool_calls",
       [](const JsonValue& x, ChatMessage& r) {
         return readList(x, r.ToolCalls, "tool_calls", readToolCall);
       }},
      {"tool_call_id", [](const JsonValue& x,
                          ChatMessage& r) { return readText(x, r.ToolCallID, "tool_call_id"); }},
      {"name", [](const JsonValue& x, ChatMessage& r) { return readText(x, r.Name, "name"); }},
  };
  return readRecord(v, m, kFields, "messages");
}

Status readOptionalBool(const JsonValue& v, std::optional<bool>& out, std::string_view field) {
  if (v.is_null()) {
    out.reset();
    return Status::Ok();
  }
  if (!v.is_bool()) return wrongKind(v, field, "bool");
  out = v.get_bool();
  return Status::Ok();
}

Status readResponseFormat(const JsonValue& v, ResponseFormat& f) {
  static const Field<JsonSchemaFormat> kSchemaFields[] = {
      {"name", [](const JsonValue& x, JsonSchemaFormat& r) { return readText(x, r.Name, "name"); }},
      {"schema",
       [](const JsonValue& x, JsonSchemaFormat& r) {
         r.Schema = x;
         return Status::Ok();
       }},
      {"strict", [](const JsonValue& x,
                    JsonSchemaFormat& r) { return readOptionalBool(x, r.Strict, "strict"); }},
  };
  static const Field<ResponseFormat> kFields[] = {
      {"type", [](const JsonValue& x, ResponseFormat& r) { return readText(x, r.Type, "type"); }},
      {"json_schema",
       [](const JsonValue& x, ResponseFormat& r) {
         return readRecord(x, r.JsonSchema, kSchemaFields, "json_schema");
       }},
  };
  return readRecord(v, f, kFields, "response_format");
}

// A text or a list of texts; empty texts stop nothing and are dropped.
Status readStop(const JsonValue& v, std::vector<std::string>& out) {
  out.clear();
  if (v.is_string()) {
    if (!v.get_string().empty()) out.emplace_back(v.get_string());
    return Status::Ok();
  }
  Status st = readList(
      v, out, "stop", +[](const JsonValue& x, std::string& s) { return readText(x, s, "stop"); });
  if (!st) return st;
  out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
  return Status::Ok();
}

Status readStreamOptions(const JsonValue& v, StreamOptions& o) {
  static const Field<StreamOptions> kFields[] = {
      {"include_usage",
       [](const JsonValue& x, StreamOptions& r) {
         return readBool(x, r.IncludeUsage, "include_usage");
       }},
  };
  return readRecord(v, o, kFields, "stream_options");
}

Status readRequest(const JsonValue& v, ChatCompletionRequest& q) {
  using R = ChatCompletionRequest;
  static const Field<R> kFields[] = {
      {"model", [](const JsonValue& x, R& r) { return readText(x, r.Model, "model"); }},
      {"messages",
       [](const JsonValue& x, R& r) { return readList(x, r.Messages, "messages", readMessage); }},
      {"tools", [](const JsonValue& x, R& r) { return readList(x, r.Tools, "tools", readTool); }},
      {"tool_choice",
       [](const JsonValue& x, R& r) {
         r.ToolChoice = x;
         return Status::Ok();
       }},
      {"stream", [](const JsonValue& x, R& r) { return readBool(x, r.Stream, "stream"); }},
      {"stream_options",
       [](const JsonValue& x, R& r) { return readStreamOptions(x, r.StreamOptions); }},
      {"max_tokens",
       [](const JsonValue& x, R& r) { return readInt(x, r.MaxTokens, "max_tokens"); }},
      {"max_completion_tokens",
       [](const JsonValue& x, R& r) {
         return readInt(x, r.MaxCompletionTokens, "max_completion_tokens");
       }},
      {"temperature", [](const JsonValue& x,
                         R& r) { return readOptionalDouble(x, r.Temperature, "temperature"); }},
      {"top_p", [](const JsonValue& x, R& r) { return readOptionalDouble(x, r.TopP, "top_p"); }},
      {"reasoning_effort",
       [](const JsonValue& x, R& r) { return readText(x, r.ReasoningEffort, "reasoning_effort"); }},
      {"n", [](const JsonValue& x, R& r) { return readOptionalInt(x, r.N, "n"); }},
      {"response_format",
       [](const JsonValue& x, R& r) { return readResponseFormat(x, r.ResponseFormat); }},
      {"stop", [](const JsonValue& x, R& r) { return readStop(x, r.Stop); }},
  };
  return readRecord(v, q, kFields, "request");
}

// One member each; the "Omitted" forms leave an empty text or list out.
void member(JsonWriter& w, std::string_view key, std::string_view text) {
  w.Key(key);
  w.String(text);
}
void member(JsonWriter& w, std::string_view key, int64_t n) {
  w.Key(key);
  w.Int(n);
}
void memberOmitted(JsonWriter& w, std::string_view key, std::string_view text) {
  if (!text.empty()) member(w, key, text);
}

// The members every answer and chunk opens with.
void writeIdentity(JsonWriter& w, std::string_view id, std::string_view object, int64_t created,
                   std::string_view model) {
  member(w, "id", id);
  member(w, "object", object);
  member(w, "created", created);
  member(w, "model", model);
}

template <class T>
void writeList(JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& e : list) WriteJson(w, e);
  w.EndArray();
}

}  // namespace

Result<ChatCompletionRequest> DecodeChatCompletionRequest(std::string_view body) {
  auto v = ReadFirstValue(body);
  if (!v) return std::move(v).error();
  ChatCompletionRequest req;
  if (auto st = readRequest(*v, req); !st) return st.error();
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
    default: {
      // Values from the reader always encode; a NaN cannot come from JSON.
      auto enc = EncodeCompact(Content);
      return enc ? std::move(enc).value() : std::string();
    }
  }
}

void WriteJson(JsonWriter& w, const ToolCallFunction& v) {
  w.BeginObject();
  member(w, "name", v.Name);
  member(w, "arguments", v.Arguments);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ToolCall& v) {
  w.BeginObject();
  if (v.Index) member(w, "index", *v.Index);  // a present 0 is written
  memberOmitted(w, "id", v.ID);
  memberOmitted(w, "type", v.Type);
  w.Key("function");
  WriteJson(w, v.Function);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Tool& v) {
  w.BeginObject();
  member(w, "type", v.Type);
  w.Key("function");
  w.Value(v.Function);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ChatMessage& v) {
  w.BeginObject();
  member(w, "role", v.Role);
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
  member(w, "prompt_tokens", v.PromptTokens);
  member(w, "completion_tokens", v.CompletionTokens);
  member(w, "total_tokens", v.TotalTokens);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ChatCompletionResponseChoice& v) {
  w.BeginObject();
  member(w, "index", v.Index);
  w.Key("message");
  WriteJson(w, v.Message);
  member(w, "finish_reason", v.FinishReason);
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
  member(w, "index", v.Index);
  w.Key("delta");
  WriteJson(w, v.Delta);
  if (v.FinishReason) member(w, "finish_reason", *v.FinishReason);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const StreamResponse& v) {
  w.BeginObject();
  writeIdentity(w, v.ID, v.Object, v.Created, v.Model);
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
  member(w, "id", v.ID);
  member(w, "object", v.Object);
  member(w, "created", v.Created);
  member(w, "owned_by", v.OwnedBy);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ModelsResponse& v) {
  w.BeginObject();
  member(w, "object", v.Object);
  w.Key("data");
  writeList(w, v.Data);
  w.EndObject();
}

}  // namespace tavrin::api
