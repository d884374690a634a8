#include "support/gradio_wire.hpp"

#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <system_error>

namespace tavrin::testsupport::gradio {
namespace {

// The next code point of s at i, advancing i; U+FFFD for a byte that does not
// start a well-formed UTF-8 sequence (overlong forms, surrogates and values
// above U+10FFFF included), which is then skipped alone.
uint32_t nextCodePoint(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
  // continuation byte such as 0x80 matches no case and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // The length is checked before the loop below, so a sequence cut off at the end of s is never
  // read past it.
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask drops the length bits of the lead byte: for E2 82 AC, n is 3, the mask is 0x0f and cp
  // runs 0x2, 0x82, 0x20AC.
  uint32_t cp = n == 1 ? c : c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) {
      // Only the lead byte is given up, so the byte that broke the sequence is looked at afresh:
      // C3 41 yields U+FFFD and then "A".
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  // The smallest code point that needs n bytes, indexed by n. C0 AF decodes to 0x2F, below 0x80,
  // and is refused as overlong.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return cp;
}

// The unit must fit in 16 bits: six characters and the terminator fill seven of the eight bytes.
// pyString splits larger code points first.
void appendUnit(std::string& out, uint32_t unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit));
  out += buf;
}

// Python's ensure_ascii escaping: the short escapes for the usual controls,
// \uXXXX for everything else outside " " to "~".
void pyString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = nextCodePoint(s, i);
    // Each continue goes on with the for loop, not the switch; nextCodePoint has already moved i
    // past the character.
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
    }
    if (cp >= 0x20 && cp <= 0x7e) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      appendUnit(out, cp);
    } else {
      cp -= 0x10000;
      appendUnit(out, 0xd800 + (cp >> 10));
      appendUnit(out, 0xdc00 + (cp & 0x3ff));
    }
  }
  out += '"';
}

// float.__repr__: the shortest digits that read back as the same double, in
// positional notation for exponents from -4 to 15 and in scientific notation
// (at least two exponent digits) otherwise.
void pyFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
    return;
  }
  char buf[64];
  // Without a precision, to_chars yields the shortest digits that round-trip, so the rest only
  // rearranges them and never rounds.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return;
  std::string_view sci(buf, static_cast<size_t>(end - buf));  // "-1.2345e+17"
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars accepts a leading minus but not a plus, so the plus has to go first.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  if (negative) out += '-';
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      // 0.00012 has digits "12" and exponent -4, so three zeros go between the point and the
      // digits.
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
      // A whole number is padded up to its exponent: 1500 has digits "15" and exponent 3, which
      // gives "1500" and then ".0". Zero comes out as "0.0".
      out += digits;
      out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      // The point falls after exp + 1 digits: "125" with exponent 1 becomes "12.5".
      out += digits.substr(0, static_cast<size_t>(exp) + 1);
      out += '.';
      out += digits.substr(static_cast<size_t>(exp) + 1);
    }
    return;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char expBuf[16];
  std::snprintf(expBuf, sizeof expBuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  out += expBuf;
}

// Appends v to out, recursing once per nesting level. The kind decides the form of a number: the
// integer 1 is written as "1", the double 1 as "1.0".
void pyDumps(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case boost::json::kind::double_:
      pyFloat(out, v.get_double());
      return;
    case boost::json::kind::string:
      pyString(out, v.get_string());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        pyDumps(out, e);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out += ", ";
        first = false;
        pyString(out, m.key());
        out += ": ";
        pyDumps(out, m.value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string PyDumps(const boost::json::value& v) {
  std::string out;
  pyDumps(out, v);
  return out;
}

std::string Compact(const boost::json::value& v) { return boost::json::serialize(v); }

boost::json::object ChatMessage(boost::json::value role, boost::json::value content) {
  boost::json::object m;
  // The object keeps insertion order and pyDumps writes it in that order, so reordering these
  // assignments changes the bytes sent.
  m["role"] = std::move(role);
  m["metadata"] = nullptr;
  m["content"] = std::move(content);
  m["options"] = nullptr;
  return m;
}

std::string Outputs(const boost::json::array& chat, const boost::json::array& extra) {
  boost::json::array outputs;
  outputs.reserve(1 + extra.size());
  // The whole array becomes one nested element instead of being spread out: chat [m] with extra ""
  // and null gives [[m], "", null].
  outputs.emplace_back(chat);
  for (const auto& e : extra) outputs.push_back(e);
  return PyDumps(outputs);
}

std::string Event(std::string_view name, std::string_view data) {
  std::string out;
  // The fixed parts take 7 + 7 + 2 = 16 bytes. Only one data prefix is written, so data must hold
  // no line break; PyDumps output qualifies because it escapes them.
  out.reserve(16 + name.size() + data.size());
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

std::string ErrorBody(int status) {
  // Stays in place for a status that the switch does not list.
  const char* detail = "Error";
  switch (status) {
    case 400:
      detail = "Bad Request";
      break;
    case 401:
      detail = "Unauthorized";
      break;
    case 403:
      detail = "Forbidden";
      break;
    case 404:
      detail = "Not Found";
      break;
    case 429:
      detail = "Too Many Requests";
      break;
    case 500:
      detail = "Internal Server Error";
      break;
    case 502:
      detail = "Bad Gateway";
      break;
    case 503:
      detail = "Queue is full. Max size is 1 and size is 1.";
      break;
    case 504:
      detail = "Gateway Timeout";
      break;
  }
  return Compact(boost::json::object{{"detail", detail}});
}

std::string NewEventId() {
  std::random_device random;
  std::string id;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; i += 8) {
    // Each 32-bit word supplies eight digits, lowest four bits first, so four rounds make all 32.
    uint32_t word = random();
    for (int k = 0; k < 8; ++k, word >>= 4) id += kHex[word & 0xf];
  }
  id[12] = '4';                     // version 4
  // The character code modulo 4 picks one of 8, 9, a and b: "7" has code 55, remainder 3, and
  // becomes "b".
  id[16] = kHex[8 + (id[16] % 4)];  // variant 10xx
  return id;
}

std::string ApiInfo(size_t inputs) {
  boost::json::array params;
  for (size_t i = 0; i < inputs; ++i) {
    params.push_back(boost::json::object{
        {"label", "input " + std::to_string(i + 1)},
        {"parameter_name", "input_" + std::to_string(i + 1)},
        {"parameter_has_default", i > 0},
        {"parameter_default", nullptr},
        {"type", boost::json::object{{"type", "string"}}},
        {"python_type", boost::json::object{{"type", "str"}, {"description", ""}}},
        {"component", i == 0 ? "Textbox" : "State"},
        {"example_input", "Hello!!"},
    });
  }
  boost::json::object chat{
      {"parameters", std::move(params)},
      {"returns",
       boost::json::array{boost::json::object{{"label", "Chatbot"}, {"component", "Chatbot"}}}},
      {"type", boost::json::object{{"generator", true}, {"cancel", false}}},
  };
  return Compact(boost::json::object{
      {"named_endpoints", boost::json::object{{"/chat_response", std::move(chat)}}},
      {"unnamed_endpoints", boost::json::object{}},
  });
}

}  // namespace tavrin::testsupport::gradio
