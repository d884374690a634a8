// A chat message and its tool calls, as the OpenAI chat-completions format
// has them: the message of an answer, and each message of a request as it
// is read (MessageList keeps those compact).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/json.hpp"

namespace tavrin::api {

struct ToolCallFunction {
  std::string Name;
  std::string Arguments;  // JSON text
};

struct ToolCall {
  std::optional<int64_t> Index;  // only in streamed answers; a present 0 is written
  std::string ID;                // omitted when empty
  std::string Type;              // omitted when empty
  ToolCallFunction Function;
};

struct ChatMessage {
  std::string Role;
  // Usually a text or a list of parts; null when absent. A request's list
  // is read as its text (DecodeChatCompletionRequest).
  JsonValue Content;
  std::string ReasoningContent;     // omitted when empty
  std::vector<ToolCall> ToolCalls;  // omitted when empty
  std::string ToolCallID;           // omitted when empty
  std::string Name;                 // omitted when empty

  // Content flattened to plain text: a text as is; a list as the concatenation
  // of its text elements and "text" members; null as ""; anything else as its
  // compact JSON encoding.
  std::string GetContentString() const;
};

}  // namespace tavrin::api
