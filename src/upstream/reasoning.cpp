// The one rule that splits a reply into the model's reasoning and its
// answer, for a finished reply (SeparateReasoningAndContent) and for one
// that may still grow (DecidedReasoningAndContent). Both run the same scan,
// so that what a growing reply decides is what the finished reply gives.
// Each snapshot is split afresh (the Space sends its whole output every
// time, and may rewrite it): one linear pass, lower-casing only the lines
// of a quote block's head.
#include "upstream/reasoning.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "upstream/growing_split.hpp"

namespace tavrin::upstream {
namespace {

using split_form::Block;
using split_form::Form;
using split_form::FormSearch;
using split_form::QuoteBlock;
using split_form::ScanPoint;

constexpr size_t npos = std::string_view::npos;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != npos; }

std::string trimmedCopy(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Without trailing white space only.
std::string_view rightTrimmed(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

// The length of a trailing UTF-8 sequence that is begun but not complete: a
// lead byte followed by fewer continuation bytes than it announces.
size_t incompleteUtf8Tail(std::string_view s) {
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    auto b = static_cast<unsigned char>(s[s.size() - k]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return k < need ? k : 0;
  }
  return 0;
}

// The length of the longest proper beginning of marker that s ends with.
size_t heldTail(std::string_view s, std::string_view marker) {
  for (size_t i = std::min(s.size(), marker.size() - 1); i > 0; --i) {
    if (s.substr(s.size() - i) == marker.substr(0, i)) return i;
  }
  return 0;
}

bool mentionsThePhrase(std::string_view line) {
  return contains(base::ToLower(line), kThinkingPhrase);
}

bool isHeaderLine(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  return t.empty() || t == ">" || mentionsThePhrase(t);
}

// One quote level off a line of a thinking block, looked for on the
// untrimmed line: "   > x" keeps its marker.
std::string_view unquoted(std::string_view line) {
  if (base::HasPrefix(line, "> ")) return line.substr(2);
  if (base::HasPrefix(line, ">")) return line.substr(1);  // a lone ">" becomes an empty line
  return line;
}

// CleanGradioThought of raw before its trimming, or, with settledOnly, the
// beginning of it that no text appended to raw can change: complete lines
// are settled; the last line is too (when lastLineComplete, or once the
// block has left its head, since its quote marker is decided by its first
// two bytes). In the head the last line may still become a header line.
// lastLine (may be null) is set to where raw's last line's text begins in
// the result when a line before it was kept (the head ended before it),
// else to npos.
std::string cleanedLines(std::string_view raw, bool settledOnly, bool lastLineComplete,
                         size_t* lastLine) {
  std::string cleaned;
  cleaned.reserve(raw.size());
  bool skipHeader = true;
  bool first = true;
  if (lastLine != nullptr) *lastLine = npos;
  for (size_t begin = 0;;) {
    size_t end = raw.find('\n', begin);
    std::string_view line = raw.substr(begin, end == npos ? npos : end - begin);
    bool complete = !settledOnly || end != npos || lastLineComplete;
    if (skipHeader && !complete) break;
    if (!(skipHeader && isHeaderLine(line))) {
      skipHeader = false;
      if (!first) cleaned += '\n';
      if (!first && end == npos && lastLine != nullptr) *lastLine = cleaned.size();
      first = false;
      cleaned.append(unquoted(line));
    }
    if (end == npos) break;
    begin = end + 1;
  }
  return cleaned;
}

std::string cleanThought(std::string_view raw, bool settledOnly, bool lastLineComplete) {
  return trimmedCopy(cleanedLines(raw, settledOnly, lastLineComplete, nullptr));
}

// Appends the lines of raw, a thinking block's lines past its head, as
// cleanedLines gives them.
void appendUnquotedLines(std::string& out, std::string_view raw) {
  for (size_t begin = 0;;) {
    size_t end = raw.find('\n', begin);
    out.append(unquoted(raw.substr(begin, end == npos ? npos : end - begin)));
    if (end == npos) return;
    out += '\n';
    begin = end + 1;
  }
}

// The Space's quoted thinking block: a quote block (a line that begins with
// ">", the line before it not being a quote line; or the reply itself
// beginning with ">" after white space) whose head names the thinking
// process. The head is the run of header lines from the block's first line
// on (lines that are blank, a lone ">", or mention the phrase): a header
// line that mentions the phrase makes the block the thinking block; the
// first other line, once complete, makes it a plain quote.
// The first thinking block of region, searched no further than its end.
// regionComplete: nothing follows the region's last line (the reply is
// final, or a "<think>" ends the region: the text before it is settled).
// resume (may be null) starts the search where an earlier one, over a
// region that this one extends, left it, and is left where this one ended.
QuoteBlock findThinkingBlock(std::string_view region, bool regionComplete, ScanPoint* resume) {
  std::string_view body = base::TrimSpace(region);
  size_t lead = body.empty() ? region.size() : static_cast<size_t>(body.data() - region.data());
  bool leadingQuote = lead < region.size() && region[lead] == '>';
  bool prevQuote = false;  // the line before begins with ">"
  size_t begin = 0;
  size_t searched = 0;
  if (resume != nullptr && resume->valid) {
    begin = resume->begin;
    prevQuote = resume->prevQuote;
    searched = resume->lineSearched;
  }
  // A line can be resumed at once the reply's first non-blank byte is
  // there: past its line, or on it when it opens no quote.
  const bool settled = lead < region.size();
  while (begin < region.size()) {
    if (resume != nullptr && settled && (begin > lead || !leadingQuote)) {
      if (!resume->valid || resume->begin != begin) searched = begin;
      *resume = {true, begin, prevQuote, searched};
    }
    size_t end = region.find('\n', std::max(begin, searched));
    if (end == npos && resume != nullptr && resume->valid && resume->begin == begin) {
      resume->lineSearched = region.size();
    }
    std::string_view line = region.substr(begin, end == npos ? npos : end - begin);
    bool opensReply = leadingQuote && begin <= lead && (end == npos || lead <= end);
    bool isQuote = base::HasPrefix(line, ">");
    if (!opensReply && !(isQuote && !prevQuote)) {
      prevQuote = isQuote;
      if (end == npos) break;
      begin = end + 1;
      continue;
    }
    size_t at = opensReply ? lead : begin;
    // The block's head, from this line on.
    for (size_t b = begin;;) {
      if (b == region.size()) {
        if (regionComplete) return {};  // only header lines, none naming the phrase
        return {Block::kUndecided, at};
      }
      size_t e = region.find('\n', b);
      std::string_view l = region.substr(b, e == npos ? npos : e - b);
      if (mentionsThePhrase(l)) return {Block::kThinking, at};
      if (e == npos && !regionComplete) return {Block::kUndecided, at};
      if (!isHeaderLine(l)) {
        // A plain quote: the search goes on after this line.
        prevQuote = base::HasPrefix(l, ">");
        begin = e == npos ? region.size() : e + 1;
        break;
      }
      if (e == npos) return {};
      b = e + 1;
    }
    leadingQuote = false;
  }
  return {};
}

// text.find(marker, from), where an earlier search from `from` over the
// first `searched` bytes of text found nothing.
size_t findOnward(std::string_view text, std::string_view marker, size_t from, size_t searched) {
  if (searched >= from + marker.size()) from = searched - marker.size() + 1;
  return text.find(marker, from);
}

// The form of text; known (may be null) holds what an earlier search knew
// of a reply that text extends, and is left with what this one knows.
Form formOf(std::string_view text, bool final, FormSearch* known) {
  FormSearch none;
  const FormSearch& was = known != nullptr ? *known : none;
  const Form& before = was.form;
  const size_t searched = was.length;
  Form f;
  f.think = before.think != npos ? before.think : findOnward(text, kThinkOpen, 0, searched);
  ScanPoint scan = was.scan;
  if (before.think != npos && searched > 0) {
    f.block = before.block;  // the same region, read the same way
  } else {
    std::string_view region = f.think == npos ? text : text.substr(0, f.think);
    f.block = findThinkingBlock(region, final || f.think != npos, &scan);
  }
  // A search is carried on only where the earlier one looked for the same thing.
  if (f.block.kind == Block::kThinking) {
    const bool same = before.block == f.block && searched > 0;
    f.divider = same && before.divider != npos
                    ? before.divider
                    : findOnward(text, kAnswerDivider, f.block.at, same ? searched : 0);
    if (f.divider == npos) {
      f.pending = same && before.pending != npos
                      ? before.pending
                      : findOnward(text, kPendingDivider, f.block.at, same ? searched : 0);
    }
  } else if (f.think != npos) {
    const bool same = before.think != npos && before.block.kind != Block::kThinking;
    f.close = same && before.close != npos ? before.close
                                           : findOnward(text, kThinkClose, 0, same ? searched : 0);
  }
  if (known != nullptr) *known = {text.size(), f, scan};
  return f;
}

ReasoningSplit quoted(std::string_view text, const Form& form, bool final) {
  const size_t at = form.block.at;
  if (isBlank(text.substr(0, at))) {
    // The block opens the reply: all before the divider is the block.
    if (size_t d = form.divider; d != npos) {
      return {cleanThought(text.substr(0, d), false, true),
              std::string(text.substr(d + kAnswerDivider.size()))};
    }
    if (size_t d = form.pending; d != npos) {
      return {cleanThought(text.substr(0, d), false, true), ""};
    }
    if (final) return {cleanThought(text, false, true), ""};
    size_t held = std::max(heldTail(text, kAnswerDivider), heldTail(text, kPendingDivider));
    // A held divider begins with a line feed, so the line before it is complete.
    return {cleanThought(text.substr(0, text.size() - held), true, held > 0), ""};
  }
  // A block after text: that text stays content, and the block is the
  // reasoning only once a divider ends it.
  std::string before(text.substr(0, at));
  if (size_t d = form.divider; d != npos) {
    before.append(text.substr(d + kAnswerDivider.size()));
    return {cleanThought(text.substr(at, d - at), false, true), std::move(before)};
  }
  if (size_t d = form.pending; d != npos) {
    return {cleanThought(text.substr(at, d - at), false, true), std::move(before)};
  }
  if (final) return {"", std::string(text)};
  return {"", std::move(before)};
}

// The content's beginning went out as plain text before the tag came: its
// leading white space stays unless nothing but white space preceded.
bool trimsContentStart(std::string_view beforeTag) { return isBlank(beforeTag); }

ReasoningSplit tagged(std::string_view text, const Form& form, bool final) {
  const size_t sIdx = form.think;
  const size_t eIdx = form.close;
  std::string_view before = text.substr(0, sIdx);
  size_t afterOpen = sIdx + kThinkOpen.size();
  auto ends = [&](std::string content) {
    std::string_view c =
        trimsContentStart(before) ? base::TrimSpace(content) : rightTrimmed(content);
    return std::string(c);
  };
  if (eIdx != npos && eIdx > sIdx) {
    // Only the first pair is taken out; later tags stay in the content.
    std::string content(before);
    content.append(text.substr(eIdx + kThinkClose.size()));
    return {trimmedCopy(text.substr(afterOpen, eIdx - afterOpen)), ends(std::move(content))};
  }
  // Still being written (or a stray "</think>" before the tag): the rest is reasoning.
  std::string_view reasoning = text.substr(afterOpen);
  if (!final && eIdx == npos) reasoning.remove_suffix(heldTail(reasoning, kThinkClose));
  return {trimmedCopy(reasoning), ends(std::string(before))};
}

// Plain text so far: trailing white space waits (a later "<think>" trims
// it), and so does a quote block that may yet be the thinking block.
size_t plainDecidedEnd(std::string_view text, const Form& form) {
  return form.block.kind == Block::kUndecided ? form.block.at
                                              : text.size() - heldTail(text, kThinkOpen);
}

// The form named first wins: a thinking block whose head comes before the
// first "<think>" keeps the tag as its text; otherwise the tag decides.
ReasoningSplit splitByForm(std::string_view text, const Form& form, bool final) {
  if (form.block.kind == Block::kThinking) return quoted(text, form, final);
  if (form.think != npos) return tagged(text, form, final);
  if (final) return {"", std::string(text)};
  return {"", std::string(rightTrimmed(text.substr(0, plainDecidedEnd(text, form))))};
}

ReasoningSplit splitReply(std::string_view text, bool final) {
  if (!final) text.remove_suffix(incompleteUtf8Tail(text));
  return splitByForm(text, formOf(text, final, nullptr), final);
}

}  // namespace

ReasoningSplit SeparateReasoningAndContent(std::string_view text) {
  return splitReply(text, /*final=*/true);
}

ReasoningSplit DecidedReasoningAndContent(std::string_view snapshot) {
  return splitReply(snapshot, /*final=*/false);
}

std::string CleanGradioThought(std::string_view raw) { return cleanThought(raw, false, true); }

// ---- Growing replies --------------------------------------------------

namespace {

// The end of text[from, end) with its trailing white space taken off, or
// from when it is all white space. Trimming backwards stops at from, so
// when text[from - 1] ends what the whole split kept, this is where the
// whole split's trimmed output ends.
size_t trimmedEnd(std::string_view text, size_t from, size_t end) {
  std::string_view t = base::TrimSpace(text.substr(from, end - from));
  return t.empty() ? from : static_cast<size_t>(t.data() - text.data()) + t.size();
}

}  // namespace

GrowingSplit::Slice GrowingSplit::sliceOf(std::string_view text) const {
  const Form& f = search_.form;
  if (f.block.kind == Block::kThinking) {
    if (f.divider != npos) {
      return {Kind::kSlice, false, f.divider + kAnswerDivider.size(), text.size(), Trim::kNone};
    }
    // Pending, or after text and not yet ended: nothing grows until a
    // divider comes. Opening the reply, the block is the reasoning, its
    // lines cleaned as they come.
    if (f.pending != npos || !isBlank(text.substr(0, f.block.at))) return {Kind::kFixed};
    return {Kind::kThought};
  }
  if (f.think != npos) {
    const size_t afterOpen = f.think + kThinkOpen.size();
    if (f.close != npos && f.close > f.think) {
      return {Kind::kSlice, false, f.close + kThinkClose.size(), text.size(),
              trimsContentStart(text.substr(0, f.think)) ? Trim::kBoth : Trim::kEnd};
    }
    size_t held = f.close == npos ? heldTail(text.substr(afterOpen), kThinkClose) : 0;
    return {Kind::kSlice, true, afterOpen, text.size() - held, Trim::kBoth};
  }
  return {Kind::kSlice, false, 0, plainDecidedEnd(text, f), Trim::kEnd};
}

ReasoningSplit GrowingSplit::Whole(std::string_view snapshot, bool extends) {
  std::string_view text = snapshot.substr(0, snapshot.size() - incompleteUtf8Tail(snapshot));
  if (!extends || text.size() < search_.length) search_ = {};
  formOf(text, /*final=*/false, &search_);
  ReasoningSplit split = splitByForm(text, search_.form, /*final=*/false);
  // A slice's output grows at its end only once it holds a byte that is not
  // white space: before, trimming takes what precedes too.
  Slice s = sliceOf(text);
  grows_ = s.kind == Kind::kFixed;
  if (s.kind == Kind::kThought) learnThought(text);
  if (s.kind == Kind::kSlice) {
    sent_ = s.trim == Trim::kNone ? s.end : trimmedEnd(text, s.from, s.end);
    grows_ = s.trim == Trim::kNone || sent_ > s.from;
  }
  return split;
}

bool GrowingSplit::Grow(std::string_view snapshot, Growth& growth) {
  if (!grows_) return false;
  std::string_view text = snapshot.substr(0, snapshot.size() - incompleteUtf8Tail(snapshot));
  if (text.size() < search_.length) return false;
  const Form was = search_.form;
  if (!(formOf(text, /*final=*/false, &search_) == was)) return false;
  growth = {};
  Slice s = sliceOf(text);
  if (s.kind == Kind::kFixed) return true;
  if (s.kind == Kind::kThought) return growThought(text, growth);
  if (s.kind != Kind::kSlice || s.end < sent_) return false;
  size_t end = s.trim == Trim::kNone ? s.end : trimmedEnd(text, sent_, s.end);
  (s.reasoning ? growth.reasoning : growth.content) = text.substr(sent_, end - sent_);
  sent_ = end;
  return true;
}

// A thinking block that opens the reply, before its divider: the
// reasoning is its lines cleaned (cleanedLines) and trimmed. Once its head
// has ended before the last line, a longer snapshot's cleaned lines are
// those before that line, as they were, and the lines from it on, cleaned
// anew: only those are read. What the caller holds ends where the trimming
// ended: in those lines (sent_ bytes of their cleaned text), or before them
// (unsent_: the white space between, sent once text follows it).

namespace {

// A thinking block's lines before a divider's held beginning.
std::string_view thoughtRaw(std::string_view text) {
  size_t held = std::max(heldTail(text, kAnswerDivider), heldTail(text, kPendingDivider));
  return text.substr(0, text.size() - held);
}

}  // namespace

void GrowingSplit::learnThought(std::string_view text) {
  std::string_view raw = thoughtRaw(text);
  size_t lastLine = npos;
  std::string cleaned = cleanedLines(raw, true, raw.size() < text.size(), &lastLine);
  if (lastLine == npos) return;  // the head goes on: read whole
  std::string_view kept = base::TrimSpace(cleaned);
  size_t end = static_cast<size_t>(kept.data() - cleaned.data()) + kept.size();
  lineStart_ = raw.rfind('\n') + 1;
  unsent_.clear();
  sent_ = 0;
  if (end >= lastLine) {
    sent_ = end - lastLine;
  } else {
    unsent_.assign(cleaned, end, lastLine - end);
  }
  grows_ = true;
}

bool GrowingSplit::growThought(std::string_view text, Growth& growth) {
  std::string_view raw = thoughtRaw(text);
  if (raw.size() < lineStart_) return false;
  lines_.clear();
  appendUnquotedLines(lines_, raw.substr(lineStart_));
  if (lines_.size() < sent_) return false;
  size_t end = trimmedEnd(lines_, sent_, lines_.size());
  if (end > sent_) {
    piece_ = std::move(unsent_);
    unsent_.clear();
    piece_.append(lines_, sent_, end - sent_);
    sent_ = end;
    growth.reasoning = piece_;
  }
  // The complete lines move before the window: what of them the caller
  // does not hold yet is white space, kept for when text follows.
  size_t lf = raw.rfind('\n');
  if (lf != npos && lf >= lineStart_) {
    size_t done = lines_.rfind('\n') + 1;
    if (sent_ >= done) {
      sent_ -= done;
    } else {
      unsent_.append(lines_, sent_, done - sent_);
      sent_ = 0;
    }
    lineStart_ = lf + 1;
  }
  return true;
}

}  // namespace tavrin::upstream
