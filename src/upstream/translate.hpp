// Turning an OpenAI chat request into the Space's 13-slot input list.
#pragma once

#include <cstdint>
#include <string>

#include "api/records.hpp"
#include "gateway/settings.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"

namespace tavrin::upstream {

class QwenService;

// What the Gradio call needs from a translated request.
struct Translation {
  std::string jsonPayload;  // {"data":[...13 slots...]} as compact JSON
  std::string resolvedModel;
  std::string effUA;
  std::string effHFToken;  // may be empty: no Authorization header then
};

// The output length limit of a call: max_tokens, else max_completion_tokens;
// 8192 when that is not positive; at most 32768.
int64_t ResolveMaxTokens(const api::ChatCompletionRequest& req);

// Translates req for svc, resolving the per-request settings from r's headers
// (r may be null). Fails only when the payload cannot be written as JSON.
Result<Translation> TranslateRequest(const QwenService& svc, const platform::Request* r,
                                     const api::ChatCompletionRequest& req,
                                     const gateway::Env& env = gateway::ProcessEnv());

}  // namespace tavrin::upstream
