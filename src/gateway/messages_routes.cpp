#include "gateway/messages_routes.hpp"

#include <string>

#include "api/messages_request.hpp"
#include "base/text.hpp"
#include "gateway/chat_route.hpp"
#include "gateway/cors.hpp"
#include "gateway/messages_answer.hpp"
#include "upstream/translate.hpp"

namespace tavrin::gateway {

void HandleMessages(const Config& cfg, const upstream::QwenService& svc,
                    http_server::ResponseWriter& w, const http_server::Request& r,
                    GatewayMetrics* metrics) {
  ServeChat({cfg, svc, metrics}, MessagesApi(), w, r);
}

void HandleCountTokens(const Config& cfg, const upstream::QwenService& svc,
                       http_server::ResponseWriter& w, const http_server::Request& r) {
  // The chat route's opening, for a request that is no chat call.
  EnableCORS(w, r, cfg.corsOrigins);
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return;
  }
  const MessagesApi messages;
  if (!cfg.Admits(r, messages.KeyHeader())) {
    return WriteMessagesRefusal(w, AccessKeyRefusal(messages.KeyHeader()));
  }
  if (r.method != "POST") return WriteMessagesRefusal(w, MethodRefusal());
  auto req = api::DecodeMessagesRequest(r.body);
  http_server::ReleaseBody(r);  // all of it is in req now, as the body budget counts it
  if (!req) {
    return WriteMessagesRefusal(w, {400, "Invalid JSON request: " + req.error().Message(), ""});
  }
  auto chat = api::ChatRequestFromMessages(*req, api::MessagesUse::kCount);
  if (!chat) return WriteMessagesRefusal(w, {400, chat.error().Message(), ""});
  api::RequestSettings settings = cfg.ResolveRequestSettings(&r, chat->Model, svc.modelName);
  auto t = upstream::TranslateRequest(svc, settings, *chat);
  if (!t) return WriteMessagesRefusal(w, UpstreamRefusal(t.error()));
  int64_t tokens =
      svc.usage ? svc.usage->Count(upstream::ModelPrompt(chat->Messages, *t), {}).PromptTokens : 0;
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write("{\"input_tokens\":" + std::to_string(tokens) + "}\n");
}

bool IsMessagesPath(std::string_view path) {
  return base::HasPrefix(path, "/v1/messages/") || base::HasPrefix(path, "/messages/");
}

void HandleMessagesNotFound(const Config& cfg, http_server::ResponseWriter& w,
                            const http_server::Request& r) {
  EnableCORS(w, r, cfg.corsOrigins);
  WriteMessagesError(w, 404, "not_found_error", "Not found");
}

}  // namespace tavrin::gateway
