// Byte-string helpers shared by every subsystem. Text is UTF-8; positions and
// lengths count bytes.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::platform {

// True for the Unicode white-space code points: tab, LF, VT, FF, CR, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(char32_t c);

// s without leading and trailing Unicode white space. Invalid UTF-8 is never
// white space, so trimming stops at it.
std::string_view TrimSpace(std::string_view s);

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

// Go's %q: s in double quotes with Go-style backslash escapes.
std::string Quote(std::string_view s);

inline bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
inline bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace tavrin::platform
