// Anthropic's Messages API on the Space: "/v1/messages" (MessagesApi on the
// chat route) and "/v1/messages/count_tokens" (and the same without "/v1"),
// for the Anthropic SDKs and the coding agents built on them. Errors are in
// Anthropic's shape.
#pragma once

#include <string_view>

#include "gateway/metrics.hpp"
#include "gateway/settings.hpp"
#include "http_server/handler.hpp"
#include "upstream/qwen_service.hpp"

namespace tavrin::gateway {

// A message on POST: a "message" object, or its event stream when "stream"
// is true; 204 on OPTIONS (MessagesApi on the chat route). With metrics, the
// answer is counted as a chat answer is.
void HandleMessages(const Config& cfg, const upstream::QwenService& svc,
                    http_server::ResponseWriter& w, const http_server::Request& r,
                    GatewayMetrics* metrics = nullptr);

// {"input_tokens": N} on POST: the tokens of the prompt the Space's model
// would get for this request (the tokenizer's count; 0 without a tokenizer);
// the Space is not called. max_tokens is not needed. Admission and errors as
// on "/v1/messages".
void HandleCountTokens(const Config& cfg, const upstream::QwenService& svc,
                       http_server::ResponseWriter& w, const http_server::Request& r);

// Anthropic's 404 "not_found_error" for any other path under "/v1/messages/"
// (and "/messages/").
bool IsMessagesPath(std::string_view path);
void HandleMessagesNotFound(const Config& cfg, http_server::ResponseWriter& w,
                            const http_server::Request& r);

}  // namespace tavrin::gateway
