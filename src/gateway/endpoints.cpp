#include "gateway/endpoints.hpp"

#include "platform/log.hpp"

namespace tavrin::gateway {

void EnableCORS(platform::ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  h.Set("Access-Control-Allow-Headers",
        "Content-Type, Authorization, api-key, X-User-Agent, X-HF-Token, X-Base-URL, X-Model-ID");
}

namespace {

// The opening every API handler shares: CORS headers, 204 for any preflight,
// 405 for every method but the one served (compared exactly, letter case too).
// True when the handler goes on.
bool admit(platform::ResponseWriter& w, const platform::Request& r, std::string_view method) {
  EnableCORS(w);
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return false;
  }
  if (r.method != method) {
    platform::WriteError(w, 405, "Method not allowed");
    return false;
  }
  return true;
}

}  // namespace

void handleModels(const upstream::QwenService& svc, platform::ResponseWriter& w,
                  const platform::Request& r) {
  if (!admit(w, r, "GET")) return;
  api::ModelsResponse resp;
  resp.Object = "list";
  resp.Data = svc.ListModels();
  auto body = api::ToJson(resp);
  w.Header().Set("Content-Type", "application/json");
  if (!body) return;  // model ids are plain texts; encoding cannot fail
  body->push_back('\n');
  w.Write(*body);
}

void handleChatCompletions(const upstream::QwenService& svc, platform::ResponseWriter& w,
                           const platform::Request& r) {
  if (!admit(w, r, "POST")) return;
  auto req = api::DecodeChatCompletionRequest(r.body);
  if (!req) {
    platform::WriteError(w, 400, "Invalid JSON request: " + req.error().Message());
    return;
  }
  if (req->Messages.empty()) {
    platform::WriteError(w, 400, "messages array must not be empty");
    return;
  }
  if (auto st = svc.Chat(w, r, std::move(req).value()); !st) {
    platform::Log("Chat completion error: " + st.error().Message());
    platform::WriteError(w, 502, "Upstream gateway error: " + st.error().Message());
  }
}

void handleRoot(const std::string& modelFlag, platform::ResponseWriter& w,
                const platform::Request& r) {
  EnableCORS(w);
  if (r.path == "/" || r.path == "/healthz") {
    // The -model value goes in as the operator gave it, without JSON escaping.
    w.Header().Set("Content-Type", "application/json");
    w.Write("{\"status\":\"ok\",\"service\":\"tavrin\",\"model\":\"" + modelFlag + "\"}\n");
    return;
  }
  platform::WriteError(w, 404, "404 page not found");
}

platform::Router NewRouter(std::shared_ptr<const upstream::QwenService> svc,
                           std::string modelFlag) {
  platform::Router mux;
  auto models = [svc](platform::ResponseWriter& w, const platform::Request& r) {
    handleModels(*svc, w, r);
  };
  auto chat = [svc](platform::ResponseWriter& w, const platform::Request& r) {
    handleChatCompletions(*svc, w, r);
  };
  mux.Handle("/models", models);
  mux.Handle("/v1/models", models);
  mux.Handle("/chat/completions", chat);
  mux.Handle("/v1/chat/completions", chat);
  mux.Handle(
      "/", [model = std::move(modelFlag)](platform::ResponseWriter& w, const platform::Request& r) {
        handleRoot(model, w, r);
      });
  return mux;
}

}  // namespace tavrin::gateway
