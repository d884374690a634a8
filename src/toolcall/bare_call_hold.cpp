#include "toolcall/bare_call_hold.hpp"

#include "base/text.hpp"
#include "toolcall/detect.hpp"
#include "toolcall/parse.hpp"

namespace tavrin::toolcall {
namespace {

constexpr std::string_view kFence = "```";
constexpr size_t npos = std::string::npos;

// The position of s's first byte that is not white space; npos when none.
size_t firstText(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  return t.empty() ? npos : static_cast<size_t>(t.data() - s.data());
}

// True when s is a proper beginning of whole.
bool beginsWord(std::string_view s, std::string_view whole) {
  return s.size() < whole.size() && whole.substr(0, s.size()) == s;
}

}  // namespace

void BareCallHold::Feed(std::string_view text, const OnContent& onText) {
  if (passing_) {
    onText(text);
    return;
  }
  held_.append(text);
  decide(onText);
}

void BareCallHold::Finish(const OnContent& onText, const OnToolCall& onCall) {
  if (passing_) return;
  std::string_view t = base::TrimSpace(held_);
  if (!t.empty()) {
    // Calls in tags come first: such a content is no bare call.
    bool tagged = false;
    if (held_.find("<tool_call>") != npos) {
      for (const std::string& block : ExtractToolCallBlocks(held_).blocks) {
        if ((tagged = parseXMLToolCall(block).has_value())) break;
      }
    }
    if (!tagged) {
      if (auto call = parseSingleToolCall(t)) {
        held_.clear();
        passing_ = true;
        onCall(*call);
        return;
      }
    }
  }
  release(onText);
}

void BareCallHold::release(const OnContent& onText) {
  passing_ = true;
  std::string held = std::move(held_);
  held_.clear();
  if (!held.empty()) onText(held);
}

// A bare call's value begins at the content's first byte that is not white
// space; a fenced one's after the fence's opening line (cleanJSONBlock).
BareCallHold::Start BareCallHold::findValue() {
  size_t first = firstText(held_);
  if (first == npos) return Start::kWait;
  std::string_view rest = std::string_view(held_).substr(first);
  if (rest[0] == '{') {
    value_ = first;
    return Start::kFound;
  }
  if (beginsWord(rest, kFence)) return Start::kWait;
  if (!base::HasPrefix(rest, kFence)) return Start::kNone;
  fenced_ = true;
  size_t nl = rest.find('\n');
  if (nl == npos) return Start::kWait;
  size_t body = first + nl + 1;
  size_t v = firstText(std::string_view(held_).substr(body));
  if (v == npos) return Start::kWait;
  char c = held_[body + v];
  if (c == '{') {
    value_ = body + v;
    return Start::kFound;
  }
  // A fence inside the fence is cleaned off too: too rare to read ahead of
  // the end; such a reply waits for it.
  if (c == '`') return Start::kWait;
  return Start::kNone;
}

void BareCallHold::decide(const OnContent& onText) {
  if (value_ == npos) {
    switch (findValue()) {
      case Start::kWait:
        return;
      case Start::kNone:
        return release(onText);
      case Start::kFound:
        scanned_ = value_;
        break;
    }
  }
  // The value's end, by its structure alone: for a valid JSON object that
  // is where it ends, and an invalid one is no call wherever it ends.
  for (; valueEnd_ == npos && scanned_ < held_.size(); ++scanned_) {
    char c = held_[scanned_];
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && --depth_ == 0) {
      valueEnd_ = scanned_ + 1;
      if (!parseSingleToolCall(std::string_view(held_).substr(value_, valueEnd_ - value_))) {
        return release(onText);
      }
    }
  }
  if (valueEnd_ == npos) return;
  // After the value: only white space, and in a fence its closing line.
  std::string_view tail = std::string_view(held_).substr(valueEnd_);
  size_t t = firstText(tail);
  if (t == npos) return;
  if (!fenced_ || t == 0 || tail[t - 1] != '\n') return release(onText);
  std::string_view fence = tail.substr(t);
  if (beginsWord(fence, kFence)) return;
  if (!base::HasPrefix(fence, kFence)) return release(onText);
  size_t nl = fence.find('\n');
  if (nl != npos && firstText(fence.substr(nl)) != npos) release(onText);
}

}  // namespace tavrin::toolcall
