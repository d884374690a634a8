// Reading JSON on Boost.JSON's SAX parser. Two things Boost's own DOM parser
// does differently from what tavrin's peers rely on are handled here:
// - doubles are converted from their text with std::from_chars, which rounds
//   correctly (Boost 1.81's fast path can be off by one unit in the last place);
// - invalid UTF-8 and unpaired \u surrogates become U+FFFD instead of failing
//   the whole read.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "api/json.hpp"
#include "platform/text.hpp"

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

// Builds a boost::json::value like Boost's own parser, but with correctly
// rounded doubles.
class ValueHandler {
 public:
  static constexpr size_t max_object_size = bj::object::max_size();
  static constexpr size_t max_array_size = bj::array::max_size();
  static constexpr size_t max_key_size = bj::string::max_size();
  static constexpr size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  std::string number;

  bool on_document_begin(bj::error_code&) {
    st.reset();
    return true;
  }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, bj::string_view s, bj::error_code&) {
    bool negative = !number.empty() ? number.front() == '-' : (!s.empty() && s.front() == '-');
    number.clear();
    if (i == 0 && negative) {
      // The literal -0: an integer to record fields, -0.0 to everything else.
      // Boost never gives a uint64 for a value that fits int64, so a uint64
      // zero is free to mark it (see NumberValue).
      st.push_uint64(0);
      return true;
    }
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    number.append(s.data(), s.size());
    double d = 0;
    auto [ptr, err] = std::from_chars(number.data(), number.data() + number.size(), d);
    if (err == std::errc::result_out_of_range) {
      // Underflow reads as zero (or a denormal); only overflow is an error.
      d = std::strtod(number.c_str(), nullptr);
      if (std::isinf(d)) {
        number.clear();
        ec = bj::error::exponent_overflow;
        return false;
      }
    }
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Parsed {
  JsonValue value;
  bool onlySpaceAfter;  // nothing but white space follows the value
};

Result<Parsed> parseFirst(std::string_view input) {
  size_t start = 0;
  while (start < input.size() && isJsonSpace(input[start])) ++start;
  if (start == input.size()) return Error("EOF");

  // Repair the text only when it needs it; most inputs pass through uncopied.
  std::string repaired;
  std::string_view text = input;
  if (!platform::IsValidUtf8(text)) {
    repaired = platform::ToValidUtf8(text);
    text = repaired;
  }
  if (auto fixed = replaceLoneSurrogates(text)) {
    repaired = std::move(*fixed);
    text = repaired;
  }

  bj::parse_options opt;
  opt.max_depth = kMaxJsonDepth;
  bj::basic_parser<ValueHandler> p(opt);
  bj::error_code ec;
  size_t n = 0;
  try {
    n = p.write_some(false, text.data(), text.size(), ec);
  } catch (const std::exception& e) {  // allocation failure inside the value stack
    return Error(e.what());
  }
  if (ec) {
    if (ec == bj::error::incomplete) return Error("unexpected EOF");
    return Error(ec.message());
  }
  bool onlySpace = true;
  for (size_t i = n; i < text.size() && onlySpace; ++i) onlySpace = isJsonSpace(text[i]);
  try {
    return Parsed{p.handler().st.release(), onlySpace};
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

Result<JsonValue> ReadFirstValue(std::string_view input) {
  auto r = parseFirst(input);
  if (!r) return std::move(r).error();
  return std::move(r->value);
}

Result<JsonValue> ReadWhole(std::string_view text) {
  auto r = parseFirst(text);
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
