// Sorting the lines of the Space's server-sent event stream.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tavrin::upstream {

// A data line against the data line before it: its first `same` bytes are
// that line's, whose bytes from there on were `before` (so that line was
// line.substr(0, same) + before). known is false when there was none to
// compare with.
struct SinceLast {
  size_t same = 0;
  std::string_view before;
  bool known = false;
};

// SinceLast of line against previous, from both whole: what the stream's
// reader gives as the bytes arrive (it uses this for a line it reads whole;
// tests and benchmarks check the streaming comparison against it).
SinceLast CompareLines(std::string_view previous, std::string_view line);

// One data line, with the name of the latest event line before it.
struct EventLine {
  std::string_view event;  // "" before any event line
  std::string_view data;   // the text after "data: "
  SinceLast since;         // data against the data line before it
  // The reader keeps this line to compare the next one with (the next
  // line's since is known): false for one that does not begin "data: ".
  bool kept = false;
};

// Splits a body that arrives in pieces into lines (ending at a line feed),
// trims each (Unicode white space, so a CR before the LF goes too) and sorts
// it: blank lines are skipped, "event: NAME" sets the current event, "data: X"
// is handed on, anything else (comments, other fields, markers without the
// blank) is ignored. A last line without a line feed is never handed on.
// Work per piece is linear in its length: only the new bytes are searched.
//
// Every data line of the Space repeats the one before it but for its end
// (the whole chat so far): a line that begins "data: " is compared with the
// data line before it as its bytes arrive, in one pass over what is the
// same, and only its bytes from the first difference on are stored. So the
// reader holds one data line, the latest, and hands on with each how much
// of it is the previous one's.
class EventStreamReader {
 public:
  using OnData = std::function<void(const EventLine&)>;

  void Feed(std::string_view piece, const OnData& onData);

  // True once a line grew past kMaxLine; the rest of the stream is ignored.
  bool Overflowed() const { return overflowed_; }

  // A Space data line carries the whole output so far, JSON-escaped; 128 MiB
  // is far beyond any real reply and keeps an endless line from taking all memory.
  static constexpr size_t kMaxLine = size_t{128} << 20;
  // The buffer of a line other than "data: " is kept for the next such line
  // up to 16 MiB, far more than a chat's snapshot; a longer one is given
  // back at once, so that one huge line does not hold its size for the rest
  // of the stream. (The latest data line is always kept: the next one is
  // compared with it.)
  static constexpr size_t kKeptLine = size_t{16} << 20;

 private:
  enum class State {
    kStart,  // a line begins: is it "data: "?
    kData,   // a data line's text
    kOther,  // any other line, kept whole in pending_
  };

  void feedData(std::string_view& piece, const OnData& onData);
  void endData(const OnData& onData);
  void handleLine(std::string_view line, const OnData& onData);
  void overflow();

  State state_ = State::kStart;
  size_t prefixSeen_ = 0;  // bytes of "data: " seen at the line's start
  std::string pending_;    // the unfinished other line so far
  std::string currentEvent_;
  // The latest data line's text (trimmed), and while the next is read: its
  // bytes so far, after the first at_ that are the latest's when !differs_.
  std::string line_;
  bool lineKnown_ = false;  // line_ holds the latest data line
  size_t at_ = 0;           // of the data line being read, bytes so far
  bool differs_ = false;    // it left the latest data line at same_
  size_t same_ = 0;
  std::string before_;  // the latest data line's bytes from same_ on
  bool overflowed_ = false;
};

}  // namespace tavrin::upstream
