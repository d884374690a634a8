// Reading JSON on Boost.JSON's SAX parser. Two things Boost's own DOM parser
// does differently from what tavrin's peers rely on are handled here:
// - doubles are converted from their text with std::from_chars, which rounds
//   correctly (Boost 1.81's fast path can be off by one unit in the last place);
// - invalid UTF-8 and unpaired \u surrogates become U+FFFD instead of failing
//   the whole read.
#include <optional>
#include <string>

#include "api/json.hpp"
#include "api/json_parse.hpp"
#include "base/text.hpp"

namespace tavrin::api {
namespace {

namespace bj = boost::json;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i] (s[i] == '\\'), or -1.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Rewrites unpaired surrogate escapes to \ufffd. Backslashes outside strings
// are a syntax error either way, so string boundaries need not be tracked.
std::optional<std::string> replaceLoneSurrogates(std::string_view s) {
  std::optional<std::string> out;
  size_t copied = 0;
  for (size_t i = s.find('\\'); i != std::string_view::npos && i < s.size();) {
    int unit = escapedUnit(s, i);
    if (unit < 0) {  // another escape: skip the backslash and the escaped character
      i = s.find('\\', i + 2);
      continue;
    }
    bool lone = false;
    size_t len = 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int next = s.size() > i + 6 && s[i + 6] == '\\' ? escapedUnit(s, i + 6) : -1;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        len = 12;
      } else {
        lone = true;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      lone = true;
    }
    if (lone) {
      if (!out) out.emplace();
      out->append(s.substr(copied, i - copied));
      out->append("\\ufffd");
      copied = i + 6;
    }
    i = s.find('\\', i + len);
  }
  if (out) out->append(s.substr(copied));
  return out;
}

struct Parsed {
  JsonValue value;
  bool onlySpaceAfter;  // nothing but white space follows the value
};

Result<Parsed> parseFirst(std::string_view input, size_t maxDepth,
                          bj::storage_ptr valueStorage = {}) {
  size_t start = 0;
  while (start < input.size() && detail::IsJsonSpace(input[start])) ++start;
  if (start == input.size()) return Error("EOF");
  std::string storage;
  std::string_view text = detail::RepairedText(input, storage);

  bj::parse_options opt;
  opt.max_depth = maxDepth;
  bj::basic_parser<detail::ValueBuilder> p(opt);
  p.handler().storage = std::move(valueStorage);
  size_t n = 0;
  if (Status st = detail::ParseFirst(p, text, maxDepth, n); !st) return st.error();
  bool onlySpace = true;
  for (size_t i = n; i < text.size() && onlySpace; ++i) onlySpace = detail::IsJsonSpace(text[i]);
  try {
    return Parsed{p.handler().st.release(), onlySpace};
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

namespace detail {

namespace {

// base::IsValidUtf8 in slices cut before a character's first byte, with the
// fiber's turn between them (a snapshot or body of many megabytes).
bool validUtf8InTurns(std::string_view s) {
  while (s.size() > kParseSlice) {
    size_t cut = kParseSlice;
    while (cut > kParseSlice - 4 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    if (!base::IsValidUtf8(s.substr(0, cut))) return false;
    s.remove_prefix(cut);
    runtime::GiveTurn();
  }
  return base::IsValidUtf8(s);
}

}  // namespace

std::string_view RepairedText(std::string_view input, std::string& storage) {
  std::string_view text = input;
  if (!validUtf8InTurns(text)) {
    storage = base::ToValidUtf8(text);
    text = storage;
  }
  if (auto fixed = replaceLoneSurrogates(text)) {
    storage = std::move(*fixed);
    text = storage;
  }
  return text;
}

}  // namespace detail

Result<JsonValue> ReadFirstValue(std::string_view input, size_t maxDepth) {
  auto r = parseFirst(input, maxDepth);
  if (!r) return std::move(r).error();
  return std::move(r->value);
}

Result<JsonValue> ReadWhole(std::string_view text, size_t maxDepth,
                            boost::json::storage_ptr storage) {
  auto r = parseFirst(text, maxDepth, std::move(storage));
  if (!r) return std::move(r).error();
  if (!r->onlySpaceAfter) return Error("invalid character after top-level value");
  return std::move(r->value);
}

double NumberValue(const JsonValue& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return v.get_uint64() == 0 ? -0.0 : static_cast<double>(v.get_uint64());
  return 0;
}

}  // namespace tavrin::api
