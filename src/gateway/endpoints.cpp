#include "gateway/endpoints.hpp"

#include <optional>
#include <vector>

#include "api/responses.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "gateway/chat_answer.hpp"
#include "gateway/chat_page.hpp"
#include "gateway/chat_route.hpp"
#include "gateway/messages_routes.hpp"
#include "gateway/readiness.hpp"
#include "gateway/request_log.hpp"
#include "gateway/responses_answer.hpp"

namespace tavrin::gateway {

bool AdmitAccessKey(const Config& cfg, http_server::ResponseWriter& w,
                    const http_server::Request& r) {
  if (cfg.Admits(r)) return true;
  WriteAccessKeyError(w);
  return false;
}

namespace {

// The opening of the model handlers: CORS headers, 204 for any preflight,
// 401 without an access key, 405 for every method but the one served
// (compared exactly, letter case too). True when the handler goes on. The
// chat APIs open the same way on their route (gateway/chat_route.hpp).
// refusal, as JSON when r's client reads that (AcceptsJsonErrors).
Refusal withJson(Refusal refusal, const http_server::Request& r) {
  refusal.json = AcceptsJsonErrors(r);
  return refusal;
}

bool admit(const Config& cfg, http_server::ResponseWriter& w, const http_server::Request& r,
           std::string_view method) {
  EnableCORS(w, r, cfg.corsOrigins);
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return false;
  }
  if (!AdmitAccessKey(cfg, w, r)) return false;
  if (r.method != method) {
    WriteChatError(w, withJson(MethodRefusal(), r));
    return false;
  }
  return true;
}

// A JSON document: the encoding and one line feed.
void writeJson(http_server::ResponseWriter& w, int status, Result<std::string> body) {
  w.Header().Set("Content-Type", "application/json");
  if (!body) return;  // the records written here hold only texts and integers
  body->push_back('\n');
  w.WriteHeader(status);
  w.Write(*body);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment with its %XX escapes decoded; nothing for a broken escape.
// SDKs escape the "/" of an id such as "Qwen/Qwen3.8-Flash-Next" as %2F.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The id of a model item path ("/v1/models/ID" or "/models/ID", ID not empty),
// still escaped; nothing for any other path.
std::optional<std::string_view> modelItemID(std::string_view path) {
  for (std::string_view prefix : {std::string_view("/v1/models/"), std::string_view("/models/")}) {
    if (base::HasPrefix(path, prefix) && path.size() > prefix.size()) {
      return path.substr(prefix.size());
    }
  }
  return std::nullopt;
}

// OpenAI's answer for a model it does not serve.
void writeModelNotFound(http_server::ResponseWriter& w, std::string_view id) {
  writeJson(w, 404,
            api::ErrorBody("The model `" + std::string(id) +
                               "` does not exist or you do not have access to it.",
                           "invalid_request_error", "model_not_found"));
}

}  // namespace

void HandleModels(const Config& cfg, const upstream::QwenService& svc,
                  http_server::ResponseWriter& w, const http_server::Request& r) {
  if (!admit(cfg, w, r, "GET")) return;
  api::ModelsResponse resp;
  resp.Object = "list";
  resp.Data = svc.ListModels();
  writeJson(w, 200, api::ToJson(resp));
}

void HandleModel(const Config& cfg, const upstream::QwenService& svc, std::string_view id,
                 http_server::ResponseWriter& w, const http_server::Request& r) {
  if (!admit(cfg, w, r, "GET")) return;
  for (const auto& item : svc.ListModels()) {
    if (item.ID == id) return writeJson(w, 200, api::ToJson(item));
  }
  writeModelNotFound(w, id);
}

void HandleChatCompletions(const Config& cfg, const upstream::QwenService& svc,
                           http_server::ResponseWriter& w, const http_server::Request& r,
                           GatewayMetrics* metrics) {
  ServeChat({cfg, svc, metrics}, ChatCompletionsApi(), w, r);
}

void HandleReady(bool ready, http_server::ResponseWriter& w, const http_server::Request& r,
                 const std::vector<std::string>& corsOrigins, const upstream::SpacePool* spaces) {
  EnableCORS(w, r, corsOrigins);
  Readiness answer = ReadinessOf(ready, spaces);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(answer.status);
  w.Write(answer.body);
}

void HandleResponses(const Config& cfg, const upstream::QwenService& svc,
                     http_server::ResponseWriter& w, const http_server::Request& r,
                     GatewayMetrics* metrics, ResponseStoreRef store) {
  ServeChat({cfg, svc, metrics}, ResponsesApi(cfg, store), w, r);
}

void HandleRoot(const std::string& modelFlag, http_server::ResponseWriter& w,
                const http_server::Request& r, const std::vector<std::string>& corsOrigins) {
  EnableCORS(w, r, corsOrigins);
  if (r.path == "/" || r.path == "/healthz") {
    // The -model value goes in as the operator gave it, without JSON escaping.
    w.Header().Set("Content-Type", "application/json");
    w.Write("{\"status\":\"ok\",\"service\":\"tavrin\",\"model\":\"" + modelFlag + "\"}\n");
    return;
  }
  WriteChatError(w, withJson(Refusal{404, "404 page not found", ""}, r));
}

http_server::Router NewRouter(std::shared_ptr<const upstream::QwenService> svc,
                              std::shared_ptr<const Config> cfg,
                              std::shared_ptr<GatewayMetrics> metrics, std::function<bool()> ready,
                              ResponseStoreRef store) {
  http_server::Router mux;
  auto models = [svc, cfg](http_server::ResponseWriter& w, const http_server::Request& r) {
    HandleModels(*cfg, *svc, w, r);
  };
  auto chat = [svc, cfg, metrics](http_server::ResponseWriter& w, const http_server::Request& r) {
    HandleChatCompletions(*cfg, *svc, w, r, metrics.get());
  };
  mux.Handle("/models", models);
  mux.Handle("/v1/models", models);
  mux.Handle("/chat/completions", chat);
  mux.Handle("/v1/chat/completions", chat);
  auto responses = [svc, cfg, metrics, store](http_server::ResponseWriter& w,
                                              const http_server::Request& r) {
    HandleResponses(*cfg, *svc, w, r, metrics.get(), store);
  };
  mux.Handle("/responses", responses);
  mux.Handle("/v1/responses", responses);
  auto messages = [svc, cfg, metrics](http_server::ResponseWriter& w,
                                      const http_server::Request& r) {
    HandleMessages(*cfg, *svc, w, r, metrics.get());
  };
  mux.Handle("/messages", messages);
  mux.Handle("/v1/messages", messages);
  auto countTokens = [svc, cfg](http_server::ResponseWriter& w, const http_server::Request& r) {
    HandleCountTokens(*cfg, *svc, w, r);
  };
  mux.Handle("/messages/count_tokens", countTokens);
  mux.Handle("/v1/messages/count_tokens", countTokens);
  mux.Handle("/readyz", [svc, cfg, ready = std::move(ready)](http_server::ResponseWriter& w,
                                                             const http_server::Request& r) {
    HandleReady(!ready || ready(), w, r, cfg->corsOrigins, svc->spaces.get());
  });
  if (cfg->chatPage) AddChatPageRoutes(mux);
  // Model items have no route of their own: the router matches exact paths
  // only, so they arrive at the catch-all.
  mux.Handle("/", [svc, cfg, store](http_server::ResponseWriter& w, const http_server::Request& r) {
    // Stored responses, like model items, have no route of their own.
    if (auto stored = StoredResponsePathOf(r.path)) {
      return HandleStoredResponse(*cfg, store, *stored, w, r);
    }
    if (auto escaped = modelItemID(r.path)) {
      // An id whose escapes do not decode is looked up as it came.
      std::string id = percentDecode(*escaped).value_or(std::string(*escaped));
      return HandleModel(*cfg, *svc, id, w, r);
    }
    if (IsMessagesPath(r.path)) return HandleMessagesNotFound(*cfg, w, r);
    HandleRoot(cfg->modelFlag, w, r, cfg->corsOrigins);
  });
  mux.Wrap(NewRequestWrapper(cfg->accessLog, base::Log, std::move(metrics)));
  return mux;
}

}  // namespace tavrin::gateway
