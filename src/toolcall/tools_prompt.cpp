#include "toolcall/tools_prompt.hpp"

#include <string_view>

#include "api/json.hpp"
#include "platform/text.hpp"

namespace tavrin::toolcall {
namespace {

constexpr std::string_view kHeader =
    "\n\n[Available Tools]\nYou have access to the following tools:\n```json\n";
constexpr std::string_view kFenceEnd = "\n```\n";
constexpr std::string_view kInstruction =
    "If you choose to invoke one or more tools, respond ONLY with the tool invocation formatted "
    "as:\n";
constexpr std::string_view kExample =
    "<tool_call>\n{\"name\": \"function_name\", \"arguments\": {\"param\": \"value\"}}\n"
    "</tool_call>\n";
constexpr std::string_view kNoPreamble =
    "Do not add conversational preamble around the tool call when invoking a tool.\n";

}  // namespace

std::string FormatToolsPrompt(const std::vector<api::Tool>& tools) {
  if (tools.empty()) return {};
  std::string json;
  api::JsonWriter w(json, /*indent=*/true);
  w.BeginArray();
  for (const api::Tool& tool : tools) api::WriteJson(w, tool);
  w.EndArray();
  if (!w.status()) return {};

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
  std::string_view args = platform::TrimSpace(call.Function.Arguments);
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
