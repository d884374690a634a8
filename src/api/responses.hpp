// The OpenAI Responses API as tavrin serves it: the request record, its
// translation into a chat request (so both routes drive the Space through one
// translation), and the JSON of a response and of its output items.
//
// tavrin keeps no state between requests: a request that refers to an earlier
// response or to a stored conversation is refused, and nothing is stored.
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

// A function tool in the Responses API's flat form.
struct ResponsesTool {
  std::string Type;  // only "function" is served
  std::string Name;
  std::string Description;
  JsonValue Parameters;  // null when absent
  std::optional<bool> Strict;
};

struct ResponsesRequest {
  std::string Model;
  JsonValue Input;  // a text, or a list of input items
  std::string Instructions;
  std::vector<ResponsesTool> Tools;
  JsonValue ToolChoice;  // echoed; has no effect
  bool Stream = false;
  std::optional<int64_t> MaxOutputTokens;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::string ReasoningEffort;  // "reasoning": {"effort": ...}
  // "text.format": "text", "json_object" or "json_schema" with its name,
  // schema and strictness beside the type (the chat API nests them in
  // "json_schema"); read into the chat request's own form.
  ResponseFormat TextFormat;
  std::optional<bool> ParallelToolCalls;
  // State that tavrin does not keep: any of these is refused.
  std::string PreviousResponseID;
  JsonValue Conversation;
};

// Reads a Responses request from the first JSON value of body, by the same
// record rules as a chat request (members in document order, letter case of
// keys ignored when no key matches exactly, unknown members skipped, nesting
// at most kMaxRequestDepth).
Result<ResponsesRequest> DecodeResponsesRequest(std::string_view body);

// The chat request with the same content: instructions as the system message,
// then the input items in order (messages; function_call items as tool calls
// of an assistant turn, consecutive calls joining one turn; function_call_output
// items as tool messages; reasoning items dropped, since the Space is not shown
// its earlier thinking). Fails with a message for the client on what cannot
// be served: stored state, tool types other than function, unknown item types,
// an empty input.
Result<ChatCompletionRequest> ChatRequestFromResponses(const ResponsesRequest& req);

// One item of a response's output, in output order.
struct ResponsesOutputItem {
  enum class Kind { kReasoning, kMessage, kFunctionCall };
  Kind kind = Kind::kMessage;
  std::string ID;
  std::string Text;  // reasoning: the summary text; message: the output text
  ToolCall Call;     // function call: call_id, name and arguments
  // As announced when the item is added to a stream: status "in_progress",
  // no content part, empty arguments.
  bool InProgress = false;
};

struct ResponsesUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
};

// A response object as written in whole answers and in the stream's
// response.created / in_progress / completed / failed events.
struct ResponseObject {
  std::string ID;  // "resp_..."
  int64_t CreatedAt = 0;
  std::string Status;  // "in_progress", "completed" or "failed"
  std::string Model;
  std::vector<ResponsesOutputItem> Output;
  ResponsesUsage Usage;
  std::optional<std::string> ErrorMessage;    // a failed response's error
  const ResponsesRequest* Request = nullptr;  // the settings echoed back; not owned
};

// New identities: "resp_", "msg_", "rs_" or "fc_" followed by 32 hex digits.
std::string NewResponsesID(std::string_view prefix);

void WriteJson(JsonWriter& w, const ResponsesOutputItem& item);
void WriteJson(JsonWriter& w, const ResponseObject& r);

// An OpenAI-style error body: {"error":{"message":...,"type":...,"param":null,"code":...}};
// an empty code is written as null.
std::string ErrorBody(std::string_view message, std::string_view type, std::string_view code);

}  // namespace tavrin::api
