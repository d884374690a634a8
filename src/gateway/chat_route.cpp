#include "gateway/chat_route.hpp"

#include "api/responses.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "gateway/cors.hpp"
#include "gateway/request_log.hpp"

namespace tavrin::gateway {
namespace {

using Clock = GatewayMetrics::Clock;

void logFailure(const ChatApi& api, http_server::ResponseWriter& w, const Error& error) {
  base::Log(std::string(api.Name()) + " error: " + error.Message() + " request_id=" + RequestID(w));
}

// The API's sink as the route hands it to the service: every event passes on
// to inner; on the way the answer is counted (when there are metrics: the
// first chunk's time for a stream, tool calls, tokens, the finish reason or
// the failure) and a failure is logged.
class RouteSink final : public upstream::ForwardingSink {
 public:
  RouteSink(upstream::AnswerSink& inner, const ChatApi& api, http_server::ResponseWriter& w,
            GatewayMetrics* metrics, bool stream, Clock::time_point start)
      : ForwardingSink(inner),
        api_(api),
        w_(w),
        metrics_(metrics),
        stream_(stream),
        start_(start) {}

  void OnReasoning(std::string_view text) override {
    chunk();
    ForwardingSink::OnReasoning(text);
  }
  void OnContent(std::string_view text) override {
    chunk();
    ForwardingSink::OnContent(text);
  }
  void OnToolCall(const api::ToolCall& call) override {
    chunk();
    if (metrics_ != nullptr) metrics_->ToolCall();
    ForwardingSink::OnToolCall(call);
  }
  void OnUsage(const api::Usage& usage) override {
    if (metrics_ != nullptr) metrics_->Tokens(usage.PromptTokens, usage.CompletionTokens);
    ForwardingSink::OnUsage(usage);
  }
  void OnFinish(std::string_view reason) override {
    if (metrics_ != nullptr) metrics_->Finished(reason);
    ForwardingSink::OnFinish(reason);
  }
  void OnError(const Error& error) override {
    logFailure(api_, w_, error);
    if (metrics_ != nullptr) metrics_->Failed(error);
    ForwardingSink::OnError(error);
  }

 private:
  void chunk() {
    if (firstSeen_) return;
    firstSeen_ = true;
    if (stream_ && metrics_ != nullptr) metrics_->FirstChunk(Clock::now() - start_);
  }

  const ChatApi& api_;
  http_server::ResponseWriter& w_;
  GatewayMetrics* metrics_;
  bool stream_;
  Clock::time_point start_;
  bool firstSeen_ = false;
};

// Writes refusal in api's shape, as JSON when r's client reads that.
void refuse(const ChatApi& api, http_server::ResponseWriter& w, const http_server::Request& r,
            Refusal refusal) {
  refusal.json = AcceptsJsonErrors(r);
  api.WriteError(w, refusal);
}

// Steps 1 to 3: true when the request may be decoded.
bool admit(const ChatRoute& route, const ChatApi& api, http_server::ResponseWriter& w,
           const http_server::Request& r) {
  EnableCORS(w, r, route.cfg.corsOrigins);
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return false;
  }
  if (!route.cfg.Admits(r, api.KeyHeader())) {
    refuse(api, w, r, AccessKeyRefusal(api.KeyHeader()));
    return false;
  }
  if (r.method != "POST") {  // compared exactly, letter case too
    refuse(api, w, r, MethodRefusal());
    return false;
  }
  return true;
}

}  // namespace

std::string ClientErrorText(std::string_view message) {
  if (message.size() <= kMaxClientErrorText) return std::string(message);
  size_t cut = kMaxClientErrorText;
  // Not inside a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  std::string out(message.substr(0, cut));
  out += " [cut]";
  return out;
}

Refusal AccessKeyRefusal(std::string_view keyHeader) {
  return {401,
          "Missing or invalid access key: send it as Authorization: Bearer <key> or in the " +
              std::string(keyHeader) + " header",
          "invalid_api_key"};
}

Refusal MethodRefusal() { return {405, "Method not allowed", ""}; }

