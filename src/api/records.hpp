// The records of the OpenAI chat-completions format as tavrin reads and
// writes them. Field order is wire order: the writer emits fields as declared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat_message.hpp"
#include "api/json.hpp"
#include "api/message_list.hpp"
#include "base/error.hpp"

namespace tavrin::api {

struct Tool {
  std::string Type;
  JsonValue Function;  // the client's definition, untouched; null when absent
};

// "response_format": the answer's shape. The Space has no JSON mode; the
// gateway asks for JSON in the system prompt and takes the value out.
struct JsonSchemaFormat {
  std::string Name;
  JsonValue Schema;  // null when absent
  std::optional<bool> Strict;
};
struct ResponseFormat {
  std::string Type;  // "text", "json_object" or "json_schema"; empty when absent
  JsonSchemaFormat JsonSchema;
};

// "stream_options" of a streamed request.
struct StreamOptions {
  bool IncludeUsage = false;  // a closing chunk with "usage" and no choices
};

struct ChatCompletionRequest {
  std::string Model;
  MessageList Messages;
  std::vector<Tool> Tools;
  JsonValue ToolChoice;  // accepted, has no effect
  bool Stream = false;
  api::StreamOptions StreamOptions;
  int64_t MaxTokens = 0;
  int64_t MaxCompletionTokens = 0;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  // Not read from a chat request; the Messages API's top_k. Absent: the Space's default.
  std::optional<int64_t> TopK;
  std::string ReasoningEffort;
  std::optional<int64_t> N;  // choices asked for; only 1 is served (the gateway refuses others)
  api::ResponseFormat ResponseFormat;
  // "stop": one text or a list of texts; empty texts are dropped.
  std::vector<std::string> Stop;
};

struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  // Of CompletionTokens, those of the model's thinking block; the Responses
  // API reports them (output_tokens_details), the chat answer does not.
  int64_t ReasoningTokens = 0;
};

struct ChatCompletionResponseChoice {
  int64_t Index = 0;
  ChatMessage Message;
  std::string FinishReason;
};

struct ChatCompletionResponse {
  std::string ID;
  std::string Object;
  int64_t Created = 0;
  std::string Model;
  std::vector<ChatCompletionResponseChoice> Choices;
  api::Usage Usage;
};

struct StreamDelta {
  std::string Role;                 // omitted when empty
  std::string Content;              // omitted when empty
  std::string ReasoningContent;     // omitted when empty
  std::vector<ToolCall> ToolCalls;  // omitted when empty
};

struct StreamChoice {
  int64_t Index = 0;
  StreamDelta Delta;
  std::optional<std::string> FinishReason;  // present only in the closing chunk
};

struct StreamResponse {
  std::string ID;
  std::string Object;
  int64_t Created = 0;
  std::string Model;
  std::vector<StreamChoice> Choices;
  std::optional<api::Usage> Usage;  // only in the usage chunk (choices empty then)
};

struct ModelItem {
  std::string ID;
  std::string Object;
  int64_t Created = 0;
  std::string OwnedBy;
};

struct ModelsResponse {
  std::string Object;
  std::vector<ModelItem> Data;
};

// A finished non-streamed answer, handed to WriteCompletionResponse. Never JSON.
struct FinalOutput {
  JsonValue Content;  // a text, or null when the answer is tool calls only
  std::string ReasoningContent;
  std::vector<ToolCall> ToolCalls;
  std::string FinishReason;  // "stop" or "tool_calls"; empty is written as "stop"
  api::Usage Usage;
};

// A client's request nesting deeper than this is refused. Real requests nest a
// few levels (a tool's parameter schema perhaps twenty); the bound keeps the
// work and memory that nesting multiplies (the tools prompt indents each
// level) small, while the Space's replies keep kMaxJsonDepth.
inline constexpr size_t kMaxRequestDepth = 512;

// How many messages a request body can hold, as room to reserve for them:
// each opens with "{", and one that costs anything takes 16 bytes or more.
// A list reserved so never moves as it grows (which holds the old list and
// the new at once); room reserved and never filled is never touched.
size_t MessageRoomFor(std::string_view body);

// Reads a chat request from the first JSON value of body, by the rules of
// record_reader.hpp: members in document order, matched by key exactly or else
// ignoring letter case, the later of two members for one field counting;
// unknown members skipped unread; null leaves scalars unchanged and makes
// lists, optionals and generic values absent; a value of the wrong kind fails
// the whole read (integer fields take only integer literals within int64).
// Nesting deeper than kMaxRequestDepth fails. A message's content that is a
// list is read as the text GetContentString makes of it, and each message is
// kept in Messages as its text once it has been read.
Result<ChatCompletionRequest> DecodeChatCompletionRequest(std::string_view body);

// Writers for each record (fields in declaration order, omit-when-empty rules).
void WriteJson(JsonWriter& w, const ToolCallFunction& v);
void WriteJson(JsonWriter& w, const ToolCall& v);
void WriteJson(JsonWriter& w, const Tool& v);
void WriteJson(JsonWriter& w, const ChatMessage& v);
void WriteJson(JsonWriter& w, const Usage& v);
void WriteJson(JsonWriter& w, const ChatCompletionResponseChoice& v);
void WriteJson(JsonWriter& w, const ChatCompletionResponse& v);
void WriteJson(JsonWriter& w, const StreamDelta& v);
void WriteJson(JsonWriter& w, const StreamChoice& v);
void WriteJson(JsonWriter& w, const StreamResponse& v);
void WriteJson(JsonWriter& w, const ModelItem& v);
void WriteJson(JsonWriter& w, const ModelsResponse& v);

// The compact encoding of a record (no line feed at the end).
template <class T>
Result<std::string> ToJson(const T& v) {
  std::string out;
  JsonWriter w(out);
  WriteJson(w, v);
  if (auto st = w.status(); !st) return st.error();
  return out;
}

}  // namespace tavrin::api
