// Turning an OpenAI chat request into the Space's 13-slot input list.
#pragma once

#include <cstdint>
#include <string>

#include "api/records.hpp"
#include "api/request_settings.hpp"
#include "base/error.hpp"
#include "tokenizer/usage.hpp"

namespace tavrin::upstream {

class QwenService;

// What the Gradio call needs from a translated request.
struct Translation {
  std::string jsonPayload;    // {"data":[...13 slots...]} as compact JSON
  std::string resolvedModel;  // settings.model, or the service's default
  // Slot 9: the system prompt, the tools' and the answer format's sections
  // joined to it.
  std::string systemPrompt;
  size_t turns = 0;       // the messages sent as turns (all but the system prompt's)
  bool thinking = false;  // slot 2: whether the model thinks
};

// What the Space's model receives for a request translated as t, in its chat
// template: the prompt the usage counts' prompt_tokens are counted on, as
// views of messages (which must outlive it, unchanged).
class ModelPrompt final : public tokenizer::PromptTurns {
 public:
  ModelPrompt(const api::MessageList& messages, const Translation& t);
  void ForEachTurn(const TurnFn& fn) const override;
  bool EnableThinking() const override { return thinking_; }

 private:
  const api::MessageList& messages_;
  std::string_view systemPrompt_;
  size_t turns_;
  bool thinking_;
};

// The output length limit of a call: max_tokens, else max_completion_tokens;
// 8192 when that is not positive; at most 32768.
int64_t ResolveMaxTokens(const api::ChatCompletionRequest& req);

// Translates req for svc with the request's resolved settings. Fails when
// the payload cannot be written as JSON, and (kind kTooLarge) when the
// request's tools would make a prompt past toolcall's bound.
Result<Translation> TranslateRequest(const QwenService& svc, const api::RequestSettings& settings,
                                     const api::ChatCompletionRequest& req);

}  // namespace tavrin::upstream