Refusal UpstreamRefusal(const Error& error) {
  if (error.Is(ErrorKind::kTooLarge)) {  // the request, not the Space, is at fault
    return {413, "Request too large: " + ClientErrorText(error.Message()), ""};
  }
  if (error.Kind() == ErrorKind::kRateLimit) {
    Refusal r{429, "The Space refused for now: " + ClientErrorText(error.Message()),
              "rate_limit_exceeded"};
    r.retryAfter = error.RetryAfter().count();
    return r;
  }
  Refusal r{502, "Upstream gateway error: " + ClientErrorText(error.Message()), ""};
  r.final = true;
  return r;
}

bool AcceptsJsonErrors(const http_server::Request& r) {
  std::string accept = base::ToLower(r.headers.Get("Accept"));
  if (accept.find("application/json") != std::string::npos) return true;
  bool anything = base::TrimSpace(accept).empty() || accept.find("*/*") != std::string::npos;
  std::string type = base::ToLower(r.headers.Get("Content-Type"));
  return anything && type.starts_with("application/json");
}

void MarkFinal(http_server::ResponseWriter& w, const Refusal& refusal) {
  if (refusal.final) w.Header().Set("x-should-retry", "false");
}

void SetRetryAfter(http_server::ResponseWriter& w, const Refusal& refusal) {
  if (refusal.retryAfter > 0) w.Header().Set("Retry-After", std::to_string(refusal.retryAfter));
}

std::string_view OpenAIErrorType(int status) {
  return status == 429   ? kRateLimitType
         : status == 502 ? "upstream_error"
         : status >= 500 ? "server_error"
                         : "invalid_request_error";
}

void WriteOpenAIError(http_server::ResponseWriter& w, int status, std::string_view message,
                      std::string_view type, std::string_view code, std::string_view param) {
  http_server::WriteJson(w, status, api::ErrorBody(message, type, code, param));
}

namespace {

// Steps 1 to 4 (admit, decode, settings): the call to make, or null when
// the request has been answered already (refused). Out of line, as is
// failed below: ServeChat's frame stays on a held stream's stack for as long
// as the answer streams, what these steps need does not.
[[gnu::noinline]] std::unique_ptr<ChatCall> decodeCall(const ChatRoute& route, const ChatApi& api,
                                                       http_server::ResponseWriter& w,
                                                       const http_server::Request& r) {
  if (!admit(route, api, w, r)) return nullptr;
  Decoded decoded = api.Decode(r);
  if (const auto* refusal = std::get_if<Refusal>(&decoded)) {
    refuse(api, w, r, *refusal);
    return nullptr;
  }
  auto call = std::move(std::get<std::unique_ptr<ChatCall>>(decoded));
  call->settings = route.cfg.ResolveRequestSettings(&r, call->chat.Model, route.svc.modelName);
  return call;
}

// A call that failed before its answer began: logged, counted and refused.
[[gnu::noinline]] void failed(const ChatApi& api, http_server::ResponseWriter& w,
                              const http_server::Request& r, GatewayMetrics* metrics,
                              const Error& error) {
  logFailure(api, w, error);
  if (metrics != nullptr) metrics->Failed(error);
  refuse(api, w, r, UpstreamRefusal(error));
}

}  // namespace

void ServeChat(const ChatRoute& route, const ChatApi& api, http_server::ResponseWriter& w,
               const http_server::Request& r) {
  const auto start = Clock::now();
  std::unique_ptr<ChatCall> call = decodeCall(route, api, w, r);
  if (!call) return;
  const api::RequestSettings& settings = call->settings;
  // Decided once: the sink's kind and the service's way of reading the Space follow it.
  const bool stream = call->chat.Stream;
  std::unique_ptr<upstream::AnswerSink> answer =
      stream ? call->StreamedSink(w, settings.model) : call->WholeSink(w, settings.model);
  RouteSink sink(*answer, api, w, route.metrics, stream, start);
  GatewayMetrics* metrics = route.metrics;
  if (metrics != nullptr && stream) metrics->StreamBegan();
  if (auto st = route.svc.Chat(settings, std::move(call->chat), sink, w.Cancellation()); !st) {
    failed(api, w, r, metrics, st.error());
  }
  if (metrics != nullptr) {
    if (stream) metrics->StreamEnded();
    metrics->ChatDone(stream, Clock::now() - start);
  }
}

}  // namespace tavrin::gateway
