// Byte-string helpers shared by every subsystem. Text is UTF-8; positions and
// lengths count bytes.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::base {

// True for the Unicode white-space code points: tab, LF, VT, FF, CR, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(char32_t c);

// s without leading and trailing Unicode white space. Invalid UTF-8 is never
// white space, so trimming stops at it.
std::string_view TrimSpace(std::string_view s);

// How many bytes a and b have in common at their start.
size_t CommonPrefixLength(std::string_view a, std::string_view b);

// s mapped to lower case by Unicode simple case mapping (KELVIN SIGN -> k,
// U+0130 -> i). Bytes that are not valid UTF-8 are kept as they are.
std::string ToLower(std::string_view s);

// Decodes one UTF-8 sequence at s[pos]. Returns the code point and sets len to
// its byte length; an invalid or truncated sequence gives U+FFFD with len 1.
char32_t DecodeUtf8(std::string_view s, size_t pos, size_t& len);

// Appends the UTF-8 encoding of c.
void AppendUtf8(std::string& out, char32_t c);

// s with every byte that is not part of valid UTF-8 replaced by U+FFFD.
// Returns s unchanged (no copy made by callers that check IsValidUtf8 first).
bool IsValidUtf8(std::string_view s);
std::string ToValidUtf8(std::string_view s);

// A code point that NFC never touches and never joins to what comes before
// it: no canonical decomposition, combining class 0, not the second part of
// any composition. Normalisation cannot reach across one, and text made of
// them is in NFC already. True for the common scripts and symbols of chat
// text (Latin up to the combining marks, Cyrillic without its marks, general
// punctuation, symbols and dingbats, CJK punctuation, kana without the voicing
// marks, CJK ideographs, Hangul syllables, variation selectors, full-width
// forms, emoji, U+FFFD); false for everything else, which may be fine too.
bool IsNFCInert(char32_t c);

// Unicode normalisation form C of s, appended to out, with utf8proc run only
// over the stretches that need it (from the last inert code point before one
// that is not inert up to the next inert one). Gives false, and leaves out
// alone, when s has no code point that is not inert. Bytes that are not UTF-8 are kept as they
// are and bound the stretches.
bool ToNFC(std::string_view s, std::string& out);

// s in double quotes, with backslash escapes for the quote, the backslash and
// every character that would not print (the quoted form in error texts).
std::string Quote(std::string_view s);

// Takes the next part of a list out of rest: the text before the first sep,
// or all of rest. False once rest is used up, so that "a,,b" gives "a", ""
// and "b", and "" and a separator at the end give no part of their own:
//   for (std::string_view rest = list, part; NextPart(rest, ',', part);)
inline bool NextPart(std::string_view& rest, char sep, std::string_view& part) {
  if (rest.empty()) return false;
  size_t at = rest.find(sep);
  part = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return true;
}

inline bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
inline bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace tavrin::base
