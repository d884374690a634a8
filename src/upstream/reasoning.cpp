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

namespace tavrin::upstream {
namespace {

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

// CleanGradioThought of raw, or, with settledOnly, the beginning of it that
// no text appended to raw can change: complete lines are settled; the last
// line is too (when lastLineComplete, or once the block has left its head,
// since its quote marker is decided by its first two bytes). In the head
// the last line may still become a header line.
std::string cleanThought(std::string_view raw, bool settledOnly, bool lastLineComplete) {
  std::string cleaned;
  cleaned.reserve(raw.size());
  bool skipHeader = true;
  bool first = true;
  for (size_t begin = 0;;) {
    size_t end = raw.find('\n', begin);
    std::string_view line = raw.substr(begin, end == npos ? npos : end - begin);
    bool complete = !settledOnly || end != npos || lastLineComplete;
    if (skipHeader && !complete) break;
    if (!(skipHeader && isHeaderLine(line))) {
      skipHeader = false;
      if (!first) cleaned += '\n';
      first = false;
      cleaned.append(unquoted(line));
    }
    if (end == npos) break;
    begin = end + 1;
  }
  return trimmedCopy(cleaned);
}

// The Space's quoted thinking block: a quote block (a line that begins with
// ">", the line before it not being a quote line; or the reply itself
// beginning with ">" after white space) whose head names the thinking
// process. The head is the run of header lines from the block's first line
// on (lines that are blank, a lone ">", or mention the phrase): a header
// line that mentions the phrase makes the block the thinking block; the
// first other line, once complete, makes it a plain quote.
enum class Block { kNone, kThinking, kUndecided };
struct QuoteBlock {
  Block kind = Block::kNone;
  size_t at = 0;  // the block's first byte
};

// The first thinking block of region, searched no further than its end.
// regionComplete: nothing follows the region's last line (the reply is
// final, or a "<think>" ends the region: the text before it is settled).
QuoteBlock findThinkingBlock(std::string_view region, bool regionComplete) {
  std::string_view body = base::TrimSpace(region);
  size_t lead = body.empty() ? region.size() : static_cast<size_t>(body.data() - region.data());
  bool leadingQuote = lead < region.size() && region[lead] == '>';
  bool prevQuote = false;  // the line before begins with ">"
  for (size_t begin = 0; begin < region.size();) {
    size_t end = region.find('\n', begin);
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

ReasoningSplit quoted(std::string_view text, size_t at, bool final) {
  if (isBlank(text.substr(0, at))) {
    // The block opens the reply: all before the divider is the block.
    if (size_t d = text.find(kAnswerDivider, at); d != npos) {
      return {cleanThought(text.substr(0, d), false, true),
              std::string(text.substr(d + kAnswerDivider.size()))};
    }
    if (size_t d = text.find(kPendingDivider, at); d != npos) {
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
  if (size_t d = text.find(kAnswerDivider, at); d != npos) {
    before.append(text.substr(d + kAnswerDivider.size()));
    return {cleanThought(text.substr(at, d - at), false, true), std::move(before)};
  }
  if (size_t d = text.find(kPendingDivider, at); d != npos) {
    return {cleanThought(text.substr(at, d - at), false, true), std::move(before)};
  }
  if (final) return {"", std::string(text)};
  return {"", std::move(before)};
}

ReasoningSplit tagged(std::string_view text, size_t sIdx, bool final) {
  std::string_view before = text.substr(0, sIdx);
  size_t afterOpen = sIdx + kThinkOpen.size();
  size_t eIdx = text.find(kThinkClose);
  // The content's beginning went out as plain text before the tag came:
  // its leading white space stays unless nothing but white space preceded.
  auto ends = [&](std::string content) {
    std::string_view c = isBlank(before) ? base::TrimSpace(content) : rightTrimmed(content);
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

ReasoningSplit splitReply(std::string_view text, bool final) {
  if (!final) text.remove_suffix(incompleteUtf8Tail(text));
  size_t think = text.find(kThinkOpen);
  // The form named first wins: a thinking block whose head comes before the
  // first "<think>" keeps the tag as its text; otherwise the tag decides.
  QuoteBlock block =
      findThinkingBlock(think == npos ? text : text.substr(0, think), final || think != npos);
  if (block.kind == Block::kThinking) return quoted(text, block.at, final);
  if (think != npos) return tagged(text, think, final);
  if (final) return {"", std::string(text)};
  // Plain text so far: trailing white space waits (a later "<think>" trims
  // it), and so does a quote block that may yet be the thinking block.
  size_t end =
      block.kind == Block::kUndecided ? block.at : text.size() - heldTail(text, kThinkOpen);
  return {"", std::string(rightTrimmed(text.substr(0, end)))};
}

}  // namespace

ReasoningSplit SeparateReasoningAndContent(std::string_view text) {
  return splitReply(text, /*final=*/true);
}

ReasoningSplit DecidedReasoningAndContent(std::string_view snapshot) {
  return splitReply(snapshot, /*final=*/false);
}

std::string CleanGradioThought(std::string_view raw) { return cleanThought(raw, false, true); }

}  // namespace tavrin::upstream
