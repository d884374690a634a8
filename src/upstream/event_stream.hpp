// Sorting the lines of the Space's server-sent event stream.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tavrin::upstream {

// One data line, with the name of the latest event line before it.
struct EventLine {
  std::string_view event;  // "" before any event line
  std::string_view data;   // the text after "data: "
};

// Splits a body that arrives in pieces into lines (ending at a line feed),
// trims each (Unicode white space, so a CR before the LF goes too) and sorts
// it: blank lines are skipped, "event: NAME" sets the current event, "data: X"
// is handed on, anything else (comments, other fields, markers without the
// blank) is ignored. A last line without a line feed is never handed on.
// Work per piece is linear in its length: only the new bytes are searched.
class EventStreamReader {
 public:
  using OnData = std::function<void(const EventLine&)>;

  void Feed(std::string_view piece, const OnData& onData);

  // True once a line grew past kMaxLine; the rest of the stream is ignored.
  bool Overflowed() const { return overflowed_; }

  // A Space data line carries the whole output so far, JSON-escaped; 128 MiB
  // is far beyond any real reply and keeps an endless line from taking all memory.
  static constexpr size_t kMaxLine = size_t{128} << 20;
  // A line's buffer is reused for the next line up to 16 MiB, far more than
  // a chat's snapshot; a longer one is given back at once, so that one huge
  // event does not hold its size for the rest of the stream.
  static constexpr size_t kKeptLine = size_t{16} << 20;

 private:
  void handleLine(std::string_view line, const OnData& onData);

  std::string pending_;  // the unfinished line so far
  std::string currentEvent_;
  bool overflowed_ = false;
};

}  // namespace tavrin::upstream
