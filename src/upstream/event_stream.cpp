#include "upstream/event_stream.hpp"

#include "base/text.hpp"

namespace tavrin::upstream {

void EventStreamReader::Feed(std::string_view piece, const OnData& onData) {
  while (!overflowed_ && !piece.empty()) {
    size_t lf = piece.find('\n');
    if (lf == std::string_view::npos) {
      if (pending_.size() + piece.size() > kMaxLine) {
        overflowed_ = true;
        pending_.clear();
        pending_.shrink_to_fit();
        return;
      }
      pending_.append(piece);
      return;
    }
    if (pending_.empty()) {
      handleLine(piece.substr(0, lf), onData);
    } else {
      pending_.append(piece.substr(0, lf));
      handleLine(pending_, onData);
      pending_.clear();
      if (pending_.capacity() > kKeptLine) std::string().swap(pending_);
    }
    piece.remove_prefix(lf + 1);
  }
}

void EventStreamReader::handleLine(std::string_view line, const OnData& onData) {
  std::string_view t = base::TrimSpace(line);
  if (t.empty()) return;
  if (base::HasPrefix(t, "event: ")) {
    currentEvent_.assign(t.substr(7));
  } else if (base::HasPrefix(t, "data: ")) {
    onData(EventLine{currentEvent_, t.substr(6)});
  }
}

}  // namespace tavrin::upstream
