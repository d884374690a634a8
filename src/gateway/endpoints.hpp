// The gateway's HTTP face: the CORS headers, the three handlers and the
// router that binds them to their paths.
#pragma once

#include <memory>
#include <string>

#include "platform/http.hpp"
#include "platform/router.hpp"
#include "upstream/qwen_service.hpp"

namespace tavrin::gateway {

// Sets the three cross-origin headers every answer carries.
void EnableCORS(platform::ResponseWriter& w);

// "/models" and "/v1/models": the model list on GET, 204 on OPTIONS.
void handleModels(const upstream::QwenService& svc, platform::ResponseWriter& w,
                  const platform::Request& r);

// "/chat/completions" and "/v1/chat/completions": a chat request on POST,
// 204 on OPTIONS. Upstream failures are logged and answered with 502.
void handleChatCompletions(const upstream::QwenService& svc, platform::ResponseWriter& w,
                           const platform::Request& r);

// "/" and "/healthz" give the health line naming modelFlag (the -model value
// as given); every other path that reaches it gets 404.
void handleRoot(const std::string& modelFlag, platform::ResponseWriter& w,
                const platform::Request& r);

// The five routes, registered in their documented order.
platform::Router NewRouter(std::shared_ptr<const upstream::QwenService> svc, std::string modelFlag);

}  // namespace tavrin::gateway
