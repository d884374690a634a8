// The one path every chat API's request takes, from admission to the last
// byte of its answer. An API (chat completions, Responses, ...) plugs in by
// giving a ChatApi, which contributes only what differs between APIs: how its
// requests are read, how its errors look, and its two answers (a streamed and
// a whole sink, kept beside its answer writer). ServeChat does the rest, the
// same for every API, in this order:
//   1. CORS headers; a preflight (any OPTIONS) gets 204.
//   2. The access key (when access keys are on): Authorization: Bearer, or
//      the API's KeyHeader(); none that admits gets the API's 401.
//   3. The method: anything but POST gets the API's 405. (Body size limits
//      and the server's body budget were applied as the request was read.)
//   4. Decode: the body becomes a ChatCall, or a Refusal the API writes.
//   5. The settings of the call, resolved from the headers, the configuration
//      and the environment (gateway/settings.hpp).
//   6. The sink, chosen once from the call's chat.Stream: the call's
//      StreamedSink or WholeSink; the chat request goes to the service with
//      that same choice.
//   7. The service's Chat, with the sink wrapped so that every API's answer is
//      metered alike (answers, finish reasons, tool calls, tokens, failures,
//      durations, streams in flight) and every failure is logged once as
//      "<Name()> error: <cause> request_id=<id>".
//   8. A failure before the answer began goes to the API's WriteError as
//      UpstreamRefusal(error); one after it began goes to the sink's OnError.
// Everything runs on the request's fiber; the ChatApi is shared read-only.
//
// A new API, beside its answer writer: a ChatApi (Name, KeyHeader when its
// clients send keys elsewhere, Decode, WriteError), a ChatCall that holds what
// its sinks need and makes them, and the two sinks (upstream/answer_sink.hpp
// gives their events' order). Then a Handle... function that calls ServeChat,
// its paths in NewRouter (gateway/endpoints.cpp) and in the route labels of
// gateway/metrics.cpp. ChatCompletionsApi (gateway/chat_answer.hpp) and
// ResponsesApi (gateway/responses_answer.hpp) are the examples.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "api/records.hpp"
#include "base/error.hpp"
#include "gateway/metrics.hpp"
#include "gateway/settings.hpp"
#include "http_server/handler.hpp"
#include "upstream/answer_sink.hpp"
#include "upstream/qwen_service.hpp"

namespace tavrin::gateway {

// An upstream error body can be as long as the Space makes it; a client is
// shown this much of an error's text (the log keeps all of it).
inline constexpr size_t kMaxClientErrorText = 4096;

// message cut to kMaxClientErrorText bytes (at a character boundary, marked
// " [cut]").
std::string ClientErrorText(std::string_view message);

// An error answer given before anything else was written: the status, the
// message for the client, and an optional machine-readable code. Each API
// writes it in its own shape (plain text, an OpenAI error object, ...).
struct Refusal {
  int status = 400;
  std::string message;
  std::string code;        // empty: none
  std::string param = {};  // the request parameter at fault, where the API's shape names one
  // The client reads errors as JSON (AcceptsJsonErrors): an API that answers
  // in plain text by default answers in OpenAI's error shape instead.
  bool json = false;
  // A final failure: tavrin made its own attempts (upstream/retry.hpp), so
  // the answer says "x-should-retry: false" and SDKs do not add theirs.
  bool final = false;
  int64_t retryAfter = 0;  // a 429's Retry-After in seconds; 0: none
};

// Whether r's client reads errors as JSON: its Accept names application/json
// (the OpenAI SDKs and LangChain send that), or it accepts anything ("*/*",
// or no Accept) and sent its request as JSON (Content-Type application/json,
// as the AI SDK does). curl's plain requests keep the plain-text errors.
bool AcceptsJsonErrors(const http_server::Request& r);

// Sets the x-should-retry header of a final refusal; nothing for others.
void MarkFinal(http_server::ResponseWriter& w, const Refusal& refusal);

// OpenAI's "type" of a rate-limit error ("rate_limit_exceeded"), on whole
// answers and in streams.
inline constexpr std::string_view kRateLimitType = "requests";

// Sets Retry-After on an answer to a refusal that names one.
void SetRetryAfter(http_server::ResponseWriter& w, const Refusal& refusal);

// OpenAI's error type for an answer of status.
std::string_view OpenAIErrorType(int status);

// An error answer before anything was written: status and OpenAI's JSON
// error object, which the SDKs read.
void WriteOpenAIError(http_server::ResponseWriter& w, int status, std::string_view message,
                      std::string_view type, std::string_view code = {},
                      std::string_view param = {});

// The refusals the route itself gives, the same for every API: 401
// "Missing or invalid access key: ..." (code "invalid_api_key"), naming the
// API's key header, and 405 "Method not allowed".
Refusal AccessKeyRefusal(std::string_view keyHeader);
Refusal MethodRefusal();
// A failure of the chat call before its answer began: 413 "Request too
// large: %v" when the request is too large to serve (kTooLarge); 429 "The
// Space refused for now: %v" with the code "rate_limit_exceeded" and the
// Space's time as retryAfter when the Space refused for now (kRateLimit:
// a quota, a full queue; every API writes it as its rate-limit error);
// else 502 "Upstream gateway error: %v" (final); the cause is cut by ClientErrorText.
Refusal UpstreamRefusal(const Error& error);

// One request of an API, decoded: the chat request that drives the Space and
// whatever else the API's answer needs (an API derives from ChatCall to keep
// it). The call outlives its sink; the sink is made before chat is handed to
// the service, so it may read chat but must copy what it keeps of it.
class ChatCall {
 public:
  virtual ~ChatCall() = default;

  // The answer as an event stream, for a call with chat.Stream set.
  // model: the resolved model id the answer names.
  virtual std::unique_ptr<upstream::AnswerSink> StreamedSink(http_server::ResponseWriter& w,
                                                             std::string model) const = 0;
  // The answer as one document, for a call without chat.Stream.
  virtual std::unique_ptr<upstream::AnswerSink> WholeSink(http_server::ResponseWriter& w,
                                                          std::string model) const = 0;

  api::ChatCompletionRequest chat;
  // The request's settings, resolved once it is decoded (ServeChat).
  api::RequestSettings settings;
};

// What the route learns from a request body: the call, or why it is refused.
using Decoded = std::variant<std::unique_ptr<ChatCall>, Refusal>;

// One chat API: made once, shared read-only by every request of its routes.
class ChatApi {
 public:
  virtual ~ChatApi() = default;

  // Names the API in its error log lines ("Chat completion", "Response").
  virtual std::string_view Name() const = 0;
  // The request header besides Authorization: Bearer that may carry an access key.
  virtual std::string_view KeyHeader() const { return "api-key"; }
  // Reads one request (its body, and its headers where the API has its own).
  virtual Decoded Decode(const http_server::Request& r) const = 0;
  // Writes a refusal in the API's error shape; nothing was written before.
  virtual void WriteError(http_server::ResponseWriter& w, const Refusal& refusal) const = 0;
};

// What every chat route shares: the configuration, the service, the
// metrics (none: nothing counted). All outlive the request.
struct ChatRoute {
  const Config& cfg;
  const upstream::QwenService& svc;
  GatewayMetrics* metrics = nullptr;
};

// Serves one request of api, in the order told at the top of this file.
void ServeChat(const ChatRoute& route, const ChatApi& api, http_server::ResponseWriter& w,
               const http_server::Request& r);

}  // namespace tavrin::gateway
