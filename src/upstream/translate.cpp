#include "upstream/translate.hpp"

#include <optional>
#include <unordered_map>
#include <vector>

#include "base/text.hpp"
#include "tokenizer/usage.hpp"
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
// Slot 6 of the Space's inputs: top-k, unless the request sets it.
constexpr int64_t kTopK = 20;

using Message = api::MessageList::View;

bool isToolResult(const Message& m) { return m.Role == "tool" || m.Role == "function"; }

// The function names of the calls made so far in the conversation, by call
// id. A later call with the same id replaces an earlier one, so a result is
// named by the most recent call it can answer.
using CallNames = std::unordered_map<std::string_view, std::string_view>;

// A tool's answer as the model was told to expect it, named by the function of
// the call it answers (found by tool_call_id); else by its own name; else by
// the call id. OpenAI tool messages carry tool_call_id and no name.
std::string wrapToolResult(const Message& m, const CallNames& calls) {
  std::string_view name = m.ToolCallID;
  if (auto it = calls.find(m.ToolCallID); !m.ToolCallID.empty() && it != calls.end()) {
    name = it->second;
  } else if (!m.Name.empty()) {
    name = m.Name;
  }
  std::string out = "<tool_response name=\"";
  out += name;
  out += "\">\n";
  out += m.Content;
  out += "\n</tool_response>";
  return out;
}

// An assistant turn as the model wrote it: its text, then each of its calls as
// the <tool_call> block the tools section teaches, one per line.
std::string assistantText(const Message& m) {
  std::string text(m.Content);
  for (const api::ToolCall& call : m.ToolCalls) {
    if (!text.empty()) text += '\n';
    text += toolcall::FormatToolCallBlock(call);
  }
  return text;
}

// One turn as the Space hears it. Its text is the message's own text when
// it is sent as it is (a view, not a copy: a long text is then held once),
// else one made for the turn.
struct Turn {
  std::string_view role;
  std::string made;
  std::optional<std::string_view> content;
  bool noBlock = false;  // an empty assistant turn: no content block at all

  std::string_view text() const { return content ? *content : std::string_view(made); }
};

// A message as a turn: a tool result wrapped and sent as "user", an
// assistant turn with its calls written out, every other role unchanged.
// calls holds the calls of the messages before it, and gains its own.
Turn turnOf(const Message& m, CallNames& calls) {
  if (isToolResult(m)) return {"user", wrapToolResult(m, calls), std::nullopt};
  if (m.Role != "assistant") return {m.Role, {}, m.Content};
  if (m.ToolCalls.empty()) return {"assistant", {}, m.Content, m.Content.empty()};
  std::string text = assistantText(m);
  bool empty = text.empty();
  for (const api::ToolCall& call : m.ToolCalls) calls[call.ID] = call.Function.Name;
  return {"assistant", std::move(text), std::nullopt, empty};
}

// Picks the system prompt out of the conversation: the first system (or,
// as newer OpenAI clients send it, "developer") message whose text is not
// empty, and every such message with an empty text before it.
class SystemPromptPick {
 public:
  // Whether m, the next message in order, is taken out of the conversation.
  bool Takes(const Message& m) {
    if (found_ || (m.Role != "system" && m.Role != "developer")) return false;
    found_ = !m.Content.empty();
    text_ = m.Content;
    return true;
  }
  // The system prompt's text ("" when there is none).
  std::string_view Text() const { return text_; }

 private:
  bool found_ = false;
  std::string_view text_;
};

// Calls fn(turn, i) for every message of the conversation but the system
// prompt's as a turn, in order, i counting the turns from 0; gives the
// system prompt's text. The turns are made as they are visited, so a long
// conversation of small messages needs no list of them beside its records.
template <class Fn>
std::string_view forEachTurn(const api::MessageList& messages, Fn&& fn) {
  size_t i = 0;
  SystemPromptPick pick;
  CallNames calls;
  for (const Message& m : messages) {
    if (pick.Takes(m)) continue;
    Turn t = turnOf(m, calls);
    fn(t, i++);
  }
  return pick.Text();
}

