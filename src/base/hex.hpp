// Hexadecimal digits: the one table behind every %XX, \xXX, \u00XX and UUID
// that tavrin writes.
#pragma once

#include <string>

namespace tavrin::base {

enum class HexCase { kLower, kUpper };

// The digit of v (0 to 15).
constexpr char HexDigit(unsigned v, HexCase letters = HexCase::kLower) {
  constexpr char kLower[] = "0123456789abcdef";
  constexpr char kUpper[] = "0123456789ABCDEF";
  return letters == HexCase::kLower ? kLower[v & 15] : kUpper[v & 15];
}

// Appends b as two digits, the high one first.
inline void AppendHex(std::string& out, unsigned char b, HexCase letters = HexCase::kLower) {
  out += HexDigit(b >> 4, letters);
  out += HexDigit(b & 15, letters);
}

}  // namespace tavrin::base
