// Reading one tool call out of model text. The model has no native tool
// calling; it is asked (see tools_prompt.hpp) to answer with a <tool_call>
// block holding {"name": ..., "arguments": ...}, and these parsers accept that
// shape plus the common variants models produce instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/json.hpp"
#include "api/records.hpp"

namespace tavrin::toolcall {

// input trimmed and, when it starts with a ``` fence, without the opening fence
// line and, if the last line starts with ```, without that line either. A fence
// that stands on one single line is left alone.
std::string cleanJSONBlock(std::string_view input);

// A copy of v with every object key and every text trimmed, at any depth. When
// two keys of one object trim to the same text, the later member wins.
api::JsonValue sanitizeJSONValue(const api::JsonValue& v);

// Reads jsonStr (optionally fenced) as one JSON object in the wrapped form
// ({"function": {"name", "arguments"}}, also under "function_call" or
// "tool_call"), the flat form ({"name", "arguments"}) or the flat bare form
// ({"name", ...members as arguments}). nullopt when it is not a tool call. The
// call has a fresh "call_" id, type "function" and no Index.
std::optional<api::ToolCall> parseSingleToolCall(std::string_view jsonStr);

// Reads the text of one <tool_call> block (tags optional): first as JSON by
// parseSingleToolCall, then as tag fields <name>/<function_name>/<function>
// and <arguments>/<parameters>, whose argument text is taken verbatim.
std::optional<api::ToolCall> parseXMLToolCall(std::string_view block);

}  // namespace tavrin::toolcall
