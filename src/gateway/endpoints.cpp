#include "gateway/endpoints.hpp"

#include <optional>
#include <unordered_set>
#include <vector>

#include "api/responses.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "gateway/chat_answer.hpp"
#include "gateway/request_log.hpp"
#include "gateway/responses_answer.hpp"

namespace tavrin::gateway {

namespace {

// The request headers every answer allows: the ones the gateway reads.
constexpr std::string_view kAllowedHeaders =
    "Content-Type, Authorization, api-key, X-User-Agent, X-HF-Token, X-Base-URL, X-Model-ID";
// How long a browser may keep a preflight's answer. Ten minutes spares a chat
// UI one preflight per message; Chromium caps the value at two hours anyway.
constexpr std::string_view kPreflightMaxAge = "600";
// OpenAI's chat API takes up to four stop sequences.
constexpr size_t kMaxStopSequences = 4;

// Strips the optional white space (blanks and tabs) around a list element.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A browser asks for the few headers its page sets (the OpenAI SDK: eight);
// a list longer than this is no browser's, and past it the names are not
// kept, so a preflight's work and answer stay small whatever it asks.
constexpr size_t kMaxRequestedHeaders = 64;

// The fixed list followed by every header name the preflight asks for (from
// all its Access-Control-Request-Headers fields) that is a valid name and not
// already allowed, up to kMaxRequestedHeaders of them; invalid elements are
// left out. Time linear in the fields' length: names are matched by a hash
// of their lower-case form, and reading stops at the cap.
std::string preflightAllowedHeaders(const http_server::Request& r) {
  std::string out(kAllowedHeaders);
  std::unordered_set<std::string> allowed;
  // Header names are tokens, ASCII only.
  auto add = [&allowed](std::string_view name) {
    std::string key(name);
    for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return allowed.insert(std::move(key)).second;
  };
  for (size_t start = 0; start < kAllowedHeaders.size();) {
    size_t comma = kAllowedHeaders.find(',', start);
    if (comma == std::string_view::npos) comma = kAllowedHeaders.size();
    add(trimOWS(kAllowedHeaders.substr(start, comma - start)));
    start = comma + 1;
  }
  size_t kept = 0;
  for (const auto& [name, value] : r.headers.Fields()) {
    if (!base::EqualFold(name, "Access-Control-Request-Headers")) continue;
    std::string_view list = value;
    for (size_t start = 0; start <= list.size() && kept < kMaxRequestedHeaders;) {
      size_t comma = list.find(',', start);
      if (comma == std::string_view::npos) comma = list.size();
      std::string_view h = trimOWS(list.substr(start, comma - start));
      start = comma + 1;
      if (!base::IsToken(h) || !add(h)) continue;
      ++kept;
      out += ", ";
      out += h;
    }
  }
  return out;
}

bool isPreflight(const http_server::Request& r) {
  return r.method == "OPTIONS" && (r.headers.Has("Access-Control-Request-Headers") ||
                                   r.headers.Has("Access-Control-Request-Method"));
}

}  // namespace

void EnableCORS(http_server::ResponseWriter& w, const http_server::Request& r,
                const std::vector<std::string>& allowedOrigins) {
  auto& h = w.Header();
  if (allowedOrigins.empty()) {
    h.Set("Access-Control-Allow-Origin", "*");
  } else {
    std::string_view origin = r.headers.Get("Origin");
    for (const std::string& o : allowedOrigins) {
      if (!origin.empty() && origin == o) h.Set("Access-Control-Allow-Origin", o);
    }
    if (!isPreflight(r)) h.Set("Vary", "Origin");  // a preflight's Vary names Origin below
  }
  h.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  h.Set("Access-Control-Expose-Headers", kRequestIDHeader);
  if (!isPreflight(r)) {
    h.Set("Access-Control-Allow-Headers", kAllowedHeaders);
    return;
  }
  h.Set("Access-Control-Allow-Headers", preflightAllowedHeaders(r));
  h.Set("Access-Control-Max-Age", kPreflightMaxAge);
  h.Set("Vary", "Origin, Access-Control-Request-Headers");
}

bool AdmitAccessKey(const Config& cfg, http_server::ResponseWriter& w,
                    const http_server::Request& r) {
  if (cfg.Admits(r)) return true;
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("WWW-Authenticate", "Bearer");
  w.WriteHeader(401);
  w.Write(R"({"error":{"message":"Missing or invalid access key: send it as Authorization: Bearer )"
          R"(<key> or in the api-key header","type":"invalid_request_error",)"
          R"("code":"invalid_api_key"}})"
          "\n");
  return false;
}

