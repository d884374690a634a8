// Each snapshot is split afresh (the Space sends its whole output every
// time, and may rewrite it); the cost per snapshot is linear, like the split
// of a whole text.
#include "upstream/reasoning_stream.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tavrin::upstream {
namespace {

constexpr size_t npos = std::string_view::npos;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != npos; }

std::string trimmedCopy(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Without trailing white space only: plain content keeps its leading white space.
std::string rightTrimmedCopy(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  if (t.empty()) return {};
  return std::string(s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size()));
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

bool isHeaderLine(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  return t.empty() || t == ">" || contains(base::ToLower(t), kThinkingPhrase);
}

// The decided beginning of CleanGradioThought of raw + anything. Complete
// lines are settled; the last line is too once the block has left its head,
// since its quote marker is decided by its first two bytes and a lone ">"
// gives nothing yet. In the head it may still become a header line.
std::string decidedThought(std::string_view raw, bool lastLineComplete) {
  std::string cleaned;
  bool skipHeader = true;
  bool first = true;
  for (size_t begin = 0;;) {
    size_t end = raw.find('\n', begin);
    std::string_view line = raw.substr(begin, end == npos ? npos : end - begin);
    bool complete = end != npos || lastLineComplete;
    if (skipHeader && !complete) break;
    if (!(skipHeader && isHeaderLine(line))) {
      skipHeader = false;
      if (!first) cleaned += '\n';
      first = false;
      if (base::HasPrefix(line, "> ")) {
        cleaned.append(line.substr(2));
      } else if (base::HasPrefix(line, ">")) {
        cleaned.append(line.substr(1));
      } else {
        cleaned.append(line);
      }
    }
    if (end == npos) break;
    begin = end + 1;
  }
  return trimmedCopy(cleaned);
}

// A reply that begins with a quote line is the thinking block only if it
// mentions the phrase. Without it, the quote counts as plain text once its
// first line with text is complete.
bool quoteIsPlain(std::string_view text) {
  for (size_t begin = 0;;) {
    size_t end = text.find('\n', begin);
    if (end == npos) return false;
    if (!isHeaderLine(text.substr(begin, end - begin))) return true;
    begin = end + 1;
  }
}

}  // namespace

ReasoningSplit DecidedReasoningAndContent(std::string_view snapshot) {
  std::string_view text = snapshot.substr(0, snapshot.size() - incompleteUtf8Tail(snapshot));

  if (size_t sIdx = text.find(kThinkOpen); sIdx != npos) {
    std::string_view before = text.substr(0, sIdx);
    size_t afterOpen = sIdx + kThinkOpen.size();
    size_t eIdx = text.find(kThinkClose);
    if (eIdx != npos && eIdx > sIdx) {
      std::string content(before);
      content.append(text.substr(eIdx + kThinkClose.size()));
      return {trimmedCopy(text.substr(afterOpen, eIdx - afterOpen)), trimmedCopy(content)};
    }
    // Open. Should it close later, the content is the text before the tag
    // joined to what follows the close, trimmed: it begins with this.
    std::string_view reasoning = text.substr(afterOpen);
    if (eIdx == npos) reasoning.remove_suffix(heldTail(reasoning, kThinkClose));
    return {trimmedCopy(reasoning), trimmedCopy(before)};
  }

  bool beginsWithQuote = base::HasPrefix(base::TrimSpace(text), ">");
  bool quoted =
      (beginsWithQuote || contains(text, "\n>")) && contains(base::ToLower(text), kThinkingPhrase);
  if (quoted) {
    if (size_t d = text.find(kAnswerDivider); d != npos) {
      return {CleanGradioThought(text.substr(0, d)),
              std::string(text.substr(d + kAnswerDivider.size()))};
    }
    if (size_t d = text.find(kPendingDivider); d != npos) {
      return {CleanGradioThought(text.substr(0, d)), ""};
    }
    if (beginsWithQuote) {
      size_t held = std::max(heldTail(text, kAnswerDivider), heldTail(text, kPendingDivider));
      // A held divider begins with a line feed, so the line before it is complete.
      return {decidedThought(text.substr(0, text.size() - held), held > 0), ""};
    }
  } else if (beginsWithQuote && !quoteIsPlain(text)) {
    return {};  // the head may yet name the thinking process
  }
  return {"", rightTrimmedCopy(text.substr(0, text.size() - heldTail(text, kThinkOpen)))};
}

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
