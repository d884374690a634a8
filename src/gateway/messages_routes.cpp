#include "gateway/messages_routes.hpp"

#include <optional>

#include "api/messages_request.hpp"
#include "base/text.hpp"
#include "gateway/endpoints.hpp"
#include "gateway/messages_answer.hpp"
#include "upstream/translate.hpp"

namespace tavrin::gateway {
namespace {

// The opening both routes share: CORS headers, 204 for any preflight, the
// access key, 405 for every method but POST. True when the handler goes on.
bool admit(const Config& cfg, http_server::ResponseWriter& w, const http_server::Request& r) {
  EnableCORS(w, r, cfg.corsOrigins);
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return false;
  }
  if (!cfg.Admits(r)) {
    WriteMessagesError(w, 401, "authentication_error",
                       "Missing or invalid access key: send it in x-api-key or as "
                       "Authorization: Bearer <key>");
    return false;
  }
  if (r.method != "POST") {
    WriteMessagesError(w, 405, "invalid_request_error", "Method not allowed");
    return false;
  }
  return true;
}

// The request read and turned into a chat request; nothing after a 400.
std::optional<api::ChatCompletionRequest> decode(http_server::ResponseWriter& w,
                                                 const http_server::Request& r,
                                                 api::MessagesUse use, std::string* model = nullptr,
                                                 bool* stream = nullptr) {
  auto req = api::DecodeMessagesRequest(r.body);
  if (!req) {
    WriteMessagesError(w, 400, "invalid_request_error",
                       "Invalid JSON request: " + req.error().Message());
    return std::nullopt;
  }
  auto chat = api::ChatRequestFromMessages(*req, use);
  if (!chat) {
    WriteMessagesError(w, 400, "invalid_request_error", chat.error().Message());
    return std::nullopt;
  }
  if (model != nullptr) *model = std::move(req->Model);
  if (stream != nullptr) *stream = req->Stream;
  return std::move(*chat);
}

}  // namespace

void handleMessages(const Config& cfg, const upstream::QwenService& svc,
                    http_server::ResponseWriter& w, const http_server::Request& r,
                    GatewayMetrics* metrics) {
  const auto start = GatewayMetrics::Clock::now();
  if (!admit(cfg, w, r)) return;
  std::string asked;
  bool stream = false;
  auto chat = decode(w, r, api::MessagesUse::kAnswer, &asked, &stream);
  if (!chat) return;
  upstream::RequestSettings settings = cfg.ResolveRequestSettings(&r, chat->Model, svc.modelName);
  // The answer names the model the client asked for; the Space's does the work.
  std::string model = base::TrimSpace(asked).empty() ? settings.model : asked;
  const int64_t maxTokens = upstream::ResolveMaxTokens(*chat);
  std::optional<StreamedMessagesAnswer> streamed;
  std::optional<WholeMessagesAnswer> whole;
  upstream::AnswerSink* sink = nullptr;
  if (stream) {
    sink = &streamed.emplace(w, std::move(model), maxTokens);
  } else {
    sink = &whole.emplace(w, std::move(model), maxTokens);
  }
  std::optional<MeteredSink> metered;
  if (metrics != nullptr) {
    sink = &metered.emplace(*sink, *metrics, stream, start);
    if (stream) metrics->StreamBegan();
  }
  if (auto st = svc.Chat(settings, std::move(*chat), *sink, w.Cancellation()); !st) {
    if (metrics != nullptr) metrics->Failed(st.error());
    WriteMessagesFailure(w, st.error());
  }
  if (metrics != nullptr) {
    if (stream) metrics->StreamEnded();
    metrics->ChatDone(stream, GatewayMetrics::Clock::now() - start);
  }
}

void handleCountTokens(const Config& cfg, const upstream::QwenService& svc,
                       http_server::ResponseWriter& w, const http_server::Request& r) {
  if (!admit(cfg, w, r)) return;
  auto chat = decode(w, r, api::MessagesUse::kCount);
  if (!chat) return;
  upstream::RequestSettings settings = cfg.ResolveRequestSettings(&r, chat->Model, svc.modelName);
  auto t = upstream::TranslateRequest(svc, settings, *chat);
  if (!t) {
    WriteMessagesFailure(w, t.error());
    return;
  }
  int64_t tokens = svc.usage ? svc.usage->Count(t->modelPrompt, {}).PromptTokens : 0;
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write("{\"input_tokens\":" + std::to_string(tokens) + "}\n");
}

bool IsMessagesPath(std::string_view path) {
  return base::HasPrefix(path, "/v1/messages/") || base::HasPrefix(path, "/messages/");
}

void handleMessagesNotFound(const Config& cfg, http_server::ResponseWriter& w,
                            const http_server::Request& r) {
  EnableCORS(w, r, cfg.corsOrigins);
  WriteMessagesError(w, 404, "not_found_error", "Not found");
}

}  // namespace tavrin::gateway
