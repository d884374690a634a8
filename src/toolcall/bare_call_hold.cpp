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
void BareCallHold::decide(const OnContent& onText) {
  for (;;) {
    std::string_view rest = std::string_view(held_).substr(pos_);
    switch (phase_) {
      case Phase::kLead: {
        // A bare call's value begins at the content's first byte that is not
        // white space; a fenced one's after the fence's opening line.
        size_t t = firstText(rest);
        if (t == npos) return waitForMore();
        pos_ += t;
        rest.remove_prefix(t);
        if (rest[0] == '{') {
          value_ = pos_;
          phase_ = Phase::kValue;
          continue;
        }
        if (beginsWord(rest, kFence)) return;
        if (!base::HasPrefix(rest, kFence)) return release(onText);
        fenced_ = true;
        pos_ += kFence.size();
        phase_ = Phase::kFenceLine;
        continue;
      }
      case Phase::kFenceLine:
      case Phase::kClosingFence: {
        size_t nl = rest.find('\n');
        if (nl == npos) return waitForMore();
        pos_ += nl + 1;
        phase_ = phase_ == Phase::kFenceLine ? Phase::kFenceBody : Phase::kAfterFence;
        continue;
      }
      case Phase::kFenceBody: {
        size_t t = firstText(rest);
        if (t == npos) return waitForMore();
        pos_ += t;
        if (held_[pos_] == '{') {
          value_ = pos_;
          phase_ = Phase::kValue;
          continue;
        }
        // A fence inside the fence is cleaned off too: too rare to read
        // ahead of the end; such a reply waits for it.
        if (held_[pos_] == '`') phase_ = Phase::kNested;
        if (phase_ == Phase::kNested) return;
        return release(onText);
      }
      case Phase::kNested:
        return;
      case Phase::kValue:
        // The value's end, by its structure alone: for a valid JSON object
        // that is where it ends, and an invalid one is no call wherever it ends.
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
        if (pos_ == held_.size()) return;
        valueEnd_ = ++pos_;
        if (!parseSingleToolCall(std::string_view(held_).substr(value_, valueEnd_ - value_))) {
          return release(onText);
        }
        phase_ = Phase::kAfterValue;
        continue;
      case Phase::kAfterValue: {
        // After the value only white space, and in a fence its closing line.
        size_t t = firstText(rest);
        if (t == npos) return waitForMore();
        size_t at = pos_ + t;
        if (!fenced_ || at == valueEnd_ || held_[at - 1] != '\n') return release(onText);
        pos_ = at;
        rest.remove_prefix(t);
        if (beginsWord(rest, kFence)) return;
        if (!base::HasPrefix(rest, kFence)) return release(onText);
        pos_ += kFence.size();
        phase_ = Phase::kClosingFence;
        continue;
      }
      case Phase::kAfterFence:
        if (firstText(rest) == npos) return waitForMore();
        return release(onText);
    }
  }
}

void BareCallHold::waitForMore() { pos_ = held_.size(); }

}  // namespace tavrin::toolcall