namespace {

// The opening every API handler shares: CORS headers, 204 for any preflight,
// 405 for every method but the one served (compared exactly, letter case too).
// True when the handler goes on.
bool admit(const Config& cfg, http_server::ResponseWriter& w, const http_server::Request& r,
           std::string_view method) {
  EnableCORS(w, r, cfg.corsOrigins);
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return false;
  }
  if (!AdmitAccessKey(cfg, w, r)) return false;
  if (r.method != method) {
    http_server::WriteError(w, 405, "Method not allowed");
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

void handleModels(const Config& cfg, const upstream::QwenService& svc,
                  http_server::ResponseWriter& w, const http_server::Request& r) {
  if (!admit(cfg, w, r, "GET")) return;
  api::ModelsResponse resp;
  resp.Object = "list";
  resp.Data = svc.ListModels();
  writeJson(w, 200, api::ToJson(resp));
}

void handleModel(const Config& cfg, const upstream::QwenService& svc, std::string_view id,
                 http_server::ResponseWriter& w, const http_server::Request& r) {
  if (!admit(cfg, w, r, "GET")) return;
  for (const auto& item : svc.ListModels()) {
    if (item.ID == id) return writeJson(w, 200, api::ToJson(item));
  }
  writeModelNotFound(w, id);
}

void handleChatCompletions(const Config& cfg, const upstream::QwenService& svc,
                           http_server::ResponseWriter& w, const http_server::Request& r,
                           GatewayMetrics* metrics) {
  const auto start = GatewayMetrics::Clock::now();
  if (!admit(cfg, w, r, "POST")) return;
  auto req = api::DecodeChatCompletionRequest(r.body);
  if (!req) {
    http_server::WriteError(w, 400, "Invalid JSON request: " + req.error().Message());
    return;
  }
  if (req->Messages.empty()) {
    http_server::WriteError(w, 400, "messages array must not be empty");
    return;
  }
  // The Space gives one reply per call; n > 1 would need as many calls.
  if (req->N && *req->N != 1) {
    http_server::WriteError(w, 400, "n must be 1: only one choice is supported");
    return;
  }
  if (req->Stop.size() > kMaxStopSequences) {
    http_server::WriteError(w, 400, "stop takes at most 4 sequences");
    return;
  }
  upstream::RequestSettings settings = cfg.ResolveRequestSettings(&r, req->Model, svc.modelName);
  std::optional<StreamedChatAnswer> streamed;
  std::optional<WholeChatAnswer> whole;
  upstream::AnswerSink* sink = nullptr;
  if (req->Stream) {
    sink = &streamed.emplace(w, settings.model, req->StreamOptions.IncludeUsage);
  } else {
    sink = &whole.emplace(w, settings.model);
  }
  const bool stream = req->Stream;
  std::optional<MeteredSink> metered;
  if (metrics != nullptr) {
    sink = &metered.emplace(*sink, *metrics, stream, start);
    if (stream) metrics->StreamBegan();
  }
  if (auto st = svc.Chat(settings, std::move(req).value(), *sink, w.Cancellation()); !st) {
    if (metrics != nullptr) metrics->Failed(st.error());
    WriteUpstreamError(w, st.error());
  }
  if (metrics != nullptr) {
    if (stream) metrics->StreamEnded();
    metrics->ChatDone(stream, GatewayMetrics::Clock::now() - start);
  }
}

void handleReady(bool ready, http_server::ResponseWriter& w, const http_server::Request& r,
                 const std::vector<std::string>& corsOrigins) {
  EnableCORS(w, r, corsOrigins);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(ready ? 200 : 503);
  w.Write(ready ? "{\"status\":\"ready\"}\n" : "{\"status\":\"draining\"}\n");
}

void handleResponses(const Config& cfg, const upstream::QwenService& svc,
                     http_server::ResponseWriter& w, const http_server::Request& r) {
  EnableCORS(w, r, cfg.corsOrigins);
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return;
  }
  if (!AdmitAccessKey(cfg, w, r)) return;
  if (r.method != "POST") {
    WriteResponsesError(w, 405, "Method not allowed", "invalid_request_error");
    return;
  }
  auto req = api::DecodeResponsesRequest(r.body);
  if (!req) {
    WriteResponsesError(w, 400, "Invalid JSON request: " + req.error().Message(),
                        "invalid_request_error");
    return;
  }
  auto chat = api::ChatRequestFromResponses(*req);
  if (!chat) {
    WriteResponsesError(w, 400, chat.error().Message(), "invalid_request_error");
    return;
  }
  upstream::RequestSettings settings = cfg.ResolveRequestSettings(&r, chat->Model, svc.modelName);
  std::optional<StreamedResponsesAnswer> streamed;
  std::optional<WholeResponsesAnswer> whole;
  upstream::AnswerSink* sink = nullptr;
  if (req->Stream) {
    sink = &streamed.emplace(w, settings.model, *req);
  } else {
    sink = &whole.emplace(w, settings.model, *req);
  }
  if (auto st = svc.Chat(settings, std::move(chat).value(), *sink, w.Cancellation()); !st) {
    sink->OnError(st.error());
  }
}

void handleRoot(const std::string& modelFlag, http_server::ResponseWriter& w,
                const http_server::Request& r, const std::vector<std::string>& corsOrigins) {
  EnableCORS(w, r, corsOrigins);
  if (r.path == "/" || r.path == "/healthz") {
    // The -model value goes in as the operator gave it, without JSON escaping.
    w.Header().Set("Content-Type", "application/json");
    w.Write("{\"status\":\"ok\",\"service\":\"tavrin\",\"model\":\"" + modelFlag + "\"}\n");
    return;
  }
  http_server::WriteError(w, 404, "404 page not found");
}

http_server::Router NewRouter(std::shared_ptr<const upstream::QwenService> svc,
                              std::shared_ptr<const Config> cfg,
                              std::shared_ptr<GatewayMetrics> metrics,
                              std::function<bool()> ready) {
  http_server::Router mux;
  auto models = [svc, cfg](http_server::ResponseWriter& w, const http_server::Request& r) {
    handleModels(*cfg, *svc, w, r);
  };
  auto chat = [svc, cfg, metrics](http_server::ResponseWriter& w, const http_server::Request& r) {
    handleChatCompletions(*cfg, *svc, w, r, metrics.get());
  };
  mux.Handle("/models", models);
  mux.Handle("/v1/models", models);
  mux.Handle("/chat/completions", chat);
  mux.Handle("/v1/chat/completions", chat);
  auto responses = [svc, cfg](http_server::ResponseWriter& w, const http_server::Request& r) {
    handleResponses(*cfg, *svc, w, r);
  };
  mux.Handle("/responses", responses);
  mux.Handle("/v1/responses", responses);
  mux.Handle("/readyz", [cfg, ready = std::move(ready)](http_server::ResponseWriter& w,
                                                        const http_server::Request& r) {
    handleReady(!ready || ready(), w, r, cfg->corsOrigins);
  });
  // Model items have no route of their own: the router matches exact paths
  // only, so they arrive at the catch-all.
  mux.Handle("/", [svc, cfg](http_server::ResponseWriter& w, const http_server::Request& r) {
    if (auto escaped = modelItemID(r.path)) {
      // An id whose escapes do not decode is looked up as it came.
      std::string id = percentDecode(*escaped).value_or(std::string(*escaped));
      return handleModel(*cfg, *svc, id, w, r);
    }
    handleRoot(cfg->modelFlag, w, r, cfg->corsOrigins);
  });
  mux.Wrap(NewRequestWrapper(cfg->accessLog, base::Log, std::move(metrics)));
  return mux;
}

}  // namespace tavrin::gateway