// One history item: {"content":[...],"metadata":null,"options":null,"role":...},
// keys in sorted order as the JSON rules require.
void writeHistoryItem(api::JsonWriter& w, const Turn& turn) {
  w.BeginObject();
  w.Key("content");
  w.BeginArray();
  if (!turn.noBlock) {
    w.BeginObject();
    w.Key("text");
    w.String(turn.text());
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
  w.String(turn.role);
  w.EndObject();
}

// Joins a section (the tools, the answer's format) to the system prompt.
void appendSection(std::string& systemPrompt, const std::string& section) {
  if (section.empty()) return;
  if (systemPrompt.empty()) {
    systemPrompt = std::string(base::TrimSpace(section));
  } else {
    systemPrompt += '\n';
    systemPrompt += section;
  }
}

// Whether the model thinks, and the sampling that goes with it (or that
// the request sets).
struct Sampling {
  bool thinking = false;
  double temperature = 0, topP = 0, presence = 0;
  int64_t topK = kTopK;
};

Sampling samplingFor(const QwenService& svc, const api::ChatCompletionRequest& req) {
  Sampling s;
  s.thinking = svc.enableThinking;
  if (!req.ReasoningEffort.empty()) s.thinking = base::ToLower(req.ReasoningEffort) != "none";
  s.temperature = req.Temperature.value_or(s.thinking ? kThinkingTemperature : kPlainTemperature);
  s.topP = req.TopP.value_or(s.thinking ? kThinkingTopP : kPlainTopP);
  s.presence = s.thinking ? kThinkingPresence : kPlainPresence;
  s.topK = req.TopK.value_or(kTopK);
  return s;
}

// What the Space's call takes beside the history, slot by slot.
struct CallInputs {
  const api::MessageList& messages;
  size_t turns;
  std::string_view message;
  const std::string& systemPrompt;
  const Sampling& sampling;
  int64_t maxTokens;
  const api::RequestSettings& settings;
  const std::string& model;
};

// The call's JSON body: {"data": [slot 0, ..., slot 12]}.
void writeCallBody(api::JsonWriter& w, const CallInputs& in) {
  w.BeginObject();
  w.Key("data");
  w.BeginArray();
  w.BeginObject();  // slot 0: the new message
  w.Key("files");
  w.BeginArray();
  w.EndArray();
  w.Key("text");
  w.String(in.message);
  w.EndObject();
  if (in.turns < 2) {  // slot 1: every turn but the last; null when there is none
    w.Null();
  } else {
    w.BeginArray();
    forEachTurn(in.messages, [&](const Turn& t, size_t i) {
      if (i + 1 < in.turns) writeHistoryItem(w, t);
    });
    w.EndArray();
  }
  w.Bool(in.sampling.thinking);           // slot 2
  w.Bool(false);                          // slot 3
  w.Double(in.sampling.temperature);      // slot 4
  w.Double(in.sampling.topP);             // slot 5
  w.Int(in.sampling.topK);                // slot 6
  w.Double(in.sampling.presence);         // slot 7
  w.Int(in.maxTokens);                    // slot 8
  w.String(in.systemPrompt);              // slot 9
  w.String(in.settings.upstreamBaseURL);  // slot 10
  w.String(in.settings.upstreamKey);      // slot 11
  w.String(in.model);                     // slot 12
  w.EndArray();
  w.EndObject();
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

ModelPrompt::ModelPrompt(const api::MessageList& messages, const Translation& t)
    : messages_(messages), systemPrompt_(t.systemPrompt), turns_(t.turns), thinking_(t.thinking) {}

void ModelPrompt::ForEachTurn(const TurnFn& fn) const {
  // The Space sends the history as it is and the new message as the user's.
  if (!systemPrompt_.empty()) fn("system", systemPrompt_);
  forEachTurn(messages_, [&](const Turn& turn, size_t i) {
    fn(i + 1 < turns_ ? turn.role : std::string_view("user"), turn.text());
  });
  if (turns_ == 0) fn("user", "");  // a system prompt alone: the new message is empty
}

Result<Translation> TranslateRequest(const QwenService& svc, const api::RequestSettings& settings,
                                     const api::ChatCompletionRequest& req) {
  Translation t;
  t.resolvedModel = settings.model.empty() ? svc.modelName : settings.model;
  int64_t maxTokens = ResolveMaxTokens(req);

  // A first look at the turns: how many, how long, and the last one, the
  // new message (whatever its role); and the system prompt.
  size_t texts = 0;
  std::string madeMessage;
  std::string_view message;
  std::string_view system = forEachTurn(req.Messages, [&](Turn& turn, size_t) {
    ++t.turns;
    texts += turn.role.size() + turn.text().size();
    if (turn.content) {
      message = *turn.content;
    } else {
      madeMessage = std::move(turn.made);
      message = madeMessage;
    }
  });

  t.systemPrompt = system;
  auto tools = toolcall::FormatToolsPrompt(req.Tools);
  if (!tools) return tools.error();
  // The tools section, then the answer's format, each joined the same way.
  appendSection(t.systemPrompt, *tools);
  appendSection(t.systemPrompt, FormatResponseFormatPrompt(req.ResponseFormat));

  const Sampling sampling = samplingFor(svc, req);
  t.thinking = sampling.thinking;
  // The call body gets room for all of itself at once: a long text then
  // costs its own bytes, not the twice as many of a string that doubles
  // past it (room never written is never touched either). The texts, an
  // eighth more for their escapes, the JSON around each turn and slot.
  constexpr size_t kPerTurn = 96, kFixed = 1024;
  size_t payloadTexts = texts + t.systemPrompt.size() + settings.upstreamBaseURL.size() +
                        settings.upstreamKey.size() + t.resolvedModel.size();
  t.jsonPayload.reserve(payloadTexts + payloadTexts / 8 + kPerTurn * t.turns + kFixed);
  api::JsonWriter w(t.jsonPayload, false, api::HtmlText::kRaw);
  writeCallBody(w, {req.Messages, t.turns, message, t.systemPrompt, sampling, maxTokens, settings,
                    t.resolvedModel});
  if (auto st = w.status(); !st) return Error::Wrap("failed to encode request", st.error());
  return t;
}

}  // namespace tavrin::upstream
