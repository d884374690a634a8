// Reasoning and content of a reply that the Space streams as growing
// snapshots. Splitting each snapshot whole and sending "what is longer than
// before" is wrong: a "</think" or a half-written divider at a snapshot's end
// is classed differently once the rest arrives. The splitter here sends only
// what no longer snapshot can take back (DecidedReasoningAndContent), and
// holds the undecided tail.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "upstream/growing_split.hpp"
#include "upstream/reasoning.hpp"

namespace tavrin::upstream {

// One streamed reply: Feed every snapshot in order, Finish once at the end.
// Each piece handed to a receiver is new text that extends what that
// receiver got before; the pieces of each receiver joined equal, at Finish,
// the split (SeparateReasoningAndContent) of the last snapshot, unless a
// snapshot contradicted text already sent (Diverged: only a Space that
// rewrites its text can do that). A snapshot that does
// not extend the one before (the Space rewrote its text) is fine as long as
// its decided split still begins with what was sent; where it does not, the
// receiver gets nothing more until a snapshot agrees with what it has again.
class StreamingReasoningSplitter {
 public:
  // Called with a non-empty piece; the view is valid only during the call.
  using OnText = std::function<void(std::string_view)>;

  void Feed(std::string_view snapshot, const OnText& onReasoning, const OnText& onContent) {
    Feed(snapshot, 0, onReasoning, onContent);
  }
  // The same, where the first `unchanged` bytes of snapshot are known to
  // equal the snapshot before: one that only adds bytes at the end is read
  // there, at a cost that does not grow with the reply.
  void Feed(std::string_view snapshot, size_t unchanged, const OnText& onReasoning,
            const OnText& onContent);
  // The last snapshot is final: what it held back is settled and sent.
  // lastSnapshot is the one fed last (empty when none was).
  void Finish(std::string_view lastSnapshot, const OnText& onReasoning, const OnText& onContent);
  // True once a snapshot's split did not begin with text already sent.
  bool Diverged() const { return diverged_; }
  // What the receivers have got; after Finish, unless Diverged, the split
  // of the last snapshot.
  const std::string& SentReasoning() const { return sentReasoning_; }
  const std::string& SentContent() const { return sentContent_; }

 private:
  // True when what each receiver has is the split's.
  bool sendGrowth(ReasoningSplit split, const OnText& onReasoning, const OnText& onContent);

  size_t lastSize_ = 0;  // of the latest snapshot
  GrowingSplit growing_;
  std::string sentReasoning_;
  std::string sentContent_;
  bool diverged_ = false;
};

}  // namespace tavrin::upstream
