// Anthropic's Messages API as tavrin reads it: the request record and its
// translation into the chat request that says the same thing, so the
// Messages route drives the Space through the chat route's translation, tool
// emulation, reasoning separation and stop sequences.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.hpp"
#include "api/records.hpp"
#include "base/error.hpp"

namespace tavrin::api {

// A tool as Anthropic's clients define it. Custom tools have no type (or
// "custom"); Anthropic's own tools (web search, code execution, ...) carry a
// versioned type and cannot be served.
struct MessagesTool {
  std::string Type;
  std::string Name;
  std::string Description;
  JsonValue InputSchema;  // null when absent
};

struct MessagesToolChoice {
  std::string Type;  // "auto", "any", "tool" or "none"; empty when absent
  std::string Name;  // the tool of "tool"
};

struct MessagesThinking {
  std::string Type;  // "enabled", "disabled" or "adaptive"; empty when absent
  // Accepted; the Space has no thinking budget.
  std::optional<int64_t> BudgetTokens;
  // "omitted": thinking blocks come without their text (the signature
  // stays); "summarized" and others show it (the summary is the whole
  // reasoning).
  std::string Display;
};

struct MessagesMessage {
  std::string Role;   // "user", "assistant", or "system" as agents send it
  JsonValue Content;  // a text or a list of content blocks
};

struct MessagesRequest {
  std::string Model;
  std::optional<int64_t> MaxTokens;  // required on /v1/messages
  JsonValue System;                  // a text or a list of text blocks; null when absent
  std::vector<MessagesMessage> Messages;
  std::vector<MessagesTool> Tools;
  MessagesToolChoice ToolChoice;
  std::vector<std::string> StopSequences;  // empty texts dropped
  bool Stream = false;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<int64_t> TopK;
  MessagesThinking Thinking;
  // metadata, cache_control, context_management, output_config, service_tier
  // and every other member are read past.
};

// Reads a Messages request from the first JSON value of body by the record
// rules of a chat request (records.hpp): unknown members skipped unread, a
// value of the wrong kind fails, nesting at most kMaxRequestDepth.
Result<MessagesRequest> DecodeMessagesRequest(std::string_view body);

// What a translation is for: an answer (max_tokens required) or a token
// count (max_tokens not needed).
enum class MessagesUse { kAnswer, kCount };

// The chat request with the same content: one system message first, holding
// the system parameter and, in order, the text of every "system" message
// wherever it stands; then the turns in order. A user turn's text blocks
// join one user message; each tool_result becomes a tool message (is_error
// marks its text as an error), in place among them. An assistant turn's
// text joins its content and each tool_use becomes one of its tool calls
// (input as JSON text). thinking and redacted_thinking blocks are dropped:
// the Space is not shown its earlier thinking. tool_choice "none" drops the
// tools, "any" and "tool" ask for a call in the system prompt.
// Fails with a message for the client (an invalid_request_error) on what
// cannot be served: images and documents (the Space takes text), unknown
// block types and roles, Anthropic's own tool types, no messages, a missing
// or non-positive max_tokens (kAnswer).
Result<ChatCompletionRequest> ChatRequestFromMessages(const MessagesRequest& req,
                                                      MessagesUse use = MessagesUse::kAnswer);

// The Space's model for a Messages request: ids of Anthropic's models
// ("claude-...", any letter case) mean nothing to the Space and are served
// by its default model (empty here); any other id goes on as on the chat
// route. The answer names the id asked for either way.
std::string SpaceModelFor(std::string_view requested);

}  // namespace tavrin::api
