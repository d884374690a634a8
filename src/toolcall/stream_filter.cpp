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
  buf.append(chunk);
  // The unconsumed part of buf. It is cut from the front by moving pos, so a
  // piece holding many blocks is still walked once.
  size_t pos = 0;
  while (pos < buf.size()) {
    std::string_view rest = std::string_view(buf).substr(pos);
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
      buf.erase(0, buf.size() - held);
      return;
    }
    size_t idx = rest.find(kCloseTag);
    if (idx != std::string_view::npos) {
      toolCallBuf.append(rest.substr(0, idx));
      inToolCall = false;
      pos += idx + kCloseTag.size();
      resolve(/*closed=*/true, onContent, onToolCall);
      continue;
    }
    size_t held = heldTailLength(rest, kCloseTag);
    toolCallBuf.append(rest.substr(0, rest.size() - held));
    buf.erase(0, buf.size() - held);
    return;
  }
  buf.clear();
}

void StreamToolCallFilter::Flush(const OnContent& onContent, const OnToolCall& onToolCall) {
  // An opening tag with nothing after it is dropped.
  if (inToolCall && !toolCallBuf.empty()) resolve(/*closed=*/false, onContent, onToolCall);
  if (!buf.empty()) {
    onContent(buf);
    buf.clear();
  }
}

void StreamToolCallFilter::resolve(bool closed, const OnContent& onContent,
                                   const OnToolCall& onToolCall) {
  std::string wrapped;
  wrapped.reserve(kOpenTag.size() + toolCallBuf.size() + kCloseTag.size());
  wrapped.append(kOpenTag).append(toolCallBuf).append(kCloseTag);

  std::optional<api::ToolCall> call = parseSingleToolCall(toolCallBuf);
  if (!call) call = parseXMLToolCall(wrapped);
  if (call) {
    call->Index = toolIndex;
    emittedCall = true;
    onToolCall(*call);
    // A call settled by Flush ends the stream; no later call needs a number.
    if (closed) ++toolIndex;
  } else {
    // Unreadable: the client gets the text as it came, without a closing tag
    // that never arrived.
    if (!closed) wrapped.resize(kOpenTag.size() + toolCallBuf.size());
    onContent(wrapped);
  }
  toolCallBuf.clear();
}

}  // namespace tavrin::toolcall
