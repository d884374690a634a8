// The request's stop sequences: the answer's content ends just before the
// first of them the model completes. The reasoning is never cut.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "toolcall/stream_filter.hpp"

namespace tavrin::upstream {

// content up to the stop sequence it completes first (the one that ends
// earliest; of those, the one that begins earliest, then the first in the
// list); the whole content when none occurs. found tells which, sequence
// which sequence. Streamed or whole, split anywhere, the cut is the same.
struct StopCut {
  std::string_view content;
  bool found = false;
  std::string_view sequence;
};
StopCut CutAtStop(std::string_view content, const std::vector<std::string>& stops);

// CutAtStop while the content streams: a tail that could begin a stop
// sequence is held until the next piece decides it; once a sequence is found
// the text before it is passed on and everything after is dropped.
class StreamingStopCutter {
 public:
  explicit StreamingStopCutter(const std::vector<std::string>& stops);

  void Feed(std::string_view text, const toolcall::OnContent& onContent);
  // The content ended without a stop sequence: the held tail is passed on.
  void Finish(const toolcall::OnContent& onContent);
  bool Stopped() const { return stopped_; }
  // The sequence that stopped the content; empty until one did.
  std::string_view Sequence() const { return sequence_; }

 private:
  const std::vector<std::string>& stops_;
  std::string held_;
  bool stopped_ = false;
  std::string_view sequence_;
};

}  // namespace tavrin::upstream
