// The gateway's HTTP face: the CORS headers, the handlers and the router that
// binds them to their paths.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/metrics.hpp"
#include "gateway/settings.hpp"
#include "http_server/handler.hpp"
#include "http_server/router.hpp"
#include "upstream/qwen_service.hpp"

namespace tavrin::gateway {

// Sets the cross-origin headers every answer carries: any origin, the three
// methods, the fixed list of request headers, and X-Request-Id exposed to
// scripts. A preflight (OPTIONS naming Access-Control-Request-Headers or
// -Method) is allowed the fixed list plus every valid header name it asks for,
// and gets Vary and Access-Control-Max-Age, so a browser SDK's own headers
// (x-stainless-*, ...) pass. With allowedOrigins given (-cors-origins), only a
// request whose Origin is one of them is allowed, by that origin (and Vary:
// Origin); others get no Access-Control-Allow-Origin, so browsers refuse them.
void EnableCORS(http_server::ResponseWriter& w, const http_server::Request& r,
                const std::vector<std::string>& allowedOrigins = {});

// With access keys on (cfg.accessKeys), a request that presents none gets 401
// with an OpenAI-style JSON error (code "invalid_api_key"); true when it may go on.
bool AdmitAccessKey(const Config& cfg, http_server::ResponseWriter& w,
                    const http_server::Request& r);

// "/models" and "/v1/models": the model list on GET, 204 on OPTIONS.
void handleModels(const Config& cfg, const upstream::QwenService& svc,
                  http_server::ResponseWriter& w, const http_server::Request& r);

// "/models/{id}" and "/v1/models/{id}" (id %-decoded): the listed model item
// on GET, 204 on OPTIONS; an id that is not listed gets 404 with an
// OpenAI-style JSON error.
void handleModel(const Config& cfg, const upstream::QwenService& svc, std::string_view id,
                 http_server::ResponseWriter& w, const http_server::Request& r);

// "/chat/completions" and "/v1/chat/completions": a chat request on POST,
// 204 on OPTIONS. The request's settings are resolved from cfg and r's
// headers; upstream failures before the answer began are logged and answered
// with 502.
// With metrics, the answer is counted (gateway/metrics.hpp).
void handleChatCompletions(const Config& cfg, const upstream::QwenService& svc,
                           http_server::ResponseWriter& w, const http_server::Request& r,
                           GatewayMetrics* metrics = nullptr);

// "/readyz": 200 {"status":"ready"} while ready, else 503
// {"status":"draining"}, for a load balancer's readiness probe.
void handleReady(bool ready, http_server::ResponseWriter& w, const http_server::Request& r,
                 const std::vector<std::string>& corsOrigins = {});

// "/responses" and "/v1/responses": the Responses API on POST, 204 on
// OPTIONS, translated into the same Space call as a chat request. Errors
// before the answer began are OpenAI-style JSON bodies (400, 405, 502).
void handleResponses(const Config& cfg, const upstream::QwenService& svc,
                     http_server::ResponseWriter& w, const http_server::Request& r);

// "/" and "/healthz" give the health line naming modelFlag (the -model value
// as given); every other path that reaches it gets 404.
void handleRoot(const std::string& modelFlag, http_server::ResponseWriter& w,
                const http_server::Request& r, const std::vector<std::string>& corsOrigins = {});

// The five routes, registered in their documented order, the model items
// reached through the catch-all, and every request wrapped with its request id
// and, when cfg's accessLog, its access line. The health line names cfg's
// modelFlag.
// "/readyz" answers 200 while ready() (none: always) and 503 once it is
// false (a drain has begun). metrics, when given, counts every request and
// chat answer.
http_server::Router NewRouter(std::shared_ptr<const upstream::QwenService> svc,
                              std::shared_ptr<const Config> cfg,
                              std::shared_ptr<GatewayMetrics> metrics = nullptr,
                              std::function<bool()> ready = {});

}  // namespace tavrin::gateway
