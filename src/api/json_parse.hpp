// What the JSON readers share (json_reader.cpp builds generic values,
// record_reader.cpp fills records, upstream/space_snapshot.cpp picks one text out
// of the Space's events): the repair of the input text, the reading of a
// double, the builder of generic values, and the parse of the first value.
// Not for general use outside src/api: ReadWhole and ReadRecord are.
#pragma once

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "api/json.hpp"
#include "base/error.hpp"
#include "runtime/fiber.hpp"

namespace tavrin::api::detail {

namespace bj = boost::json;

// input as the parser reads it: bytes that are not valid UTF-8 and unpaired
// \u surrogate escapes replaced by U+FFFD. Most inputs pass through uncopied;
// otherwise storage holds the repaired copy.
std::string_view RepairedText(std::string_view input, std::string& storage);

inline bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The double that a number's whole text stands for, correctly rounded
// (std::from_chars; Boost 1.81's fast path can be off by one unit in the
// last place). Underflow reads as zero or a denormal; false on overflow.
inline bool ReadDouble(const std::string& text, double& d) {
  auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (err == std::errc::result_out_of_range) {
    d = std::strtod(text.c_str(), nullptr);
    if (std::isinf(d)) return false;
  }
  return true;
}

// A basic_parser handler that builds a generic value like Boost's own parser,
// but with correctly rounded doubles (std::from_chars; Boost 1.81's fast path
// can be off by one unit in the last place) and the literal -0 marked (see
// NumberValue). Reset st before a value, release it after.
class ValueBuilder {
 public:
  // The limits basic_parser asks its handler for, under the names it needs.
  static constexpr size_t max_object_size = bj::object::max_size();
  static constexpr size_t max_array_size = bj::array::max_size();
  static constexpr size_t max_key_size = bj::string::max_size();
  static constexpr size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  bj::storage_ptr storage;  // where the values built live

  bool on_document_begin(bj::error_code&) {
    st.reset(storage);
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
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, bj::string_view s, bj::error_code&) {
    bool negative = !number_.empty() ? number_.front() == '-' : (!s.empty() && s.front() == '-');
    number_.clear();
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
    number_.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    number_.append(s.data(), s.size());
    double d = 0;
    bool fits = ReadDouble(number_, d);
    number_.clear();
    if (!fits) {
      ec = bj::error::exponent_overflow;
      return false;
    }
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

 private:
  std::string number_;  // the number's text so far, when it comes in parts
};

// Parses the first JSON value of text (already repaired, not only white
// space) with p's handler; p was made with maxDepth. Sets consumed to the
// bytes read. "unexpected EOF" when the text ends inside the value; otherwise
// the parser's or the handler's fault.
// A long text is parsed in slices of kParseSlice bytes with the fiber's
// turn given between them (runtime::GiveTurn): a request body or a snapshot
// of many megabytes holds its loop for no more than a slice's parse.
inline constexpr size_t kParseSlice = size_t{1} << 20;

template <class Handler>
Status ParseFirst(bj::basic_parser<Handler>& p, std::string_view text, size_t maxDepth,
                  size_t& consumed) {
  bj::error_code ec;
  try {
    consumed = 0;
    while (text.size() - consumed > kParseSlice && !p.done()) {
      // Cut before a character's first byte: the parser checks UTF-8 within
      // each piece it is given.
      size_t cut = kParseSlice;
      while (cut > kParseSlice - 4 &&
             (static_cast<unsigned char>(text[consumed + cut]) & 0xC0) == 0x80) {
        --cut;
      }
      consumed += p.write_some(true, text.data() + consumed, cut, ec);
      if (ec) break;
      runtime::GiveTurn();
    }
    if (!ec && !p.done()) {
      consumed += p.write_some(false, text.data() + consumed, text.size() - consumed, ec);
    }
  } catch (const std::exception& e) {  // allocation failure while building
    return Error(e.what());
  }
  if (ec == bj::error::incomplete) return Error("unexpected EOF");
  if (ec == bj::error::too_deep) {
    return Error("JSON nests deeper than " + std::to_string(maxDepth) + " levels");
  }
  if (ec) return Error(ec.message());
  return Status::Ok();
}

}  // namespace tavrin::api::detail
