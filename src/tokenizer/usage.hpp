// Token usage of one chat call, counted by tavrin with the model family's
// tokenizer: the prompt as the Space's model receives it, in the Qwen chat
// template, and the completion as the model wrote it. The Space does not
// report its own counts; these can differ from them by details of the
// template the Space applies.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "tokenizer/tokenizer.hpp"

namespace tavrin::tokenizer {

// One turn of the conversation as the model receives it.
struct PromptTurn {
  std::string_view role;
  std::string_view text;
};

// The model's input for one call in the Qwen chat template: the system prompt
// (when not empty) and every turn, each as "<|im_start|>ROLE\nTEXT<|im_end|>\n",
// then the assistant's opening "<|im_start|>assistant\n", followed by the
// empty thinking block "<think>\n\n</think>\n\n" when thinking is off.
std::string ChatTemplatePrompt(std::string_view systemPrompt, const std::vector<PromptTurn>& turns,
                               bool enableThinking);

// The same, a piece at a time, for a caller that makes its turns one by one:
// each turn (the system prompt first, when not empty), then the end.
void AppendPromptTurn(std::string& out, std::string_view role, std::string_view text);
void AppendPromptEnd(std::string& out, bool enableThinking);
// The size of such a prompt of turns turns (the system prompt's included)
// whose roles and texts take texts bytes, and a system prompt of system
// bytes, or a little more.
size_t PromptRoom(size_t system, size_t turns, size_t texts);

// A prompt in the chat template given as the turns it is made of, so that it
// can be counted without being built: a long conversation is then held once
// (in the records its turns are views of), not again as one text.
class PromptTurns {
 public:
  using TurnFn = std::function<void(std::string_view role, std::string_view text)>;
  virtual ~PromptTurns() = default;
  // Calls fn for every turn in order, the system prompt's first (when not
  // empty); each text need only live until fn returns.
  virtual void ForEachTurn(const TurnFn& fn) const = 0;
  virtual bool EnableThinking() const = 0;
};

// The prompt of turns, as ChatTemplatePrompt builds it.
std::string PromptText(const PromptTurns& turns);

// What the model wrote: its reasoning, when there is any, in the thinking
// block "<think>\nREASONING\n</think>\n\n", then the answer as it came
// (tool-call blocks included). The end-of-turn token is not counted.
std::string ModelCompletion(std::string_view reasoning, std::string_view content);

// The tokenizer behind the usage counts, read from its file on first use (so
// start-up stays fast) and kept for the life of the process. Safe for any
// number of threads at once.
class UsageCounter {
 public:
  // Reads path when first needed; a file that cannot be read leaves every
  // count 0 and is said once in the log.
  explicit UsageCounter(std::string path);
  // A tokenizer already loaded (tests); nullptr counts nothing.
  explicit UsageCounter(std::shared_ptr<const Tokenizer> tokenizer);

  // prompt_tokens and completion_tokens of the two texts, and their sum;
  // reasoning_tokens of reasoning, the part of completion that is the
  // thinking block (empty: none).
  api::Usage Count(std::string_view prompt, std::string_view completion,
                   std::string_view reasoning = {}) const;
  // The same for the prompt of turns, counted turn by turn where that gives
  // what counting PromptText(turns) would (the template's tokens separate
  // what they join: Tokenizer::Separates), else on PromptText(turns).
  api::Usage Count(const PromptTurns& turns, std::string_view completion,
                   std::string_view reasoning = {}) const;

 private:
  const Tokenizer* get() const;
  api::Usage count(const Tokenizer& t, size_t promptTokens, std::string_view completion,
                   std::string_view reasoning) const;

  std::string path_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<const Tokenizer> tokenizer_;
};

}  // namespace tavrin::tokenizer
