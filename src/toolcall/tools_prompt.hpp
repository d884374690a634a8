// The tools section of the system prompt: the model has no tool calling of its
// own, so the request's tools are shown to it as JSON text with an instruction
// to answer in <tool_call> blocks, which parse.hpp reads back.
#pragma once

#include <string>
#include <vector>

#include "api/records.hpp"

namespace tavrin::toolcall {

// The section to append to the system prompt: the tools as indented JSON in a
// ```json fence and the <tool_call> instruction. Empty for no tools, and when
// the list cannot be encoded (the request then goes on without the section).
std::string FormatToolsPrompt(const std::vector<api::Tool>& tools);

// A call the model made, written back into the conversation the way the tools
// section teaches it: "<tool_call>\n{\"name\": NAME, \"arguments\": ARGS}\n
// </tool_call>" on three lines. ARGS is the call's argument text, trimmed, when
// it is one JSON value; "{}" when it is empty; otherwise the text as a JSON
// string. parseXMLToolCall reads the block back to the same name.
std::string FormatToolCallBlock(const api::ToolCall& call);

}  // namespace tavrin::toolcall
