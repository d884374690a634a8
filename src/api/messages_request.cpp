#include "api/messages_request.hpp"

#include <boost/json.hpp>

#include "api/record_reader.hpp"
#include "api/records.hpp"
#include "base/text.hpp"

namespace tavrin::api {
namespace {

namespace bj = boost::json;

template <class Rec>
using F = Field<Rec>;

// Each streamed piece of text is checked against every stop sequence; real
// clients send a handful.
constexpr size_t kMaxStopSequences = 64;
// Text blocks of one turn or of the system prompt are joined as paragraphs:
// agents split their prompts into blocks (for caching) at paragraph ends.
constexpr std::string_view kBlockSeparator = "\n\n";

const F<MessagesTool> kToolFields[] = {
    {"type", [](const JsonValue& x, MessagesTool& r) { return ReadText(x, r.Type, "type"); }},
    {"name", [](const JsonValue& x, MessagesTool& r) { return ReadText(x, r.Name, "name"); }},
    {"description",
     [](const JsonValue& x, MessagesTool& r) { return ReadText(x, r.Description, "description"); }},
    {"input_schema",
     [](const JsonValue& x, MessagesTool& r) { return ReadValue(x, r.InputSchema); }},
};

const F<MessagesToolChoice> kToolChoiceFields[] = {
    {"type", [](const JsonValue& x, MessagesToolChoice& r) { return ReadText(x, r.Type, "type"); }},
    {"name", [](const JsonValue& x, MessagesToolChoice& r) { return ReadText(x, r.Name, "name"); }},
};

const F<MessagesThinking> kThinkingFields[] = {
    {"type", [](const JsonValue& x, MessagesThinking& r) { return ReadText(x, r.Type, "type"); }},
    {"display",
     [](const JsonValue& x, MessagesThinking& r) { return ReadText(x, r.Display, "display"); }},
    {"budget_tokens",
     [](const JsonValue& x, MessagesThinking& r) {
       return ReadOptionalInt(x, r.BudgetTokens, "budget_tokens");
     }},
};

const F<MessagesMessage> kMessageFields[] = {
    {"role", [](const JsonValue& x, MessagesMessage& r) { return ReadText(x, r.Role, "role"); }},
    {"content", [](const JsonValue& x,
                   MessagesMessage& r) { return ReadTextOrArray(x, r.Content, "content"); }},
};

using Request = MessagesRequest;
const F<Request> kRequestFields[] = {
    {"model", [](const JsonValue& x, Request& r) { return ReadText(x, r.Model, "model"); }},
    {"max_tokens",
     [](const JsonValue& x, Request& r) { return ReadOptionalInt(x, r.MaxTokens, "max_tokens"); }},
    {"system",
     [](const JsonValue& x, Request& r) { return ReadTextOrArray(x, r.System, "system"); }},
    {.key = "messages",
     .nested = [](Request& r) { return SinkOf(r.Messages.emplace_back(), kMessageFields); },
     .clear = [](Request& r) { r.Messages.clear(); }},
    {.key = "tools",
     .nested = [](Request& r) { return SinkOf(r.Tools.emplace_back(), kToolFields); },
     .clear = [](Request& r) { r.Tools.clear(); }},
    {.key = "tool_choice",
     .nested = [](Request& r) { return SinkOf(r.ToolChoice, kToolChoiceFields); }},
    {"stop_sequences",
     [](const JsonValue& x, Request& r) {
       return ReadStopList(x, r.StopSequences, "stop_sequences");
     }},
    {"stream", [](const JsonValue& x, Request& r) { return ReadBool(x, r.Stream, "stream"); }},
    {"temperature", [](const JsonValue& x,
                       Request& r) { return ReadOptionalDouble(x, r.Temperature, "temperature"); }},
    {"top_p",
     [](const JsonValue& x, Request& r) { return ReadOptionalDouble(x, r.TopP, "top_p"); }},
    {"top_k", [](const JsonValue& x, Request& r) { return ReadOptionalInt(x, r.TopK, "top_k"); }},
    {.key = "thinking", .nested = [](Request& r) { return SinkOf(r.Thinking, kThinkingFields); }},
};

std::string_view view(const bj::string& s) { return {s.data(), s.size()}; }

void appendParagraph(std::string& out, std::string_view text) {
  if (text.empty()) return;
  if (!out.empty()) out += kBlockSeparator;
  out += text;
}

Error notText(std::string_view type, std::string_view where) {
  return Error(std::string(where) + ": " + std::string(type) +
               " content is not supported: the model behind this gateway takes text only");
}

Error unknownBlock(std::string_view type, std::string_view where) {
  return Error(std::string(where) + ": content block type \"" + std::string(type) +
               "\" is not supported");
}

bool isMedia(std::string_view type) { return type == "image" || type == "document"; }

// The type of a content block; the block must be an object.
Result<std::string> blockType(const JsonValue& block, std::string_view where) {
  if (!block.is_object()) return Error(std::string(where) + ": content blocks must be objects");
  return TextMember(block.get_object(), "type");
}

// Text blocks (a text, or a list of text blocks) as one text, paragraphs
// joined. Media and other block types fail.
Result<std::string> plainText(const JsonValue& content, std::string_view where) {
  if (content.is_null()) return std::string();
  if (content.is_string()) return std::string(view(content.get_string()));
  if (!content.is_array()) return Error(std::string(where) + ": content must be a text or a list");
  std::string out;
  for (const auto& block : content.get_array()) {
    auto type = blockType(block, where);
    if (!type) return type.error();
    if (isMedia(*type)) return notText(*type, where);
    if (*type != "text") return unknownBlock(*type, where);
    auto text = TextMember(block.get_object(), "text");
    if (!text) return text.error();
    appendParagraph(out, *text);
  }
  return out;
}

ChatMessage message(std::string role, std::string text) {
  ChatMessage m;
  m.Role = std::move(role);
  m.Content = bj::string(text);
  return m;
}

// A tool_result block as the tool message it answers.
Result<ChatMessage> toolResult(const bj::object& block) {
  auto id = TextMember(block, "tool_use_id");
  if (!id) return id.error();
  std::string text;
  if (const JsonValue* c = MemberOf(block, "content")) {
    auto t = plainText(*c, "tool_result");
    if (!t) return t.error();
    text = std::move(*t);
  }
  std::optional<bool> isError;
  if (const JsonValue* e = MemberOf(block, "is_error")) {
    if (Status st = ReadOptionalBool(*e, isError, "is_error"); !st) return st.error();
  }
  // The model is told the tool failed in the result's own words.
  if (isError.value_or(false)) text = "Error: " + text;
  ChatMessage m = message("tool", std::move(text));
  m.ToolCallID = std::move(*id);
  return m;
}

// A user turn: its text blocks join a user message, each tool_result becomes
// a tool message where it stands among them.
Status appendUser(const JsonValue& content, MessageList& out) {
  if (!content.is_array()) {
    auto text = plainText(content, "messages");
    if (!text) return text.error();
    out.push_back(message("user", std::move(*text)));
    return Status::Ok();
  }
  std::optional<std::string> pending;  // text since the last tool result
  auto flush = [&] {
    if (pending) out.push_back(message("user", std::move(*pending)));
    pending.reset();
  };
  for (const auto& block : content.get_array()) {
    auto type = blockType(block, "messages");
    if (!type) return type.error();
    const bj::object& o = block.get_object();
    if (*type == "text") {
      auto text = TextMember(o, "text");
      if (!text) return text.error();
      if (!pending) pending.emplace();
      appendParagraph(*pending, *text);
    } else if (*type == "tool_result") {
      flush();
      auto m = toolResult(o);
      if (!m) return m.error();
      out.push_back(std::move(*m));
    } else if (isMedia(*type)) {
      return notText(*type, "messages");
    } else if (*type == "thinking" || *type == "redacted_thinking") {
      continue;  // only assistant turns carry them; dropped all the same
    } else {
      return unknownBlock(*type, "messages");
    }
  }
  flush();
  return Status::Ok();
}

// An assistant turn: its text and its tool calls; thinking dropped.
Status appendAssistant(const JsonValue& content, MessageList& out) {
  if (!content.is_array()) {
    auto text = plainText(content, "messages");
    if (!text) return text.error();
    out.push_back(message("assistant", std::move(*text)));
    return Status::Ok();
  }
  ChatMessage m = message("assistant", "");
  std::string text;
  for (const auto& block : content.get_array()) {
    auto type = blockType(block, "messages");
    if (!type) return type.error();
    const bj::object& o = block.get_object();
    if (*type == "text") {
      auto t = TextMember(o, "text");
      if (!t) return t.error();
      appendParagraph(text, *t);
    } else if (*type == "tool_use") {
      auto id = TextMember(o, "id");
      auto name = TextMember(o, "name");
      if (!id) return id.error();
      if (!name) return name.error();
      ToolCall call;
      call.ID = std::move(*id);
      call.Type = "function";
      call.Function.Name = std::move(*name);
      const JsonValue* input = MemberOf(o, "input");
      if (input == nullptr || input->is_null()) {
        call.Function.Arguments = "{}";
      } else {
        auto args = EncodeCompact(*input);
        if (!args) return args.error();
        call.Function.Arguments = std::move(*args);
      }
      m.ToolCalls.push_back(std::move(call));
    } else if (*type == "thinking" || *type == "redacted_thinking") {
      continue;
    } else if (isMedia(*type)) {
      return notText(*type, "messages");
    } else {
      return unknownBlock(*type, "messages");
    }
  }
  m.Content = bj::string(text);
  out.push_back(std::move(m));
  return Status::Ok();
}

// What tool_choice asks of the model, as an instruction; empty for "auto".
Result<std::string> toolChoiceInstruction(const MessagesToolChoice& c) {
  if (c.Type.empty() || c.Type == "auto" || c.Type == "none") return std::string();
  if (c.Type == "any") return std::string("Answer with at least one tool call.");
  if (c.Type == "tool") {
    if (c.Name.empty()) return Error("tool_choice: a tool choice of type \"tool\" needs a name");
    return "Answer by calling the tool \"" + c.Name + "\".";
  }
  return Error("tool_choice: type must be auto, any, tool or none, not \"" + c.Type + "\"");
}

}  // namespace

Result<MessagesRequest> DecodeMessagesRequest(std::string_view body) {
  MessagesRequest req;
  req.Messages.reserve(MessageRoomFor(body));
  if (Status st = ReadRecord(body, req, kRequestFields, "request", kMaxRequestDepth); !st) {
    return st.error();
  }
  return req;
}

std::string SpaceModelFor(std::string_view requested) {
  std::string_view clean = base::TrimSpace(requested);
  if (base::HasPrefix(base::ToLower(clean), "claude")) return {};
  return std::string(clean);
}

Result<ChatCompletionRequest> ChatRequestFromMessages(const MessagesRequest& req, MessagesUse use) {
  if (use == MessagesUse::kAnswer) {
    if (!req.MaxTokens) return Error("max_tokens: Field required");
    if (*req.MaxTokens < 1) return Error("max_tokens: must be at least 1");
  }
  if (req.Messages.empty()) return Error("messages: at least one message is required");
  if (req.StopSequences.size() > kMaxStopSequences) {
    return Error("stop_sequences: at most " + std::to_string(kMaxStopSequences) +
                 " sequences are supported");
  }

  ChatCompletionRequest chat;
  chat.Model = SpaceModelFor(req.Model);
  std::string system;
  {
    auto s = plainText(req.System, "system");
    if (!s) return s.error();
    system = std::move(*s);
  }
  MessageList& turns = chat.Messages;  // the system prompt goes before them at the end
  turns.reserve(req.Messages.size() + 1, 0);
  for (const auto& m : req.Messages) {
    if (m.Role == "user") {
      if (Status st = appendUser(m.Content, turns); !st) return st.error();
    } else if (m.Role == "assistant") {
      if (Status st = appendAssistant(m.Content, turns); !st) return st.error();
    } else if (m.Role == "system") {
      // Agents send reminders as system turns, even after the last user turn.
      auto s = plainText(m.Content, "messages");
      if (!s) return s.error();
      appendParagraph(system, *s);
    } else {
      return Error("messages: role must be user or assistant, not \"" + m.Role + "\"");
    }
  }

  if (turns.empty()) return Error("messages: at least one user or assistant message is required");

  for (const auto& t : req.Tools) {
    if (!t.Type.empty() && t.Type != "custom") {
      return Error("tools: tool type \"" + t.Type + "\" is not supported: only custom tools are");
    }
    if (req.ToolChoice.Type == "none") continue;  // the model is not offered them
    bj::object fn;
    fn["name"] = t.Name;
    if (!t.Description.empty()) fn["description"] = t.Description;
    if (!t.InputSchema.is_null()) fn["parameters"] = t.InputSchema;
    Tool tool;
    tool.Type = "function";
    tool.Function = std::move(fn);
    chat.Tools.push_back(std::move(tool));
  }
  auto choice = toolChoiceInstruction(req.ToolChoice);
  if (!choice) return choice.error();
  if (!chat.Tools.empty()) appendParagraph(system, *choice);

  if (!system.empty()) chat.Messages.Prepend("system", system);

  const std::string& thinking = req.Thinking.Type;
  if (thinking == "enabled" || thinking == "adaptive") {
    chat.ReasoningEffort = "high";
  } else if (thinking == "disabled") {
    chat.ReasoningEffort = "none";
  } else if (!thinking.empty()) {
    return Error("thinking: type must be enabled, disabled or adaptive, not \"" + thinking + "\"");
  }

  chat.Stream = req.Stream;
  if (req.MaxTokens) chat.MaxTokens = *req.MaxTokens;
  chat.Temperature = req.Temperature;
  chat.TopP = req.TopP;
  if (req.TopK && *req.TopK > 0) chat.TopK = req.TopK;
  chat.Stop = req.StopSequences;
  return chat;
}

}  // namespace tavrin::api
