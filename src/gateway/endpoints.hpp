// The gateway's HTTP face: the handlers and the router that binds them to
// their paths. The chat APIs' handlers serve their requests on the one chat
// route (gateway/chat_route.hpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/cors.hpp"
#include "gateway/metrics.hpp"
#include "gateway/settings.hpp"
#include "gateway/stored_responses.hpp"
#include "http_server/handler.hpp"
#include "http_server/router.hpp"
#include "upstream/qwen_service.hpp"

namespace tavrin::gateway {

// With access keys on (cfg.accessKeys), a request that presents none gets 401
// with an OpenAI-style JSON error (code "invalid_api_key"); true when it may go on.
bool AdmitAccessKey(const Config& cfg, http_server::ResponseWriter& w,
                    const http_server::Request& r);

// "/models" and "/v1/models": the model list on GET, 204 on OPTIONS.
void HandleModels(const Config& cfg, const upstream::QwenService& svc,
                  http_server::ResponseWriter& w, const http_server::Request& r);

// "/models/{id}" and "/v1/models/{id}" (id %-decoded): the listed model item
// on GET, 204 on OPTIONS; an id that is not listed gets 404 with an
// OpenAI-style JSON error.
void HandleModel(const Config& cfg, const upstream::QwenService& svc, std::string_view id,
                 http_server::ResponseWriter& w, const http_server::Request& r);

// "/chat/completions" and "/v1/chat/completions": a chat request on POST,
// 204 on OPTIONS (ChatCompletionsApi on the chat route). The request's
// settings are resolved from cfg and r's headers; upstream failures before
// the answer began are logged and answered with 502.
// With metrics, the answer is counted (gateway/metrics.hpp).
void HandleChatCompletions(const Config& cfg, const upstream::QwenService& svc,
                           http_server::ResponseWriter& w, const http_server::Request& r,
                           GatewayMetrics* metrics = nullptr);

// "/readyz": 200 {"status":"ready"} while ready, else 503
// {"status":"draining"}, for a load balancer's readiness probe; with spaces,
// not ready either when no Space's API matches, and each Space's state in
// the body (gateway/readiness.hpp).
void HandleReady(bool ready, http_server::ResponseWriter& w, const http_server::Request& r,
                 const std::vector<std::string>& corsOrigins = {},
                 const upstream::SpacePool* spaces = nullptr);

// "/responses" and "/v1/responses": the Responses API on POST, 204 on
// OPTIONS, translated into the same Space call as a chat request
// (ResponsesApi on the chat route). Errors before the answer began are
// OpenAI-style JSON bodies (400, 401, 405, 413, 502). With metrics, the
// answer is counted as a chat answer is.
// With a store, a response continues what it names (previous_response_id,
// item references) and is kept unless the request says "store": false.
void HandleResponses(const Config& cfg, const upstream::QwenService& svc,
                     http_server::ResponseWriter& w, const http_server::Request& r,
                     GatewayMetrics* metrics = nullptr, ResponseStoreRef store = {});

// "/" and "/healthz" give the health line naming modelFlag (the -model value
// as given); every other path that reaches it gets 404.
void HandleRoot(const std::string& modelFlag, http_server::ResponseWriter& w,
                const http_server::Request& r, const std::vector<std::string>& corsOrigins = {});

// The five routes, registered in their documented order, the model items
// reached through the catch-all, and every request wrapped with its request id
// and, when cfg's accessLog, its access line. The health line names cfg's
// modelFlag.
// "/readyz" answers 200 while ready() (none: always) and 503 once it is
// false (a drain has begun). metrics, when given, counts every request and
// chat answer. With cfg's chatPage, the chat page's routes too (chat_page.hpp).
http_server::Router NewRouter(std::shared_ptr<const upstream::QwenService> svc,
                              std::shared_ptr<const Config> cfg,
                              std::shared_ptr<GatewayMetrics> metrics = nullptr,
                              std::function<bool()> ready = {}, ResponseStoreRef store = {});

}  // namespace tavrin::gateway
