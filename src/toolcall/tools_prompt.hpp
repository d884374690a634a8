// The tools section of the system prompt: the model has no tool calling of its
// own, so the request's tools are shown to it as JSON text with an instruction
// to answer in <tool_call> blocks, which parse.hpp reads back.
#pragma once

#include <string>
#include <vector>

#include "api/records.hpp"
#include "base/error.hpp"

namespace tavrin::toolcall {

// The indented tools may take at most this many times the bytes of their
// compact encoding, plus kToolsPromptAllowance. Indenting adds two blanks a
// level to every line, so its cost grows with the square of the nesting:
// real schemas (long descriptions, a few levels) stay near twice their
// compact size, while a definition nested hundreds of levels deep would
// multiply a small request into megabytes sent to the Space. The bound keeps
// the prompt linear in the request.
inline constexpr size_t kToolsPromptGrowth = 8;
inline constexpr size_t kToolsPromptAllowance = 256 * 1024;

// The section to append to the system prompt: the tools as indented JSON in a
// ```json fence and the <tool_call> instruction. Empty for no tools, and when
// the list cannot be encoded (the request then goes on without the section).
// Fails (kind kTooLarge) when the indented tools would exceed the bound above.
Result<std::string> FormatToolsPrompt(const std::vector<api::Tool>& tools);

// A call the model made, written back into the conversation the way the tools
// section teaches it: "<tool_call>\n{\"name\": NAME, \"arguments\": ARGS}\n
// </tool_call>" on three lines. ARGS is the call's argument text, trimmed, when
// it is one JSON value; "{}" when it is empty; otherwise the text as a JSON
// string. parseXMLToolCall reads the block back to the same name.
std::string FormatToolCallBlock(const api::ToolCall& call);

}  // namespace tavrin::toolcall
