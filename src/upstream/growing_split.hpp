// The split of a reply that grows snapshot by snapshot, read where it is
// new (used by the streaming splitter, reasoning_stream.hpp). Its state is
// the positions where the reply's split turns; it is implemented in
// reasoning.cpp, beside the split (SeparateReasoningAndContent) whose
// search it resumes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "upstream/reasoning.hpp"

namespace tavrin::upstream {

// The positions where a reply's split turns, kept by GrowingSplit from one
// snapshot to the next (reasoning.cpp reads them).
namespace split_form {

enum class Block { kNone, kThinking, kUndecided };
struct QuoteBlock {
  Block kind = Block::kNone;
  size_t at = 0;  // the block's first byte
  bool operator==(const QuoteBlock&) const = default;
};

// Where the search for a thinking block can go on in a longer region: a
// line start, once the reply's first non-blank byte is there and the line
// is past it or it opens no quote, whose lines before are complete (so a
// longer region has the same ones), with the search's state there.
// lineSearched: how far that line is known to hold no line feed.
struct ScanPoint {
  bool valid = false;
  size_t begin = 0;
  bool prevQuote = false;
  size_t lineSearched = 0;
};

// Where a reply's split turns, as positions in it (std::string_view::npos: not there). Each
// is found once: a longer reply that begins with this one has them where
// this one has them, and is searched for the rest only in its new bytes.
struct Form {
  size_t think = std::string_view::npos;  // the first "<think>"
  QuoteBlock block;                       // the first thinking block before it
  size_t close = std::string_view::npos;  // a tagged reply's first "</think>"
  // A thinking block's first answer divider after it, else its first
  // pending divider.
  size_t divider = std::string_view::npos;
  size_t pending = std::string_view::npos;
  bool operator==(const Form&) const = default;
};

// What the search for a reply's form knows of an earlier reply that the
// next one extends: its length, its form, and where the block search stopped.
struct FormSearch {
  size_t length = 0;  // 0: nothing known
  Form form;
  ScanPoint scan;
};

}  // namespace split_form

// The decided split (DecidedReasoningAndContent) of one streamed reply's
// snapshots, one after another, read where they are new: a snapshot that
// only adds bytes at the end of the one before, and leaves the split's form
// as it was (no new tag, divider or quote block decided), grows at most one
// of its outputs at that output's end, and only its new bytes are searched.
class GrowingSplit {
 public:
  // The growth of each output since the snapshot before; views into the snapshot.
  struct Growth {
    std::string_view reasoning;
    std::string_view content;
  };

  // snapshot begins with the one read before (Whole or Grow), whose decided
  // split the caller holds as it is. True when the growth was found that
  // way; false when the snapshot must be read Whole.
  bool Grow(std::string_view snapshot, Growth& growth);
  // The decided split of snapshot read whole; extends: it begins with the
  // one read before. The caller that then holds exactly this split may Grow
  // from it; Forget tells that it does not.
  ReasoningSplit Whole(std::string_view snapshot, bool extends);
  void Forget() { grows_ = false; }

 private:
  // How the outputs of a longer snapshot of the same form grow: not at all,
  // one output by a slice, or the reasoning by a thinking block's cleaned
  // lines (growThought).
  enum class Kind { kFixed, kSlice, kThought };
  enum class Trim { kNone, kEnd, kBoth };
  // The growing output: the snapshot's bytes [from, end), trimmed as the
  // split trims them.
  struct Slice {
    Kind kind = Kind::kFixed;
    bool reasoning = false;
    size_t from = 0;
    size_t end = 0;
    Trim trim = Trim::kNone;
  };
  Slice sliceOf(std::string_view text) const;
  void learnThought(std::string_view text);
  bool growThought(std::string_view text, Growth& growth);

  split_form::FormSearch search_;  // of the last snapshot read
  bool grows_ = false;  // the caller holds the last split, and sent_ is where its slice ends
  size_t sent_ = 0;
  // A thinking block's reasoning (growThought): where its last line begins,
  // the white space held before it, and buffers reused from snapshot to
  // snapshot.
  size_t lineStart_ = 0;
  std::string unsent_;
  std::string lines_;
  std::string piece_;
};

}  // namespace tavrin::upstream
