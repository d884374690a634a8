// The OpenAI Responses API as tavrin serves it: the request record, its
// translation into a chat request (so both routes drive the Space through one
// translation), and the JSON of a response and of its output items.
//
// Stored responses (previous_response_id, item_reference) are the route's
// business: it resolves them into the request's input before translating it
// (gateway/response_history.hpp).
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
  // Whether the response is to be kept (absent: true, as OpenAI's default).
  std::optional<bool> Store;
  // The stored response this one continues; the route puts its items in Input.
  std::string PreviousResponseID;
  JsonValue Conversation;  // a stored conversation: refused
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
// be served: a conversation object, tool types other than function, unknown
// item types (item references too: the route resolves them first), an empty
// input. previous_response_id is not read: the route has put the items it
// names into Input.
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
  // Cut short by a failed answer: status "incomplete", with the text so far.
  bool Incomplete = false;
};

struct ResponsesUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
  int64_t ReasoningTokens = 0;  // of OutputTokens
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
  bool Stored = false;                        // kept in the response store ("store")
  std::string ErrorCode = "server_error";     // its code: "server_error", "rate_limit_exceeded"
  const ResponsesRequest* Request = nullptr;  // the settings echoed back; not owned
};

void WriteJson(JsonWriter& w, const ResponsesOutputItem& item);
void WriteJson(JsonWriter& w, const ResponseObject& r);

// An OpenAI-style error body: {"error":{"message":...,"type":...,"param":...,"code":...}};
// an empty param or code is written as null.
std::string ErrorBody(std::string_view message, std::string_view type, std::string_view code,
                      std::string_view param = {});

}  // namespace tavrin::api
