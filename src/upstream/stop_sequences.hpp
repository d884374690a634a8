// The request's stop sequences: the answer's content ends just before the
// first place where any of them occurs. The reasoning is never cut.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "toolcall/stream_filter.hpp"

namespace tavrin::upstream {

// content up to the earliest occurrence of any non-empty stop sequence; the
// whole content when none occurs. found tells which, sequence which sequence
// (of those that begin there, the shortest: the one completed first).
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
