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
  // it holds no "<tool_call>".
  std::string remaining;
};

ToolCallBlocks ExtractToolCallBlocks(std::string_view content);

struct DetectedToolCalls {
  std::vector<api::ToolCall> calls;  // in reply order, without Index
  std::string remaining;             // the content to show
  bool found = false;                // true when calls is not empty
};

// The calls of every block that parses (blocks that do not are dropped with
// them); failing that, the whole reply read as one bare or fenced JSON call;
// failing that, no calls and the content unchanged, tags and all.
DetectedToolCalls DetectToolCalls(std::string_view content);

}  // namespace tavrin::toolcall
