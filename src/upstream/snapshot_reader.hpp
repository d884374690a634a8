// Reading a stream's snapshots where they are new. Every event of the Space
// repeats the whole chat so far, and from one event to the next only the end
// of the assistant text changes; reading each snapshot whole made an answer
// of N events cost O(N^2). The reader keeps where the last snapshot's text
// lies, not the snapshot: the stream's line reader tells how much of each
// snapshot is the one before (SinceLast). A snapshot that matches the last
// up to a point inside that text and again after the text has only its new
// text bytes checked and unescaped. Anything else is read whole
// (parseAssistantText), so the reader always gives what reading the
// snapshot whole gives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "upstream/event_stream.hpp"

namespace tavrin::upstream {

// One stream's reader, used by one thread. Its buffers live as long as the
// stream and are reused from event to event.
class SnapshotReader {
 public:
  // Reads one data line's payload whole: true when it holds an assistant
  // text (parseAssistantText(data).found), which Text() then gives. A
  // payload without one leaves Text() as it was.
  // last: no snapshot follows (Gradio's "complete" event), so nothing is
  // kept to read the next where it is new.
  bool Read(std::string_view data, bool last = false);
  // The same, for a payload that since describes against the payload of the
  // previous Read: read where it is new when that one's text was found.
  bool Read(std::string_view data, const SinceLast& since, bool last = false);

  // The assistant text of the latest snapshot that had one.
  const std::string& Text() const { return text_; }
  // Takes that text; the reader is left as new (but for WholeReads).
  std::string TakeText();

  // How many bytes at the start of Text() are known to be as they were
  // before the latest Read that found a text (a lower bound).
  size_t Unchanged() const { return unchanged_; }

  // Snapshots read whole so far (the first, and each that differs outside
  // its text): for tests and benchmarks.
  size_t WholeReads() const { return wholeReads_; }

 private:
  // A raw offset in the text's string and the text's length up to it; the
  // reading of a changed text starts again at the last one before the change.
  struct Mark {
    size_t raw;
    size_t text;
  };

  bool readWhole(std::string_view data, bool last);
  bool readNew(std::string_view data, const SinceLast& since);
  bool appendText(std::string_view raw, size_t rawOffset, size_t stale);
  size_t markRun(std::string_view raw, size_t rawOffset, size_t stale, size_t i, size_t nextMark);

  size_t size_ = 0;   // the size of the snapshot the marks describe
  size_t begin_ = 0;  // its text's string: [begin_, end_)
  size_t end_ = 0;
  bool placed_ = false;      // the marks describe the previous Read's snapshot
  std::vector<Mark> marks_;  // ascending; marks_[0] is {begin_, 0}
  std::string text_;
  size_t unchanged_ = 0;
  size_t wholeReads_ = 0;
};

}  // namespace tavrin::upstream
