#include "upstream/reasoning_stream.hpp"

#include <tuple>

#include "base/text.hpp"

namespace tavrin::upstream {

void StreamingReasoningSplitter::Feed(std::string_view snapshot, size_t unchanged,
                                      const OnText& onReasoning, const OnText& onContent) {
  const bool extends = unchanged >= lastSize_;
  lastSize_ = snapshot.size();
  GrowingSplit::Growth growth;
  if (extends && growing_.Grow(snapshot, growth)) {
    // Each receiver has the split before: the growth extends it.
    for (auto [piece, sent, on] : {std::tuple{growth.reasoning, &sentReasoning_, &onReasoning},
                                   std::tuple{growth.content, &sentContent_, &onContent}}) {
      if (piece.empty()) continue;
      sent->append(piece);
      (*on)(piece);
    }
    return;
  }
  if (!sendGrowth(growing_.Whole(snapshot, extends), onReasoning, onContent)) growing_.Forget();
}

void StreamingReasoningSplitter::Finish(std::string_view lastSnapshot, const OnText& onReasoning,
                                        const OnText& onContent) {
  sendGrowth(SeparateReasoningAndContent(lastSnapshot), onReasoning, onContent);
}

bool StreamingReasoningSplitter::sendGrowth(ReasoningSplit split, const OnText& onReasoning,
                                            const OnText& onContent) {
  auto grow = [this](std::string& now, std::string& sent, const OnText& on) {
    // Never a tail measured from a stale length: the client's text must be
    // the beginning of the current one.
    if (!base::HasPrefix(now, sent)) {
      diverged_ = true;
      return false;
    }
    if (now.size() == sent.size()) return true;
    if (sent.empty()) {
      sent = std::move(now);  // all of it is new: kept, not copied
      on(sent);
      return true;
    }
    std::string_view piece = std::string_view(now).substr(sent.size());
    sent.append(piece);
    on(piece);
    return true;
  };
  bool reasoning = grow(split.reasoning, sentReasoning_, onReasoning);
  return grow(split.content, sentContent_, onContent) && reasoning;
}

}  // namespace tavrin::upstream
