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
  std::string outside;
  size_t from = 0;
  for (size_t pos = content.find(kOpenTag); pos != npos; pos = content.find(kOpenTag, from)) {
    outside.append(content.substr(from, pos - from));
    BlockEnd b = blockEnd(content, pos);
    out.blocks.emplace_back(content.substr(pos, b.end - pos));
    from = b.next;
  }
  if (from == 0) {
    out.remaining = std::string(content);
    return out;
  }
  outside.append(content.substr(from));
  out.remaining = std::string(base::TrimSpace(outside));
  return out;
}

DetectedToolCalls DetectToolCalls(std::string_view content, bool bareCalls) {
  DetectedToolCalls out;
  // The text around the calls, blocks that hold none included: the model's
  // words are never dropped. It is trimmed at its end, and at its start when
  // nothing but white space stands before the first call, as a stream must
  // send text before a call without knowing that one follows.
  std::string remaining;
  bool textBeforeCall = false;
  size_t from = 0;
  for (size_t pos = content.find(kOpenTag); pos != npos; pos = content.find(kOpenTag, from)) {
    remaining.append(content.substr(from, pos - from));
    BlockEnd b = blockEnd(content, pos);
    std::string_view block = content.substr(pos, b.end - pos);
    if (auto call = parseXMLToolCall(block)) {
      if (out.calls.empty()) textBeforeCall = !base::TrimSpace(remaining).empty();
      out.calls.push_back(std::move(*call));
    } else {
      remaining.append(block);
    }
    from = b.next;
  }
  if (!out.calls.empty()) {
    remaining.append(content.substr(from));
    std::string_view t = base::TrimSpace(remaining);
    if (textBeforeCall && !t.empty()) {
      t = std::string_view(remaining).substr(
          0, static_cast<size_t>(t.data() - remaining.data()) + t.size());
    }
    out.remaining = std::string(t);
    out.found = true;
    return out;
  }
  // A reply that is nothing but a JSON call, bare or fenced, is a call
  // without tags; only a reply that begins as one (an object or a fence) is
  // copied and read to see.
  std::string_view trimmed = base::TrimSpace(content);
  const bool mayBeCall = base::HasPrefix(trimmed, "{") || base::HasPrefix(trimmed, "```");
  if (bareCalls && mayBeCall) {
    if (auto call = parseSingleToolCall(trimmed)) {
      out.calls.push_back(std::move(*call));
      out.found = true;
      return out;
    }
  }
  out.remaining = std::string(content);
  return out;
}

}  // namespace tavrin::toolcall
