#include "upstream/reasoning_stream.hpp"

#include "base/text.hpp"

namespace tavrin::upstream {

void StreamingReasoningSplitter::Feed(std::string_view snapshot, const OnText& onReasoning,
                                      const OnText& onContent) {
  last_.assign(snapshot);
  sendGrowth(DecidedReasoningAndContent(snapshot), onReasoning, onContent);
}

void StreamingReasoningSplitter::Finish(const OnText& onReasoning, const OnText& onContent) {
  sendGrowth(SeparateReasoningAndContent(last_), onReasoning, onContent);
}

void StreamingReasoningSplitter::sendGrowth(const ReasoningSplit& split, const OnText& onReasoning,
                                            const OnText& onContent) {
  auto grow = [this](std::string_view now, std::string& sent, const OnText& on) {
    // Never a tail measured from a stale length: the client's text must be
    // the beginning of the current one.
    if (!base::HasPrefix(now, sent)) {
      diverged_ = true;
      return;
    }
    if (now.size() == sent.size()) return;
    std::string_view piece = now.substr(sent.size());
    sent.append(piece);
    on(piece);
  };
  grow(split.reasoning, sentReasoning_, onReasoning);
  grow(split.content, sentContent_, onContent);
}

}  // namespace tavrin::upstream
