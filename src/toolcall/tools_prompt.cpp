#include "toolcall/tools_prompt.hpp"

#include <string_view>

#include "api/json.hpp"
#include "base/text.hpp"

namespace tavrin::toolcall {
namespace {

constexpr std::string_view kHeader =
    "\n\n[Available Tools]\nYou have access to the following tools:\n```json\n";
constexpr std::string_view kFenceEnd = "\n```\n";
constexpr std::string_view kInstruction =
    "If you choose to invoke one or more tools, respond ONLY with the tool invocation formatted "
    "as:\n";
// The tags must match those searched for in detect.cpp and stream_filter.cpp.
constexpr std::string_view kExample =
    "<tool_call>\n{\"name\": \"function_name\", \"arguments\": {\"param\": \"value\"}}\n"
    "</tool_call>\n";
constexpr std::string_view kNoPreamble =
    "Do not add conversational preamble around the tool call when invoking a tool.\n";

}  // namespace

Result<std::string> FormatToolsPrompt(const std::vector<api::Tool>& tools) {
  if (tools.empty()) return std::string();
  auto write = [&](std::string& out, bool indent, size_t limit) {
    api::JsonWriter w(out, indent);
    w.SetLimit(limit);
    w.BeginArray();
    for (const api::Tool& tool : tools) api::WriteJson(w, tool);
    w.EndArray();
    return w.status();
  };
  size_t compact = 0;
  {
    std::string text;
    if (!write(text, false, std::string::npos)) return std::string();
    compact = text.size();
  }
  // With 1,000 compact bytes the limit is 8 * 1,000 + 262,144 = 270,144 bytes.
  const size_t limit = kToolsPromptGrowth * compact + kToolsPromptAllowance;
  std::string json;
  if (Status st = write(json, true, limit); !st) {
    if (!st.error().Is(ErrorKind::kTooLarge)) return std::string();
    return Error("the tools would take more than " + std::to_string(limit) +
                     " bytes of prompt text (" + std::to_string(compact) + " bytes as JSON)",
                 ErrorKind::kTooLarge);
  }

  std::string out;
  out.reserve(kHeader.size() + json.size() + kFenceEnd.size() + kInstruction.size() +
              kExample.size() + kNoPreamble.size());
  out.append(kHeader).append(json).append(kFenceEnd);
  out.append(kInstruction).append(kExample).append(kNoPreamble);
  return out;
}

std::string FormatToolCallBlock(const api::ToolCall& call) {
  std::string out = "<tool_call>\n{\"name\": ";
  api::AppendQuoted(out, call.Function.Name);
  out += ", \"arguments\": ";
  std::string_view args = base::TrimSpace(call.Function.Arguments);
  if (args.empty()) {
    out += "{}";
  } else if (api::ReadWhole(args).ok()) {
    out += args;
  } else {
    api::AppendQuoted(out, args);
  }
  out += "}\n</tool_call>";
  return out;
}

}  // namespace tavrin::toolcall
