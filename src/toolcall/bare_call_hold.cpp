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

// Each byte is looked at once: the scan resumes where it stopped (the
// splitter hands on whole characters, so a piece never ends inside one).
// Every step reads from pos_ and gives true when the next phase can go on at
// once, false when the hold waits for more or has let its text go.
void BareCallHold::decide(const OnContent& onText) {
  for (bool more = true; more;) {
    switch (phase_) {
      case Phase::kLead:
        more = readLead(onText);
        break;
      case Phase::kFenceLine:
      case Phase::kClosingFence:
        more = readFenceLine();
        break;
      case Phase::kFenceBody:
        more = readFenceBody(onText);
        break;
      case Phase::kNested:
        more = false;
        break;
      case Phase::kValue:
        more = readValue(onText);
        break;
      case Phase::kAfterValue:
        more = readAfterValue(onText);
        break;
      case Phase::kAfterFence:
        if (textAhead() != npos) release(onText);
        more = false;
        break;
    }
  }
}

// A bare call's value begins at the content's first byte that is not white
// space; a fenced one's after the fence's opening line.
bool BareCallHold::readLead(const OnContent& onText) {
  size_t t = textAhead();
  if (t == npos) return false;
  pos_ += t;
  std::string_view rest = std::string_view(held_).substr(pos_);
  if (rest[0] == '{') {
    value_ = pos_;
    phase_ = Phase::kValue;
    return true;
  }
  if (!readFence(rest, onText)) return false;
  fenced_ = true;
  phase_ = Phase::kFenceLine;
  return true;
}

// At a fence (rest begins at pos_): true once it is whole, and pos_ is past
// it; false while rest may still become one, or when it cannot (then the
// text is let go).
bool BareCallHold::readFence(std::string_view rest, const OnContent& onText) {
  if (beginsWord(rest, kFence)) return false;
  if (!base::HasPrefix(rest, kFence)) {
    release(onText);
    return false;
  }
  pos_ += kFence.size();
  return true;
}

// The rest of a fence's line: the opening one's language name, or what
// follows the closing fence.
bool BareCallHold::readFenceLine() {
  size_t nl = std::string_view(held_).substr(pos_).find('\n');
  if (nl == npos) {
    waitForMore();
    return false;
  }
  pos_ += nl + 1;
  phase_ = phase_ == Phase::kFenceLine ? Phase::kFenceBody : Phase::kAfterFence;
  return true;
}

bool BareCallHold::readFenceBody(const OnContent& onText) {
  size_t t = textAhead();
  if (t == npos) return false;
  pos_ += t;
  if (held_[pos_] == '{') {
    value_ = pos_;
    phase_ = Phase::kValue;
    return true;
  }
  // A fence inside the fence is cleaned off too: too rare to read ahead of
  // the end; such a reply waits for it.
  if (held_[pos_] == '`') {
    phase_ = Phase::kNested;
  } else {
    release(onText);
  }
  return false;
}

// The value's end, by its structure alone: for a valid JSON object that is
// where it ends, and an invalid one is no call wherever it ends.
bool BareCallHold::readValue(const OnContent& onText) {
  for (; pos_ < held_.size(); ++pos_) {
    char c = held_[pos_];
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
      break;
    }
  }
  if (pos_ == held_.size()) return false;
  valueEnd_ = ++pos_;
  if (!parseSingleToolCall(std::string_view(held_).substr(value_, valueEnd_ - value_))) {
    release(onText);
    return false;
  }
  phase_ = Phase::kAfterValue;
  return true;
}

// After the value only white space, and in a fence its closing line.
bool BareCallHold::readAfterValue(const OnContent& onText) {
  size_t t = textAhead();
  if (t == npos) return false;
  size_t at = pos_ + t;
  if (!fenced_ || at == valueEnd_ || held_[at - 1] != '\n') {
    release(onText);
    return false;
  }
  pos_ = at;
  if (!readFence(std::string_view(held_).substr(pos_), onText)) return false;
  phase_ = Phase::kClosingFence;
  return true;
}

void BareCallHold::waitForMore() { pos_ = held_.size(); }

size_t BareCallHold::textAhead() {
  size_t t = firstText(std::string_view(held_).substr(pos_));
  if (t == npos) waitForMore();
  return t;
}

}  // namespace tavrin::toolcall
