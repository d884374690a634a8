// Tool calls in a complete (non-streamed) reply: the <tool_call> blocks are
// cut out and parsed, and the text around them is what the client sees as
// content.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"

namespace tavrin::toolcall {

struct ToolCallBlocks {
  // Each block with its tags: from "<tool_call>" through "</tool_call>", or,
  // when unclosed, up to the next "<tool_call>" or the end of the text.
  std::vector<std::string> blocks;
  // The content with the blocks taken out, trimmed; the content unchanged when
  // it holds no "<tool_call>". A tag that forms where two pieces meet stays.
  std::string remaining;
};

ToolCallBlocks ExtractToolCallBlocks(std::string_view content);

struct DetectedToolCalls {
  std::vector<api::ToolCall> calls;  // in reply order, without Index
  std::string remaining;             // the content to show
  bool found = false;                // true when calls is not empty
};

// The calls of every block that parses, and the text around them (blocks
// that hold no call stay in it, tags and all: the model's words are never
// dropped), trimmed at its end, and at its start when only white space
// precedes the first call; failing that, with bareCalls, the whole reply
// read as one bare or fenced JSON call; failing that, no calls and the
// content unchanged.
DetectedToolCalls DetectToolCalls(std::string_view content, bool bareCalls = true);

}  // namespace tavrin::toolcall
