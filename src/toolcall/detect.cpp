#include "toolcall/detect.hpp"

#include "base/text.hpp"
#include "toolcall/parse.hpp"

namespace tavrin::toolcall {
namespace {

constexpr std::string_view kOpenTag = "<tool_call>";
constexpr std::string_view kCloseTag = "</tool_call>";
constexpr size_t npos = std::string_view::npos;

// Where the first block of s that starts at st ends, and where the search goes
// on: a closing tag before any further opening tag closes the block; otherwise
// the block runs up to the next opening tag, or to the end of s.
struct BlockEnd {
  size_t end;   // one past the block's last byte
  size_t next;  // where the text after the block resumes
};

BlockEnd blockEnd(std::string_view s, size_t st) {
  size_t from = st + kOpenTag.size();
  size_t nextSt = s.find(kOpenTag, from);
  size_t en = s.find(kCloseTag, from);
  if (en != npos && (nextSt == npos || en < nextSt)) {
    return {en + kCloseTag.size(), en + kCloseTag.size()};
  }
  if (nextSt == npos) return {s.size(), s.size()};
  return {nextSt, nextSt};
}

}  // namespace

ToolCallBlocks ExtractToolCallBlocks(std::string_view content) {
  ToolCallBlocks out;

  // Pass 1: the blocks, searched from where the previous block ended.
  for (size_t pos = content.find(kOpenTag); pos != npos; pos = content.find(kOpenTag, pos)) {
    BlockEnd b = blockEnd(content, pos);
    out.blocks.emplace_back(content.substr(pos, b.end - pos));
    pos = b.next;
  }

  // Pass 2: the remaining text. Each round takes out the first block and
  // searches the joined, trimmed text again from its start, so a tag formed
  // where two pieces meet is taken out as well.
  std::string remaining(content);
  for (size_t st = remaining.find(kOpenTag); st != npos; st = remaining.find(kOpenTag)) {
    BlockEnd b = blockEnd(remaining, st);
    std::string joined = remaining.substr(0, st);
    joined.append(remaining, b.next);
    remaining = std::string(base::TrimSpace(joined));
  }
  out.remaining = std::move(remaining);
  return out;
}

DetectedToolCalls DetectToolCalls(std::string_view content) {
  DetectedToolCalls out;
  // A reply without a tag has no blocks: not copied to find none.
  if (content.find(kOpenTag) != npos) {
    ToolCallBlocks extracted = ExtractToolCallBlocks(content);
    for (const std::string& block : extracted.blocks) {
      if (auto call = parseXMLToolCall(block)) out.calls.push_back(std::move(*call));
    }
    if (!out.calls.empty()) {
      out.remaining = std::move(extracted.remaining);
      out.found = true;
      return out;
    }
  }
  // A reply that is nothing but a JSON call, bare or fenced, is a call
  // without tags; only a reply that begins as one (an object or a fence) is
  // copied and read to see.
  std::string_view trimmed = base::TrimSpace(content);
  const bool mayBeCall = base::HasPrefix(trimmed, "{") || base::HasPrefix(trimmed, "```");
  if (auto call = mayBeCall ? parseSingleToolCall(trimmed) : std::nullopt) {
    out.calls.push_back(std::move(*call));
    out.found = true;
    return out;
  }
  out.remaining = std::string(content);
  return out;
}

}  // namespace tavrin::toolcall
