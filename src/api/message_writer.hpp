// Anthropic's Messages API answer on the wire: the "message" object of a
// whole answer, the server-sent events of a streamed one, and the error
// object. Pure text building: the gateway decides what is written and when.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.hpp"

namespace tavrin::api {

// One content block of an answer, in answer order: thinking, text, tool_use.
struct MessageBlock {
  enum class Kind { kThinking, kText, kToolUse };
  Kind kind = Kind::kText;
  std::string Text;       // thinking: the reasoning; text: the answer text
  std::string Signature;  // thinking: an opaque token clients send back unread
  std::string ID;         // tool_use: "toolu_..."
  std::string Name;       // tool_use: the tool
  std::string Input;      // tool_use: the input as JSON text; written as an object
};

struct MessageUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
};

// A "message" object, as a whole answer and in message_start (with no
// content and no stop reason yet).
struct MessageObject {
  std::string ID;     // "msg_..."
  std::string Model;  // the id the client asked for
  std::vector<MessageBlock> Content;
  std::string StopReason;    // "end_turn", "tool_use", "stop_sequence", "max_tokens"; empty: null
  std::string StopSequence;  // with "stop_sequence"; else null
  MessageUsage Usage;
};

// New identities: prefix followed by 32 hex digits ("msg_", "toolu_", ...).
std::string NewMessagesID(std::string_view prefix);

// A block whole; with started, as content_block_start announces it (empty
// text, thinking and signature, input {}).
void WriteBlock(JsonWriter& w, const MessageBlock& block, bool started = false);
void WriteJson(JsonWriter& w, const MessageObject& m);

// The tool_use input of a call's argument text: the object it holds; {} for
// an empty text; any other value or text that is no JSON goes under "input",
// so that nothing the model wrote is lost and the input stays an object.
JsonValue ToolInput(std::string_view arguments);

// The events of a stream, each appended to out as
// "event: <type>\ndata: <json>\n\n", the JSON's "type" first.
void AppendMessageStart(std::string& out, const MessageObject& m);
void AppendBlockStart(std::string& out, int64_t index, const MessageBlock& block);
// thinking_delta or text_delta, by kind.
void AppendTextDelta(std::string& out, int64_t index, MessageBlock::Kind kind,
                     std::string_view text);
void AppendSignatureDelta(std::string& out, int64_t index, std::string_view signature);
void AppendInputJsonDelta(std::string& out, int64_t index, std::string_view partialJson);
void AppendBlockStop(std::string& out, int64_t index);
// The stop reason and the final usage (input_tokens included: the count is
// known only once the answer is).
void AppendMessageDelta(std::string& out, std::string_view stopReason,
                        std::string_view stopSequence, const MessageUsage& usage);
void AppendMessageStop(std::string& out);
void AppendPing(std::string& out);
// An error after the stream began: "event: error" with the error object.
void AppendErrorEvent(std::string& out, std::string_view type, std::string_view message);

// Anthropic's error object: {"type":"error","error":{"type":...,"message":...}}.
std::string MessagesErrorBody(std::string_view type, std::string_view message);

}  // namespace tavrin::api
