#include "upstream/translate.hpp"

#include <vector>

#include "platform/text.hpp"
#include "toolcall/tools_prompt.hpp"
#include "upstream/json_output.hpp"
#include "upstream/qwen_service.hpp"

namespace tavrin::upstream {
namespace {

// The Space's sampling defaults, chosen by thinking mode: thinking wants more
// randomness and no presence penalty.
constexpr double kThinkingTemperature = 1.0, kPlainTemperature = 0.7;
constexpr double kThinkingTopP = 0.95, kPlainTopP = 0.8;
constexpr double kThinkingPresence = 0, kPlainPresence = 1.5;
// Slot 6 of the Space's inputs: top-k, fixed.
constexpr int64_t kTopK = 20;

bool isToolResult(const api::ChatMessage& m) { return m.Role == "tool" || m.Role == "function"; }

// A tool's answer as the model was told to expect it.
std::string wrapToolResult(const api::ChatMessage& m) {
  const std::string& name = m.Name.empty() ? m.ToolCallID : m.Name;
  return "<tool_response name=\"" + name + "\">\n" + m.GetContentString() + "\n</tool_response>";
}

// One history item: {"content":[...],"metadata":null,"options":null,"role":...},
// keys in sorted order as the JSON rules require.
void writeHistoryItem(api::JsonWriter& w, std::string_view role, const std::string* text) {
  w.BeginObject();
  w.Key("content");
  w.BeginArray();
  if (text != nullptr) {
    w.BeginObject();
    w.Key("text");
    w.String(*text);
    w.Key("type");
    w.String("text");
    w.EndObject();
  }
  w.EndArray();
  w.Key("metadata");
  w.Null();
  w.Key("options");
  w.Null();
  w.Key("role");
  w.String(role);
  w.EndObject();
}

void writeHistory(api::JsonWriter& w, const std::vector<const api::ChatMessage*>& msgs) {
  if (msgs.size() < 2) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (size_t i = 0; i + 1 < msgs.size(); ++i) {
    const api::ChatMessage& m = *msgs[i];
    if (isToolResult(m)) {
      std::string wrapped = wrapToolResult(m);
      writeHistoryItem(w, "user", &wrapped);
    } else if (m.Role == "assistant") {
      std::string text = m.GetContentString();
      writeHistoryItem(w, "assistant", text.empty() ? nullptr : &text);
    } else {
      std::string text = m.GetContentString();
      writeHistoryItem(w, m.Role, &text);
    }
  }
  w.EndArray();
}

}  // namespace

int64_t ResolveMaxTokens(const api::ChatCompletionRequest& req) {
  // The Space's own bounds: 8192 by default, 32768 at most.
  constexpr int64_t kDefault = 8192, kMax = 32768;
  int64_t n = req.MaxTokens;
  if (n == 0 && req.MaxCompletionTokens > 0) n = req.MaxCompletionTokens;
  if (n <= 0) return kDefault;
  return n > kMax ? kMax : n;
}

Result<Translation> TranslateRequest(const QwenService& svc, const RequestSettings& settings,
                                     const api::ChatCompletionRequest& req) {
  Translation t;
  t.resolvedModel = settings.model.empty() ? svc.modelName : settings.model;
  int64_t maxTokens = ResolveMaxTokens(req);

  std::string systemPrompt;
  std::vector<const api::ChatMessage*> nonSystem;
  nonSystem.reserve(req.Messages.size());
  for (const auto& m : req.Messages) {
    // Newer OpenAI clients send their instructions as "developer".
    if ((m.Role == "system" || m.Role == "developer") && systemPrompt.empty()) {
      systemPrompt = m.GetContentString();
      continue;
    }
    nonSystem.push_back(&m);
  }

  std::string toolsPrompt = toolcall::FormatToolsPrompt(req.Tools);
  std::string message;
  if (!nonSystem.empty()) {
    const api::ChatMessage& last = *nonSystem.back();
    message = isToolResult(last) ? wrapToolResult(last) : last.GetContentString();
  }
  // The tools section, then the answer's format, each joined the same way.
  for (const std::string& section : {toolsPrompt, FormatResponseFormatPrompt(req.ResponseFormat)}) {
    if (section.empty()) continue;
    if (systemPrompt.empty()) {
      systemPrompt = std::string(platform::TrimSpace(section));
    } else {
      systemPrompt += '\n';
      systemPrompt += section;
    }
  }

  bool thinking = svc.enableThinking;
  if (!req.ReasoningEffort.empty()) thinking = platform::ToLower(req.ReasoningEffort) != "none";
  double temperature =
      req.Temperature.value_or(thinking ? kThinkingTemperature : kPlainTemperature);
  double topP = req.TopP.value_or(thinking ? kThinkingTopP : kPlainTopP);
  double presence = thinking ? kThinkingPresence : kPlainPresence;

  api::JsonWriter w(t.jsonPayload);
  w.BeginObject();
  w.Key("data");
  w.BeginArray();
  w.BeginObject();  // slot 0: the new message
  w.Key("files");
  w.BeginArray();
  w.EndArray();
  w.Key("text");
  w.String(message);
  w.EndObject();
  writeHistory(w, nonSystem);          // slot 1
  w.Bool(thinking);                    // slot 2
  w.Bool(false);                       // slot 3
  w.Double(temperature);               // slot 4
  w.Double(topP);                      // slot 5
  w.Int(kTopK);                        // slot 6
  w.Double(presence);                  // slot 7
  w.Int(maxTokens);                    // slot 8
  w.String(systemPrompt);              // slot 9
  w.String(settings.upstreamBaseURL);  // slot 10
  w.String(settings.upstreamKey);      // slot 11
  w.String(t.resolvedModel);           // slot 12
  w.EndArray();
  w.EndObject();
  if (auto st = w.status(); !st) return Error::Wrap("failed to encode request", st.error());
  return t;
}

}  // namespace tavrin::upstream
