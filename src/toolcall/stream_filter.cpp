#include "toolcall/stream_filter.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "toolcall/parse.hpp"

namespace tavrin::toolcall {
namespace {

constexpr std::string_view kOpenTag = "<tool_call>";
constexpr std::string_view kCloseTag = "</tool_call>";

// The length of the longest proper prefix of tag that s ends with; 0 if none.
// The tags hold "<" only at their start, so at most one length can match.
size_t heldTailLength(std::string_view s, std::string_view tag) {
  size_t longest = std::min(s.size(), tag.size() - 1);
  for (size_t i = longest; i > 0; --i) {
    if (s.substr(s.size() - i) == tag.substr(0, i)) return i;
  }
  return 0;
}

}  // namespace

void StreamToolCallFilter::Feed(std::string_view chunk, const OnContent& onContent,
                                const OnToolCall& onToolCall) {
  // With nothing held the chunk is read where it is: only the tail it
  // leaves unread is kept.
  std::string_view text = chunk;
  if (!buf.empty()) {
    buf.append(chunk);
    text = buf;
  }
  const bool inBuf = !buf.empty();
  auto keepTail = [&](size_t held) {
    if (inBuf) {
      buf.erase(0, buf.size() - held);
    } else {
      buf.assign(text.substr(text.size() - held));
    }
  };
  // The unconsumed part of text. It is cut from the front by moving pos, so a
  // piece holding many blocks is still walked once.
  size_t pos = 0;
  while (pos < text.size()) {
    std::string_view rest = text.substr(pos);
    if (!inToolCall) {
      size_t idx = rest.find(kOpenTag);
      if (idx != std::string_view::npos) {
        if (idx > 0) onContent(rest.substr(0, idx));
        inToolCall = true;
        toolCallBuf.clear();
        pos += idx + kOpenTag.size();
        continue;
      }
      size_t held = heldTailLength(rest, kOpenTag);
      onContent(rest.substr(0, rest.size() - held));
      return keepTail(held);
    }
    // A call ends at its closing tag, or, unclosed, where the next opening
    // tag begins a new one.
    size_t close = rest.find(kCloseTag);
    size_t open = rest.find(kOpenTag);
    if (open != std::string_view::npos && (close == std::string_view::npos || open < close)) {
      toolCallBuf.append(rest.substr(0, open));
      pos += open + kOpenTag.size();
      resolve(/*closed=*/false, onContent, onToolCall);
      continue;
    }
    if (close != std::string_view::npos) {
      toolCallBuf.append(rest.substr(0, close));
      inToolCall = false;
      pos += close + kCloseTag.size();
      resolve(/*closed=*/true, onContent, onToolCall);
      continue;
    }
    size_t held = std::max(heldTailLength(rest, kCloseTag), heldTailLength(rest, kOpenTag));
    toolCallBuf.append(rest.substr(0, rest.size() - held));
    return keepTail(held);
  }
  buf.clear();
}

void StreamToolCallFilter::Flush(const OnContent& onContent, const OnToolCall& onToolCall) {
  if (inToolCall) {
    // The held tail is part of the unclosed call's text.
    toolCallBuf.append(buf);
    buf.clear();
    inToolCall = false;
    resolve(/*closed=*/false, onContent, onToolCall);
  }
  if (!buf.empty()) {
    onContent(buf);
    buf.clear();
  }
}

void StreamToolCallFilter::resolve(bool closed, const OnContent& onContent,
                                   const OnToolCall& onToolCall) {
  // The block as a whole reply holds it, read by the same parser.
  std::string block;
  block.reserve(kOpenTag.size() + toolCallBuf.size() + kCloseTag.size());
  block.append(kOpenTag).append(toolCallBuf);
  if (closed) block.append(kCloseTag);
  toolCallBuf.clear();
  if (std::optional<api::ToolCall> call = parseXMLToolCall(block)) {
    call->Index = toolIndex++;
    emittedCall = true;
    onToolCall(*call);
  } else {
    onContent(block);  // unreadable: the client gets the text as it came
  }
}

}  // namespace tavrin::toolcall
