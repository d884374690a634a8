#include "upstream/stop_sequences.hpp"

#include <algorithm>
#include <utility>

namespace tavrin::upstream {
namespace {

constexpr size_t npos = std::string_view::npos;

// The earliest place where a stop sequence begins, and the shortest of the
// sequences that begin there (the one the model completed first, so a
// stream names the same one as the whole text).
std::pair<size_t, std::string_view> earliestStop(std::string_view text,
                                                 const std::vector<std::string>& stops) {
  size_t best = npos;
  std::string_view which;
  for (const std::string& s : stops) {
    if (s.empty()) continue;
    size_t at = text.find(s);
    if (at < best || (at == best && at != npos && s.size() < which.size())) {
      best = at;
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
  // would have been the held tail. The text is read where it is unless a
  // tail is held before it.
  const bool joined = !held_.empty();
  if (joined) held_.append(text);
  std::string_view in = joined ? std::string_view(held_) : text;
  size_t keep = heldTail(in, stops_);
  auto [at, which] = earliestStop(in, stops_);
  // A longer sequence begun before the one found may still complete there,
  // and the earliest place wins: then the found one waits.
  if (at != npos && in.size() - keep >= at) {
    stopped_ = true;
    sequence_ = which;
    if (at > 0) onContent(in.substr(0, at));
    held_.clear();
    return;
  }
  if (keep < in.size()) onContent(in.substr(0, in.size() - keep));
  if (joined) {
    held_.erase(0, held_.size() - keep);
  } else {
    held_.assign(text.substr(text.size() - keep));
  }
}

void StreamingStopCutter::Finish(const toolcall::OnContent& onContent) {
  if (stopped_) return;
  auto [at, which] = earliestStop(held_, stops_);
  if (at != npos) {
    stopped_ = true;
    sequence_ = which;
  }
  std::string_view rest = std::string_view(held_).substr(0, at == npos ? held_.size() : at);
  if (!rest.empty()) onContent(rest);
  held_.clear();
}

}  // namespace tavrin::upstream
