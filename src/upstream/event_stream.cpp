#include "upstream/event_stream.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tavrin::upstream {
namespace {

constexpr std::string_view kDataPrefix = "data: ";
// The latest data line's bytes after the first difference are kept for the
// next line's reading: a growing answer's are the snapshot's closing bytes,
// a few dozen. A larger buffer (a line that changed early) is given back.
constexpr size_t kKeptBefore = 4096;

}  // namespace

SinceLast CompareLines(std::string_view previous, std::string_view line) {
  const size_t same = base::CommonPrefixLength(previous, line);
  return SinceLast{same, previous.substr(same), true};
}

void EventStreamReader::Feed(std::string_view piece, const OnData& onData) {
  while (!overflowed_ && !piece.empty()) {
    switch (state_) {
      case State::kStart:
        if (prefixSeen_ == 0 && base::HasPrefix(piece, kDataPrefix)) {
          prefixSeen_ = kDataPrefix.size();
          piece.remove_prefix(kDataPrefix.size());
        }
        while (prefixSeen_ < kDataPrefix.size() && !piece.empty() &&
               piece.front() == kDataPrefix[prefixSeen_]) {
          ++prefixSeen_;
          piece.remove_prefix(1);
        }
        if (prefixSeen_ == kDataPrefix.size()) {
          state_ = State::kData;
          at_ = 0;
          differs_ = false;
          same_ = 0;
        } else if (!piece.empty()) {
          pending_.assign(kDataPrefix.substr(0, prefixSeen_));
          state_ = State::kOther;
        }
        break;
      case State::kData:
        feedData(piece, onData);
        break;
      case State::kOther: {
        const size_t lf = piece.find('\n');
        if (pending_.size() + std::min(lf, piece.size()) > kMaxLine) return overflow();
        if (lf == std::string_view::npos) {
          pending_.append(piece);
          return;
        }
        if (pending_.empty()) {
          handleLine(piece.substr(0, lf), onData);  // whole in the piece: read where it is
        } else {
          pending_.append(piece.substr(0, lf));
          handleLine(pending_, onData);
          pending_.clear();
          if (pending_.capacity() > kKeptLine) std::string().swap(pending_);
        }
        piece.remove_prefix(lf + 1);
        state_ = State::kStart;
        prefixSeen_ = 0;
        break;
      }
    }
  }
}

// While the line is the latest data line so far, its bytes are only
// compared with that line's (which holds no line feed, so neither do they);
// from the first difference on they are stored in its place, the latest's
// bytes from there put aside in before_.
void EventStreamReader::feedData(std::string_view& piece, const OnData& onData) {
  if (!differs_) {
    const size_t same = base::CommonPrefixLength(piece, std::string_view(line_).substr(at_));
    at_ += same;
    piece.remove_prefix(same);
    if (piece.empty()) return;
    differs_ = true;
    same_ = at_;
    if (at_ == 0) {
      before_.swap(line_);
      line_.clear();
    } else {
      before_.assign(line_, at_);
      line_.resize(at_);
    }
  }
  const size_t lf = piece.find('\n');
  const std::string_view bytes = piece.substr(0, lf);
  if (at_ + bytes.size() > kMaxLine) return overflow();
  line_.append(bytes);
  at_ += bytes.size();
  if (lf == std::string_view::npos) {
    piece = {};
    return;
  }
  piece.remove_prefix(lf + 1);
  endData(onData);
}

// The data line is whole in line_. Its end is trimmed as the other lines
// are; one of white space alone is no data line (the blank after "data:"
// goes with it), and the latest data line is put back.
void EventStreamReader::endData(const OnData& onData) {
  state_ = State::kStart;
  prefixSeen_ = 0;
  const std::string_view text(line_);
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) {
    line_.resize(same_);
    line_.append(before_);
  } else {
    const size_t end = static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size();
    const size_t same = std::min(same_, end);
    if (same < same_) before_.insert(0, line_, same, same_ - same);  // trimmed into the same part
    line_.resize(end);
    onData(EventLine{currentEvent_, line_, SinceLast{same, before_, lineKnown_}, true});
    lineKnown_ = true;
  }
  before_.clear();
  if (before_.capacity() > kKeptBefore) std::string().swap(before_);
}

void EventStreamReader::handleLine(std::string_view line, const OnData& onData) {
  std::string_view t = base::TrimSpace(line);
  if (t.empty()) return;
  if (base::HasPrefix(t, "event: ")) {
    currentEvent_.assign(t.substr(7));
  } else if (base::HasPrefix(t, "data: ")) {
    // A data line that does not begin the line is compared whole with the
    // line before it (so that what that line held is still known: a whole
    // answer may need it); the next is compared with none.
    std::string_view data = t.substr(6);
    onData(EventLine{currentEvent_, data, lineKnown_ ? CompareLines(line_, data) : SinceLast{}});
    std::string().swap(line_);
    lineKnown_ = false;
  }
}

void EventStreamReader::overflow() {
  overflowed_ = true;
  std::string().swap(pending_);
  std::string().swap(line_);
  std::string().swap(before_);
}

}  // namespace tavrin::upstream
