// Reasoning and content of a reply that the Space streams as growing
// snapshots. Splitting each snapshot whole and sending "what is longer than
// before" is wrong: a "</think" or a half-written divider at a snapshot's end
// is classed differently once the rest arrives. The splitter here sends only
// what no longer snapshot can take back, and holds the undecided tail.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "upstream/reasoning.hpp"

namespace tavrin::upstream {

// The decided part of a snapshot's split: the beginnings of reasoning and
// content that the split of every longer snapshot starts with, provided the
// reply keeps the form its head chose. Held back, and so missing here:
//   - a trailing beginning of "<think>", "</think>", the answer divider or
//     the pending divider;
//   - white space that the split trims once more text arrives (trailing white
//     space of tagged reasoning and content, and of plain content, which a
//     later "<think>" would trim);
//   - a trailing incomplete UTF-8 sequence (it may complete to white space);
//   - a quoted thinking block's last line while the block is still in its
//     head (that line may yet mention "thinking process" and be dropped);
//   - everything of a reply that begins with a quote line while it is not
//     decided whether that quote is the thinking block: until the phrase
//     appears or the first line with text is complete.
// The form a reply's head chose is kept: a "<think>" written after text that
// began the reply in another form, or the phrase written after a plain quote
// line was complete, changes the whole split of the final text; nothing that
// streams can foresee that, and the splitter below notices it (Diverged).
ReasoningSplit DecidedReasoningAndContent(std::string_view snapshot);

// One streamed reply: Feed every snapshot in order, Finish once at the end.
// Each piece handed to a receiver is new text that extends what that
// receiver got before; the pieces of each receiver joined equal, at Finish,
// the split (SeparateReasoningAndContent) of the last snapshot, unless a
// snapshot contradicted text already sent (Diverged). A snapshot that does
// not extend the one before (the Space rewrote its text) is fine as long as
// its decided split still begins with what was sent; where it does not, the
// receiver gets nothing more until a snapshot agrees with what it has again.
class StreamingReasoningSplitter {
 public:
  // Called with a non-empty piece; the view is valid only during the call.
  using OnText = std::function<void(std::string_view)>;

  void Feed(std::string_view snapshot, const OnText& onReasoning, const OnText& onContent);
  // The last snapshot is final: what it held back is settled and sent.
  void Finish(const OnText& onReasoning, const OnText& onContent);
  // True once a snapshot's split did not begin with text already sent.
  bool Diverged() const { return diverged_; }

 private:
  void sendGrowth(const ReasoningSplit& split, const OnText& onReasoning, const OnText& onContent);

  std::string last_;  // the latest snapshot
  std::string sentReasoning_;
  std::string sentContent_;
  bool diverged_ = false;
};

}  // namespace tavrin::upstream
