// The Space streams its whole output list on every event, so these functions
// run on the entire reply so far for each event: each is a single linear pass
// over its input (one lower-casing of the text at most, first-occurrence
// searches, no repeated scans).
#include "upstream/reasoning.hpp"

#include "base/text.hpp"

namespace tavrin::upstream {
namespace {

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// s without leading and trailing Unicode white space, trimmed in place.
std::string trimmed(std::string s) {
  std::string_view t = base::TrimSpace(s);
  size_t begin = static_cast<size_t>(t.data() - s.data());
  s.erase(begin + t.size());
  s.erase(0, begin);
  return s;
}

std::string trimmedCopy(std::string_view s) { return std::string(base::TrimSpace(s)); }

// True when a quoted thinking block appears in text: some line is a quote
// line and the text mentions the phrase in any letter case.
bool hasQuotedThinking(std::string_view text, bool beginsWithQuote) {
  if (!beginsWithQuote && !contains(text, "\n>")) return false;
  // Checked last: lower-casing copies the whole text.
  return contains(base::ToLower(text), kThinkingPhrase);
}

}  // namespace

ReasoningSplit SeparateReasoningAndContent(std::string_view text) {
  if (size_t sIdx = text.find(kThinkOpen); sIdx != std::string_view::npos) {
    size_t afterOpen = sIdx + kThinkOpen.size();
    size_t eIdx = text.find(kThinkClose);
    if (eIdx != std::string_view::npos && eIdx > sIdx) {
      // Only the first pair is taken out; later tags stay in the content.
      std::string content;
      content.reserve(text.size() - (eIdx + kThinkClose.size() - sIdx));
      content.append(text.substr(0, sIdx));
      content.append(text.substr(eIdx + kThinkClose.size()));
      return {trimmedCopy(text.substr(afterOpen, eIdx - afterOpen)), trimmed(std::move(content))};
    }
    // Still being written (or a stray "</think>" before the tag): the rest is reasoning.
    return {trimmedCopy(text.substr(afterOpen)), trimmedCopy(text.substr(0, sIdx))};
  }

  bool beginsWithQuote = base::HasPrefix(base::TrimSpace(text), ">");
  if (hasQuotedThinking(text, beginsWithQuote)) {
    if (size_t d = text.find(kAnswerDivider); d != std::string_view::npos) {
      return {CleanGradioThought(text.substr(0, d)),
              std::string(text.substr(d + kAnswerDivider.size()))};
    }
    if (size_t d = text.find(kPendingDivider); d != std::string_view::npos) {
      return {CleanGradioThought(text.substr(0, d)), ""};
    }
    if (beginsWithQuote) return {CleanGradioThought(text), ""};
  }
  return {"", std::string(text)};
}

std::string CleanGradioThought(std::string_view raw) {
  std::string cleaned;
  cleaned.reserve(raw.size());
  bool skipHeader = true;
  bool first = true;
  for (size_t begin = 0;;) {
    size_t end = raw.find('\n', begin);
    std::string_view line =
        raw.substr(begin, end == std::string_view::npos ? raw.npos : end - begin);

    bool drop = false;
    if (skipHeader) {
      std::string_view t = base::TrimSpace(line);
      drop = t.empty() || t == ">" || contains(base::ToLower(t), kThinkingPhrase);
    }
    if (!drop) {
      skipHeader = false;
      if (!first) cleaned += '\n';
      first = false;
      // One quote level only, looked for on the untrimmed line: "   > x" keeps its marker.
      if (base::HasPrefix(line, "> ")) {
        cleaned.append(line.substr(2));
      } else if (base::HasPrefix(line, ">")) {
        cleaned.append(line.substr(1));  // a lone ">" becomes an empty line
      } else {
        cleaned.append(line);
      }
    }

    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return trimmed(std::move(cleaned));
}

}  // namespace tavrin::upstream
