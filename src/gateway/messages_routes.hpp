// Anthropic's Messages API on the Space: "/v1/messages" and
// "/v1/messages/count_tokens" (and the same without "/v1"), for the
// Anthropic SDKs and the coding agents built on them. A request is turned
// into the chat request that says the same thing (api/messages_request.hpp)
// and answered through the same upstream call as a chat completion; errors
// are in Anthropic's shape.
#pragma once

#include "gateway/metrics.hpp"
#include "gateway/settings.hpp"
#include "http_server/handler.hpp"
#include "upstream/qwen_service.hpp"

namespace tavrin::gateway {

// A message on POST: a "message" object, or its event stream when "stream"
// is true; 204 on OPTIONS. With access keys on, a request without one gets
// 401 "authentication_error"; an unreadable or unservable request 400
// "invalid_request_error"; an upstream failure before the answer began 502
// "api_error" (see MessagesFailureOf). With metrics, the answer is counted
// as a chat answer.
void handleMessages(const Config& cfg, const upstream::QwenService& svc,
                    http_server::ResponseWriter& w, const http_server::Request& r,
                    GatewayMetrics* metrics = nullptr);

// {"input_tokens": N} on POST: the tokens of the prompt the Space's model
// would get for this request (the tokenizer's count; 0 without a tokenizer).
// max_tokens is not needed.
void handleCountTokens(const Config& cfg, const upstream::QwenService& svc,
                       http_server::ResponseWriter& w, const http_server::Request& r);

// Anthropic's 404 for any other path under "/v1/messages/".
bool IsMessagesPath(std::string_view path);
void handleMessagesNotFound(const Config& cfg, http_server::ResponseWriter& w,
                            const http_server::Request& r);

}  // namespace tavrin::gateway
