// The split of an assistant text (space_snapshot.hpp) into the model's
// reasoning and its answer. Pure functions: no state, no I/O, safe to
// call from any number of threads.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::upstream {

// The markers the split looks for (exact, case-sensitive) ...
inline constexpr std::string_view kThinkOpen = "<think>";
inline constexpr std::string_view kThinkClose = "</think>";
// ... and, in any letter case, the phrase in the head of the Space's quoted
// thinking block ("> Thinking Process").
inline constexpr std::string_view kThinkingPhrase = "thinking process";
// The Space writes this between the quoted thinking block and the answer ...
inline constexpr std::string_view kAnswerDivider = "\n\n---\n\n";
// ... and this in its place while the answer has not started yet.
inline constexpr std::string_view kPendingDivider = "\n\n---\n*Generating response...*";

struct ReasoningSplit {
  std::string reasoning;  // empty when the text carried none
  std::string content;
};

// Splits an assistant text into reasoning and content. Two shapes of reasoning
// are recognised, and the one that comes first decides:
//   - tagged: the first "<think>"..."</think>" pair (an unclosed "<think>"
//     makes the rest reasoning); the content is the text around the pair,
//     trimmed at its end, and at its start too unless text preceded the tag;
//   - the Space's quoted thinking block: a quote block (a line beginning with
//     ">", or the reply itself after white space) whose head, the blank, lone
//     ">" and phrase lines it opens with, mentions "thinking process" (any
//     letter case). At the reply's start the block is reasoning up to
//     "\n\n---\n\n" (the answer follows) or "\n\n---\n*Generating
//     response...*" (the answer is pending) or to the end. After other text,
//     that text stays content and the block is reasoning once a divider ends
//     it (without one it is plain text).
// A "<think>" inside or after a thinking block whose head came first is text
// of that block or of the answer. Any other text is content, unchanged.
ReasoningSplit SeparateReasoningAndContent(std::string_view text);

// The decided part of a snapshot's split, for a reply that is still growing:
// the beginnings of reasoning and content that the split of every longer
// reply starts with. Held back, and so missing here: a trailing beginning of
// "<think>", "</think>" or a divider; white space that the split trims once
// more text arrives; a trailing incomplete UTF-8 sequence; a thinking
// block's last line while the block is in its head; a quote block whose
// head does not yet tell whether it is the thinking block; and a thinking
// block after other text until its divider comes.
ReasoningSplit DecidedReasoningAndContent(std::string_view snapshot);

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

// Turns a quoted thinking block (without its divider) into plain text: leading
// header lines (ones that mention "thinking process", lone ">" lines and blank
// lines) are dropped, one quote level ("> " or ">") is removed from every
// other line, and the result is trimmed.
std::string CleanGradioThought(std::string_view raw);

}  // namespace tavrin::upstream
