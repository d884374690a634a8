#include "upstream/stop_sequences.hpp"

#include <algorithm>
#include <utility>

namespace tavrin::upstream {
namespace {

constexpr size_t npos = std::string_view::npos;

// The stop sequence the text completes first, and where it begins: the one
// that ends earliest (the model wrote it first), of those the one that
// begins earliest, of those the first in the list; npos when none occurs.
// Ordering by the end makes the answer independent of how the text arrives:
// a sequence that a later piece could still complete ends after every one
// found so far.
std::pair<size_t, std::string_view> earliestStop(std::string_view text,
                                                 const std::vector<std::string>& stops) {
  size_t best = npos, bestEnd = npos;
  std::string_view which;
  for (const std::string& s : stops) {
    if (s.empty()) continue;
    // A sequence's first occurrence is also the one that ends first.
    size_t at = text.find(s);
    if (at == npos) continue;
    size_t end = at + s.size();
    if (end < bestEnd || (end == bestEnd && at < best)) {
      best = at;
      bestEnd = end;
      which = s;
    }
  }
  return {best, which};
}

// The longest tail of text that is a proper beginning of some stop sequence.
size_t heldTail(std::string_view text, const std::vector<std::string>& stops) {
  size_t held = 0;
  for (std::string_view s : stops) {
    for (size_t i = std::min(text.size(), s.empty() ? 0 : s.size() - 1); i > held; --i) {
      if (text.substr(text.size() - i) == s.substr(0, i)) {
        held = i;
        break;
      }
    }
  }
  return held;
}

}  // namespace

StopCut CutAtStop(std::string_view content, const std::vector<std::string>& stops) {
  auto [at, which] = earliestStop(content, stops);
  if (at == npos) return {content, false, {}};
  return {content.substr(0, at), true, which};
}

StreamingStopCutter::StreamingStopCutter(const std::vector<std::string>& stops) : stops_(stops) {}

void StreamingStopCutter::Feed(std::string_view text, const toolcall::OnContent& onContent) {
  if (stopped_) return;
  // An occurrence cannot begin in text already passed on: such a beginning
  // would have been the held tail.
  held_.append(text);
  if (auto [at, which] = earliestStop(held_, stops_); at != npos) {
    stopped_ = true;
    sequence_ = which;
    if (at > 0) onContent(std::string_view(held_).substr(0, at));
    held_.clear();
    return;
  }
  size_t keep = heldTail(held_, stops_);
  if (keep < held_.size()) onContent(std::string_view(held_).substr(0, held_.size() - keep));
  held_.erase(0, held_.size() - keep);
}

void StreamingStopCutter::Finish(const toolcall::OnContent& onContent) {
  if (!stopped_ && !held_.empty()) onContent(held_);
  held_.clear();
}

}  // namespace tavrin::upstream
