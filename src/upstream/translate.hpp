// Turning an OpenAI chat request into the Space's 13-slot input list.
#pragma once

#include <cstdint>
#include <string>

#include "api/records.hpp"
#include "api/request_settings.hpp"
#include "base/error.hpp"

namespace tavrin::upstream {

class QwenService;

// What the Gradio call needs from a translated request.
struct Translation {
  std::string jsonPayload;    // {"data":[...13 slots...]} as compact JSON
  std::string resolvedModel;  // settings.model, or the service's default
  // What the Space's model receives, in its chat template: the text the usage
  // counts' prompt_tokens are counted on. Empty when not asked for.
  std::string modelPrompt;
};

// The output length limit of a call: max_tokens, else max_completion_tokens;
// 8192 when that is not positive; at most 32768.
int64_t ResolveMaxTokens(const api::ChatCompletionRequest& req);

// Translates req for svc with the request's resolved settings; withPrompt
// false leaves modelPrompt empty (an answer that reports no usage does not
// hold it). Fails when the payload cannot be written as JSON, and (kind
// kTooLarge) when the request's tools would make a prompt past toolcall's
// bound.
Result<Translation> TranslateRequest(const QwenService& svc, const api::RequestSettings& settings,
                                     const api::ChatCompletionRequest& req, bool withPrompt = true);

}  // namespace tavrin::upstream
