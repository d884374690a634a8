#include "base/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/hex.hpp"

namespace tavrin::base {

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t DecodeUtf8(std::string_view s, size_t pos, size_t& len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t avail = s.size() - pos;
  len = 1;
  unsigned char b0 = p[0];
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (avail < need) return 0xFFFD;
  for (size_t i = 1; i < need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (p[i] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
  len = need;
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// Whether the sequence at pos is a valid encoding (U+FFFD itself included).
bool validAt(std::string_view s, size_t pos, size_t& len) {
  char32_t c = DecodeUtf8(s, pos, len);
  return c != 0xFFFD || len == 3;
}

// Length of the last code point ending at end, for trimming from the right.
size_t lastRuneStart(std::string_view s, size_t end) {
  size_t start = end - 1;
  size_t steps = 0;
  while (start > 0 && steps < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start, ++steps;
  }
  size_t len;
  DecodeUtf8(s, start, len);
  if (start + len != end) return end - 1;  // not a whole sequence: a lone byte
  return start;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // Mostly there is nothing to trim: an ASCII byte that is not white space
  // at either end settles it.
  auto plain = [](unsigned char c) { return c < 0x80 && c != ' ' && (c < '\t' || c > '\r'); };
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    char32_t c = DecodeUtf8(s, begin, len);
    if (!IsUnicodeSpace(c)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = lastRuneStart(s, end);
    size_t len;
    char32_t c = DecodeUtf8(s, start, len);
    if (start + len != end || !IsUnicodeSpace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// memcmp in blocks of 4 KiB, then of 64 bytes within the block that
// differs, then byte by byte: one pass over what is the same.
size_t CommonPrefixLength(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (size_t block : {size_t{4096}, size_t{64}}) {
    while (i + block <= n && std::memcmp(a.data() + i, b.data() + i, block) == 0) i += block;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    size_t len;
    if (!validAt(s, i, len)) {
      out += s[i];
      ++i;
      continue;
    }
    char32_t c = DecodeUtf8(s, i, len);
    AppendUtf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    i += len;
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Most text is ASCII: skip it eight bytes at a time.
    uint64_t word;
    if (s.size() - i >= sizeof word &&
        (std::memcpy(&word, s.data() + i, sizeof word), (word & 0x8080808080808080ULL) == 0)) {
      i += sizeof word;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (!validAt(s, i, len)) return false;
    i += len;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (static_cast<unsigned char>(s[i]) < 0x80 || validAt(s, i, len)) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80 && !validAt(s, i, len)) {
      out += "\\x";
      AppendHex(out, b);
      ++i;
      continue;
    }
    char32_t c = DecodeUtf8(s, i, len);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default: {
        auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
        bool printable = c == ' ' || (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO);
        if (printable) {
          out.append(s.substr(i, len));
        } else if (c < 0x80) {
          out += "\\x";
          AppendHex(out, static_cast<unsigned char>(c));
        } else {
          bool big = c > 0xFFFF;
          out += big ? "\\U" : "\\u";
          for (int shift = big ? 28 : 12; shift >= 0; shift -= 4) out += HexDigit(c >> shift);
        }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {
struct MallocDeleter {
  void operator()(void* p) const { std::free(p); }
};
}  // namespace

bool IsNFCInert(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x0000, 0x02FF}, {0x0400, 0x0482}, {0x048A, 0x052F}, {0x2002, 0x205E}, {0x2600, 0x27BF},
      {0x3000, 0x3029}, {0x3030, 0x303F}, {0x3041, 0x3096}, {0x30A1, 0x30FA}, {0x4E00, 0x9FFF},
      {0xAC00, 0xD7A3}, {0xFE00, 0xFE0F}, {0xFF01, 0xFF5E}, {0xFFFD, 0xFFFD}, {0x1F300, 0x1FAFF},
  };
  for (const auto& [lo, hi] : kRanges) {
    if (c < lo) return false;
    if (c <= hi) return true;
  }
  return false;
}

bool ToNFC(std::string_view s, std::string& out) {
  size_t copied = 0;   // s[0, copied) is in out
  size_t starter = 0;  // where a stretch that needs normalising must begin
  bool changed = false;
  auto next = [&](size_t i, size_t& len, bool& inert) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      len = 1;
      inert = true;
      return;
    }
    char32_t c = DecodeUtf8(s, i, len);
    inert = IsNFCInert(c);  // U+FFFD also for a byte that is not UTF-8
  };
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    bool inert = false;
    next(i, len, inert);
    if (inert) {
      // A byte that is not UTF-8 cannot start a stretch utf8proc reads.
      starter = (len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) ? i + 1 : i;
      i += len;
      continue;
    }
    size_t end = i + len;
    while (end < s.size()) {
      next(end, len, inert);
      if (inert) break;
      end += len;
    }
    if (!changed) out.reserve(s.size() + 16);
    changed = true;
    out.append(s.substr(copied, starter - copied));
    utf8proc_uint8_t* dst = nullptr;
    utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + starter),
                     static_cast<utf8proc_ssize_t>(end - starter), &dst,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    std::unique_ptr<utf8proc_uint8_t, MallocDeleter> owned(dst);
    if (n >= 0) {
      out.append(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
    } else {
      out.append(s.substr(starter, end - starter));
    }
    copied = starter = i = end;
  }
  if (changed) out.append(s.substr(copied));
  return changed;
}

}  // namespace tavrin::base
