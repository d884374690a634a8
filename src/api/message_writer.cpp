#include "api/message_writer.hpp"

#include <boost/json.hpp>

#include "base/uuid.hpp"

namespace tavrin::api {
namespace {

namespace bj = boost::json;

void writeUsage(JsonWriter& w, const MessageUsage& u) {
  w.BeginObject();
  WriteMember(w, "input_tokens", u.InputTokens);
  // Nothing is cached: every prompt is the Space's anew.
  WriteMember(w, "cache_creation_input_tokens", 0);
  WriteMember(w, "cache_read_input_tokens", 0);
  WriteMember(w, "output_tokens", u.OutputTokens);
  w.EndObject();
}

// One event: "event: <type>\ndata: {"type":"<type>",<body>}\n\n". Every value
// written here is a text, an integer or a value read from JSON, so the
// writer cannot fail; an event it could not write is left out whole.
template <class Body>
void appendEvent(std::string& out, std::string_view type, Body&& body) {
  std::string data;
  JsonWriter w(data);
  w.BeginObject();
  WriteMember(w, "type", type);
  body(w);
  w.EndObject();
  if (!w.status()) return;
  out.reserve(out.size() + data.size() + type.size() + 16);
  out.append("event: ").append(type).append("\ndata: ").append(data).append("\n\n");
}

void writeError(JsonWriter& w, std::string_view type, std::string_view message) {
  w.Key("error");
  w.BeginObject();
  WriteMember(w, "type", type);
  WriteMember(w, "message", message);
  w.EndObject();
}

std::string_view deltaType(MessageBlock::Kind kind) {
  return kind == MessageBlock::Kind::kThinking ? "thinking_delta" : "text_delta";
}

}  // namespace

std::string NewMessagesID(std::string_view prefix) {
  std::string id(prefix);
  for (char c : base::GenerateUUID()) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

JsonValue ToolInput(std::string_view arguments) {
  if (arguments.find_first_not_of(" \t\r\n") == std::string_view::npos) return bj::object();
  auto v = ReadWhole(arguments);
  if (v && v->is_object()) return std::move(*v);
  bj::object wrapped;
  wrapped["input"] = v ? std::move(*v) : JsonValue(bj::string(arguments));
  return wrapped;
}

void WriteBlock(JsonWriter& w, const MessageBlock& block, bool started) {
  w.BeginObject();
  switch (block.kind) {
    case MessageBlock::Kind::kThinking:
      WriteMember(w, "type", "thinking");
      WriteMember(w, "thinking", started ? std::string_view() : block.Text);
      WriteMember(w, "signature", started ? std::string_view() : block.Signature);
      break;
    case MessageBlock::Kind::kText:
      WriteMember(w, "type", "text");
      WriteMember(w, "text", started ? std::string_view() : block.Text);
      break;
    case MessageBlock::Kind::kToolUse:
      WriteMember(w, "type", "tool_use");
      WriteMember(w, "id", block.ID);
      WriteMember(w, "name", block.Name);
      w.Key("input");
      if (started) {
        w.BeginObject();
        w.EndObject();
      } else {
        w.Value(ToolInput(block.Input));
      }
      break;
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const MessageObject& m) {
  w.BeginObject();
  WriteMember(w, "id", m.ID);
  WriteMember(w, "type", "message");
  WriteMember(w, "role", "assistant");
  WriteMember(w, "model", m.Model);
  w.Key("content");
  w.BeginArray();
  for (const auto& block : m.Content) WriteBlock(w, block);
  w.EndArray();
  WriteMemberOrNull(w, "stop_reason", m.StopReason);
  WriteMemberOrNull(w, "stop_sequence", m.StopSequence);
  w.Key("usage");
  writeUsage(w, m.Usage);
  w.EndObject();
}

void AppendMessageStart(std::string& out, const MessageObject& m) {
  appendEvent(out, "message_start", [&](JsonWriter& w) {
    w.Key("message");
    WriteJson(w, m);
  });
}

void AppendBlockStart(std::string& out, int64_t index, const MessageBlock& block) {
  appendEvent(out, "content_block_start", [&](JsonWriter& w) {
    WriteMember(w, "index", index);
    w.Key("content_block");
    WriteBlock(w, block, true);
  });
}

namespace {
// A content_block_delta event: {"index":index,"delta":{"type":type,member:value}}.
void appendDelta(std::string& out, int64_t index, std::string_view type, std::string_view member,
                 std::string_view value) {
  appendEvent(out, "content_block_delta", [&](JsonWriter& w) {
    WriteMember(w, "index", index);
    w.Key("delta");
    w.BeginObject();
    WriteMember(w, "type", type);
    WriteMember(w, member, value);
    w.EndObject();
  });
}
}  // namespace

void AppendTextDelta(std::string& out, int64_t index, MessageBlock::Kind kind,
                     std::string_view text) {
  appendDelta(out, index, deltaType(kind),
              kind == MessageBlock::Kind::kThinking ? "thinking" : "text", text);
}

void AppendSignatureDelta(std::string& out, int64_t index, std::string_view signature) {
  appendDelta(out, index, "signature_delta", "signature", signature);
}

void AppendInputJsonDelta(std::string& out, int64_t index, std::string_view partialJson) {
  appendDelta(out, index, "input_json_delta", "partial_json", partialJson);
}

void AppendBlockStop(std::string& out, int64_t index) {
  appendEvent(out, "content_block_stop", [&](JsonWriter& w) { WriteMember(w, "index", index); });
}

void AppendMessageDelta(std::string& out, std::string_view stopReason,
                        std::string_view stopSequence, const MessageUsage& usage) {
  appendEvent(out, "message_delta", [&](JsonWriter& w) {
    w.Key("delta");
    w.BeginObject();
    WriteMemberOrNull(w, "stop_reason", stopReason);
    WriteMemberOrNull(w, "stop_sequence", stopSequence);
    w.EndObject();
    w.Key("usage");
    writeUsage(w, usage);
  });
}

void AppendMessageStop(std::string& out) {
  appendEvent(out, "message_stop", [](JsonWriter&) {});
}

void AppendPing(std::string& out) {
  appendEvent(out, "ping", [](JsonWriter&) {});
}

void AppendErrorEvent(std::string& out, std::string_view type, std::string_view message) {
  appendEvent(out, "error", [&](JsonWriter& w) { writeError(w, type, message); });
}

std::string MessagesErrorBody(std::string_view type, std::string_view message) {
  std::string body;
  JsonWriter w(body);
  w.BeginObject();
  WriteMember(w, "type", "error");
  writeError(w, type, message);
  w.EndObject();
  return body;
}

}  // namespace tavrin::api
