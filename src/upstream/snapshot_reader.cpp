#include "upstream/snapshot_reader.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "upstream/space_snapshot.hpp"

namespace tavrin::upstream {
namespace {

// A changed text is read again from the last mark before the change: one
// every 4 KiB bounds that re-reading at 4 KiB and the marks at 0.4 % of the text.
constexpr size_t kMarkEvery = 4096;

// Whether the bytes of the previous snapshot (data's first since.same
// bytes, then since.before) from `from` to its end are want.
bool previousEndIs(std::string_view data, const SinceLast& since, size_t from,
                   std::string_view want) {
  if (from < since.same) {
    const size_t n = since.same - from;
    if (n > want.size() || data.substr(from, n) != want.substr(0, n)) return false;
    want.remove_prefix(n);
    from = since.same;
  }
  return since.before.substr(from - since.same) == want;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" escape at raw[i] (raw[i] == '\\'), or -1.
int escapedUnit(std::string_view raw, size_t i) {
  if (i + 6 > raw.size() || raw[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(raw[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// The end of the run of bytes from i on that stand for themselves in a JSON
// string.
size_t plainRunEnd(std::string_view raw, size_t i) {
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i;
  }
  return i;
}

// The character a one-letter escape stands for ("\\n": a line feed), or 0.
char simpleEscape(char letter) {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return letter;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// Appends the text of the "\\uXXXX" escape at raw[i] (with its low surrogate's
// escape after it, for a high surrogate) and gives the escapes' length; 0
// for a bad or cut escape or an unpaired surrogate.
size_t appendUnicodeEscape(std::string_view raw, size_t i, std::string& out) {
  const int unit = escapedUnit(raw, i);
  if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return 0;  // bad, or a low surrogate alone
  if (unit < 0xD800 || unit > 0xDBFF) {
    base::AppendUtf8(out, static_cast<char32_t>(unit));
    return 6;
  }
  const int low = i + 6 < raw.size() && raw[i + 6] == '\\' ? escapedUnit(raw, i + 6) : -1;
  if (low < 0xDC00 || low > 0xDFFF) return 0;  // a high surrogate alone
  base::AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                            (static_cast<char32_t>(low) - 0xDC00));
  return 12;
}

// Appends the text of the escape at raw[i] and gives its length; 0 when
// raw[i] begins none (a quote, a control byte) or a bad or cut one.
size_t appendEscaped(std::string_view raw, size_t i, std::string& out) {
  if (raw[i] != '\\' || i + 1 >= raw.size()) return 0;
  if (raw[i + 1] == 'u') return appendUnicodeEscape(raw, i, out);
  const char c = simpleEscape(raw[i + 1]);
  if (c == 0) return 0;
  out.push_back(c);
  return 2;
}

}  // namespace

bool SnapshotReader::Read(std::string_view data, bool last) { return readWhole(data, last); }

bool SnapshotReader::Read(std::string_view data, const SinceLast& since, bool last) {
  if (placed_ && since.known && readNew(data, since)) {
    if (last) {
      placed_ = false;
      marks_.clear();
    }
    return true;
  }
  return readWhole(data, last);
}

std::string SnapshotReader::TakeText() {
  std::string text = std::move(text_);
  const size_t wholeReads = wholeReads_;
  *this = SnapshotReader();
  wholeReads_ = wholeReads;
  return text;
}

bool SnapshotReader::readWhole(std::string_view data, bool last) {
  ++wholeReads_;
  TextPlace place;
  AssistantText got = parseAssistantText(data, place);
  // A snapshot without a text leaves it standing, but the next one cannot
  // be read where it is new: it is not compared with the one the marks describe.
  placed_ = got.found && place.known && !last;
  if (!got.found) return false;
  unchanged_ = base::CommonPrefixLength(text_, got.text);
  text_ = std::move(got.text);
  if (placed_) {
    size_ = data.size();
    begin_ = place.begin;
    end_ = place.end;
    marks_.assign(1, Mark{begin_, 0});
  }
  return true;
}

// data is the previous snapshot with the bytes of the text's string from
// some point on replaced, and the same bytes after the string: the document
// reads as the previous one does, but for that string, whose new bytes are
// read from the last mark before the first difference.
bool SnapshotReader::readNew(std::string_view data, const SinceLast& since) {
  if (since.same + since.before.size() != size_) return false;  // another snapshot than ours
  const size_t after = size_ - end_;                            // bytes after the text's string
  if (data.size() < begin_ + after) return false;
  const size_t newEnd = data.size() - after;
  if (!previousEndIs(data, since, end_, data.substr(newEnd))) return false;
  const size_t same = std::min({since.same, end_, newEnd});
  if (same < begin_) return false;
  // Where reading starts again: the string's end when it only grew, else
  // the last mark at or before the first difference.
  Mark from{end_, text_.size()};
  if (same < end_) {
    auto mark = std::upper_bound(marks_.begin(), marks_.end(), same,
                                 [](size_t raw, const Mark& m) { return raw < m.raw; });
    --mark;  // marks_[0].raw == begin_ <= same
    from = *mark;
    marks_.erase(mark + 1, marks_.end());
  } else if (newEnd == end_) {
    unchanged_ = text_.size();
    return true;  // the same snapshot again
  }
  // The new text goes after the old one and moves into place once it has
  // read well: a snapshot that reads wrongly here leaves the text as it was.
  const size_t kept = text_.size();
  if (!appendText(data.substr(from.raw, newEnd - from.raw), from.raw, kept - from.text)) {
    text_.resize(kept);
    placed_ = false;  // the marks are spent: this one is read whole
    return false;
  }
  text_.erase(from.text, kept - from.text);
  unchanged_ = from.text;
  size_ = data.size();
  end_ = newEnd;
  return true;
}

// The text of a string's bytes raw (between its quotes, rawOffset from the
// snapshot's start), appended to text_, with a mark every kMarkEvery bytes
// (the text's offsets in the marks net of the `stale` bytes before it).
// False when raw is not something reading the snapshot whole would give as
// it is: a quote or control character, a bad or cut escape, invalid UTF-8,
// or an unpaired surrogate (all repaired or refused by the whole reading).
bool SnapshotReader::appendText(std::string_view raw, size_t rawOffset, size_t stale) {
  if (!base::IsValidUtf8(raw)) return false;
  const size_t due = marks_.back().raw + kMarkEvery;
  size_t nextMark = due > rawOffset ? due - rawOffset : 0;
  for (size_t i = 0; i < raw.size();) {
    const size_t run = plainRunEnd(raw, i);
    if (run >= nextMark) nextMark = markRun(raw.substr(0, run), rawOffset, stale, i, nextMark);
    text_.append(raw.substr(i, run - i));
    if (run == raw.size()) break;
    const size_t escape = appendEscaped(raw, run, text_);
    if (escape == 0) return false;
    i = run + escape;
  }
  return true;
}

// Marks the first character that begins at or after nextMark in the run of
// plain bytes raw[i, raw.size()), whose text goes at text_'s end: gives
// where the next mark is due.
size_t SnapshotReader::markRun(std::string_view raw, size_t rawOffset, size_t stale, size_t i,
                               size_t nextMark) {
  size_t at = std::max(nextMark, i);
  while (at < raw.size() && (static_cast<unsigned char>(raw[at]) & 0xC0) == 0x80) ++at;
  if (at == raw.size()) return nextMark;
  marks_.push_back(Mark{rawOffset + at, text_.size() - stale + (at - i)});
  return at + kMarkEvery;
}

}  // namespace tavrin::upstream
