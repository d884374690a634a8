#include "tokenizer/usage.hpp"

#include <malloc.h>

#include "base/log.hpp"
#include "runtime/fiber.hpp"

namespace tavrin::tokenizer {

namespace {

// The bytes AppendPromptTurn adds around a turn's role and text.
constexpr size_t kTurnFrame = sizeof("<|im_start|>\n<|im_end|>\n") - 1;
// The most AppendPromptEnd adds.
constexpr size_t kEnd = 64;

}  // namespace

void AppendPromptTurn(std::string& out, std::string_view role, std::string_view text) {
  out += "<|im_start|>";
  out += role;
  out += '\n';
  out += text;
  out += "<|im_end|>\n";
}

void AppendPromptEnd(std::string& out, bool enableThinking) {
  out += "<|im_start|>assistant\n";
  if (!enableThinking) out += "<think>\n\n</think>\n\n";
}

size_t PromptRoom(size_t system, size_t turns, size_t texts) {
  return system + texts + kTurnFrame * (turns + 1) + sizeof("system") + kEnd;
}

std::string ChatTemplatePrompt(std::string_view systemPrompt, const std::vector<PromptTurn>& turns,
                               bool enableThinking) {
  // Its whole size at once: a long prompt is then held once, not in a
  // string that doubles past it.
  size_t texts = 0;
  for (const auto& t : turns) texts += t.role.size() + t.text.size();
  std::string out;
  out.reserve(PromptRoom(systemPrompt.size(), turns.size(), texts));
  if (!systemPrompt.empty()) AppendPromptTurn(out, "system", systemPrompt);
  for (const auto& t : turns) AppendPromptTurn(out, t.role, t.text);
  AppendPromptEnd(out, enableThinking);
  return out;
}

std::string PromptText(const PromptTurns& turns) {
  size_t count = 0, texts = 0;
  turns.ForEachTurn([&](std::string_view role, std::string_view text) {
    ++count;
    texts += role.size() + text.size();
  });
  std::string out;
  out.reserve(PromptRoom(0, count, texts));
  turns.ForEachTurn(
      [&](std::string_view role, std::string_view text) { AppendPromptTurn(out, role, text); });
  AppendPromptEnd(out, turns.EnableThinking());
  return out;
}

std::string ModelCompletion(std::string_view reasoning, std::string_view content) {
  std::string out;
  if (!reasoning.empty()) {
    out += "<think>\n";
    out += reasoning;
    out += "\n</think>\n\n";
  }
  out += content;
  return out;
}

UsageCounter::UsageCounter(std::string path) : path_(std::move(path)) {}

UsageCounter::UsageCounter(std::shared_ptr<const Tokenizer> tokenizer)
    : tokenizer_(std::move(tokenizer)) {
  std::call_once(once_, [] {});
}

const Tokenizer* UsageCounter::get() const {
  std::call_once(once_, [this] {
    // Other fibers of this loop may wait in call_once meanwhile.
    runtime::KeepTurn keep;
    auto t = Tokenizer::Load(path_);
    if (!t) {
      base::Log("Tokenizer unavailable, usage counts are 0: " + t.error().Message());
      return;
    }
    tokenizer_ = std::move(t).value();
    // Reading the 11 MB file went through a JSON document several times the
    // size of the tables kept (7 MiB); give those pages back.
    malloc_trim(0);
  });
  return tokenizer_.get();
}

api::Usage UsageCounter::Count(std::string_view prompt, std::string_view completion,
                               std::string_view reasoning) const {
  const Tokenizer* t = get();
  if (t == nullptr) return {};
  return count(*t, t->Count(prompt), completion, reasoning);
}

api::Usage UsageCounter::Count(const PromptTurns& turns, std::string_view completion,
                               std::string_view reasoning) const {
  const Tokenizer* t = get();
  if (t == nullptr) return {};
  constexpr std::string_view kOpen = "<|im_start|>", kClose = "<|im_end|>";
  if (!t->Separates(kOpen) || !t->Separates(kClose)) {
    return count(*t, t->Count(PromptText(turns)), completion, reasoning);
  }
  // Each turn "<|im_start|>ROLE\nTEXT<|im_end|>\n" is its two tokens, the
  // line feed between it and the next turn's "<|im_start|>", and its
  // "ROLE\nTEXT" (one piece: the pattern may join the line feed to the text).
  const size_t frame = t->Count(kOpen) + t->Count(kClose) + t->Count("\n");
  size_t tokens = 0;
  turns.ForEachTurn([&](std::string_view role, std::string_view text) {
    tokens += frame + t->CountLine(role, text);
  });
  std::string end;
  AppendPromptEnd(end, turns.EnableThinking());
  return count(*t, tokens + t->Count(end), completion, reasoning);
}

api::Usage UsageCounter::count(const Tokenizer& t, size_t promptTokens, std::string_view completion,
                               std::string_view reasoning) const {
  api::Usage u;
  u.PromptTokens = static_cast<int64_t>(promptTokens);
  u.CompletionTokens = static_cast<int64_t>(t.Count(completion));
  u.TotalTokens = u.PromptTokens + u.CompletionTokens;
  if (!reasoning.empty()) u.ReasoningTokens = static_cast<int64_t>(t.Count(reasoning));
  return u;
}

}  // namespace tavrin::tokenizer
