#include "upstream/snapshot_reader.hpp"

#include <algorithm>
#include <cstring>

#include "base/text.hpp"
#include "upstream/space_snapshot.hpp"

namespace tavrin::upstream {
namespace {

// A changed text is read again from the last mark before the change: one
// every 4 KiB bounds that re-reading at 4 KiB and the marks at 0.4 % of the text.
constexpr size_t kMarkEvery = 4096;

// The length of the common prefix of a and b: memcmp in blocks of 4 KiB,
// then of 64 bytes within the block that differs, then its bytes.
size_t commonPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (size_t block : {size_t{4096}, size_t{64}}) {
    while (i + block <= n && std::memcmp(a.data() + i, b.data() + i, block) == 0) i += block;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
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

bool SnapshotReader::Read(std::string_view data, bool last) {
  if (placed_ && readNew(data)) {
    if (last) {
      placed_ = false;
      std::string().swap(last_);
    }
    return true;
  }
  return readWhole(data, last);
}

std::string SnapshotReader::TakeText() {
  std::string text = std::move(text_);
  *this = SnapshotReader();
  return text;
}

bool SnapshotReader::readWhole(std::string_view data, bool last) {
  ++wholeReads_;
  TextPlace place;
  AssistantText got = parseAssistantText(data, place);
  if (!got.found) return false;  // the last snapshot read stays the one to compare with
  unchanged_ = commonPrefix(text_, got.text);
  text_ = std::move(got.text);
  placed_ = place.known && !last;
  if (!placed_) std::string().swap(last_);
  if (placed_) {
    last_.assign(data);
    begin_ = place.begin;
    end_ = place.end;
    marks_.assign(1, Mark{begin_, 0});
  }
  return true;
}

// data is last_ with the bytes of the text's string from some point on
// replaced, and the same bytes as last_ after the string: the document reads
// as last_ does, but for that string, whose new bytes are read from the last
// mark before the first difference.
bool SnapshotReader::readNew(std::string_view data) {
  const size_t after = last_.size() - end_;  // bytes after the text's string
  if (data.size() < begin_ + after) return false;
  const size_t newEnd = data.size() - after;
  if (std::memcmp(data.data() + newEnd, last_.data() + end_, after) != 0) return false;
  const size_t same = commonPrefix(std::string_view(last_).substr(0, end_), data.substr(0, newEnd));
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
    placed_ = false;  // the marks are spent: read whole from now on
    return false;
  }
  text_.erase(from.text, kept - from.text);
  unchanged_ = from.text;
  last_.resize(from.raw);
  last_.append(data.substr(from.raw));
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
