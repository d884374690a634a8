#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "api/json.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "runtime/fiber.hpp"

namespace tavrin::api {

namespace {

// How each ASCII byte goes out inside a JSON string: 0 unchanged, 'u' as
// \u00XX (control characters, and the HTML-significant <, > and & so that
// answers can be embedded in HTML safely), else the letter after a backslash.
constexpr std::array<char, 128> kAsciiEscape = [] {
  std::array<char, 128> t{};
  // This must run before the assignments below, which replace 'u' where a short escape exists: a
  // line feed ends as 'n', while 0x01 stays 'u'.
  for (int b = 0; b < 0x20; ++b) t[b] = 'u';
  t['<'] = t['>'] = t['&'] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['\b'] = 'b';
  t['\f'] = 'f';
  return t;
}();

// The bytes that go out as they are, without a look at what follows; the
// second table for text that never meets HTML, where <, > and & stay raw.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 0x80; ++b) t[b] = kAsciiEscape[b] == 0;
  return t;
}();
constexpr std::array<bool, 256> kPlainRawHtml = [] {
  std::array<bool, 256> t = kPlain;
  t['<'] = t['>'] = t['&'] = true;
  return t;
}();

}  // namespace

namespace {

// s escaped, without the quotes.
void appendEscaped(std::string& out, std::string_view s, const std::array<bool, 256>& plain) {
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  auto flush = [&](size_t upTo) { out.append(s.data() + run, upTo - run); };
  for (size_t i = 0; i < s.size();) {
    while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {  // an ASCII byte that is not plain: escaped
      flush(i);
      if (const char esc = kAsciiEscape[b]; esc == 'u') {
        const char u[] = {'\\', 'u', '0', '0', base::HexDigit(b >> 4), base::HexDigit(b & 15)};
        out.append(u, sizeof u);
      } else {
        const char e[] = {'\\', esc};
        out.append(e, sizeof e);
      }
      run = ++i;
      continue;
    }
    size_t len;
    char32_t c = base::DecodeUtf8(s, i, len);
    if (c == 0xFFFD && len == 1) {  // not valid UTF-8
      flush(i);
      out += "\\ufffd";
      run = i + 1;
    } else if (c == 0x2028 || c == 0x2029) {  // JavaScript line terminators
      flush(i);
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
      run = i + len;
    }
    i += len;
  }
  flush(s.size());
}

// A long text is written in slices of this many bytes, cut between
// characters, with the fiber's turn given between them: a whole answer of
// many megabytes holds its loop for no more than a slice's writing.
constexpr size_t kWriteSlice = size_t{1} << 20;

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, HtmlText html) {
  const auto& plain = html == HtmlText::kEscaped ? kPlain : kPlainRawHtml;
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  while (s.size() > kWriteSlice) {
    size_t cut = kWriteSlice;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = kWriteSlice;  // no character starts here: bytes as they are
    appendEscaped(out, s.substr(0, cut), plain);
    s.remove_prefix(cut);
    runtime::GiveTurn();
  }
  appendEscaped(out, s, plain);
  out += '"';
}

// Appends v so that it reads back as the same double, or returns false with out untouched for NaN
// and the infinities, which JSON cannot express.
bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // A whole number below 2^53 is its own shortest exact form (the common
  // case: counts, limits, timestamps); -0 keeps its sign.
  if (constexpr double kExact = 9007199254740992.0; std::fabs(v) < kExact && v == std::trunc(v)) {
    if (v == 0 && std::signbit(v)) {
      out += "-0";
      return true;
    }
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out.append(buf, r.ptr);
    return true;
  }
  // The shortest digits that read back exactly, from the scientific form
  // ("d.ddde[+-]xx"); then laid out as plain decimal or exponent form.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  std::string_view expText = sci.substr(e + 1);
  // from_chars accepts a minus but no plus; with the plus left in, exp10 would stay 0.
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exp10);
  double a = std::fabs(v);
  // Plain notation in [1e-6, 1e21) and for zero; exponent form elsewhere.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // mant still carries the sign. to_chars gives the exponent at least two digits, and the trip
    // through int drops the padding: 1e-07 goes out as 1e-7.
    out.append(mant);
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    out += std::to_string(exp10 < 0 ? -exp10 : exp10);
    return true;
  }
  bool neg = mant.front() == '-';
  if (neg) {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  if (a == 0) {
    out += '0';
    return true;
  }
  // digits d1 d2 ... dn represent d1.d2...dn x 10^exp10.
  int point = exp10 + 1;  // digits before the decimal point
  // 0.00123 is 1.23e-03: point is -2, so two zeros come between "0." and 123.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // 1234.5 is 1.2345e+03: point is 4, which splits 12345 into 1234 and 5.
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return true;
}

bool JsonWriter::fail() {
  full_ = true;
  error_ = "json: output exceeds " + std::to_string(limit_) + " bytes";
  errorKind_ = ErrorKind::kTooLarge;
  return true;
}

void JsonWriter::newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Called before any part of a value is written. The value after a key adds nothing, because Key
// has already come through here and counted the member.
void JsonWriter::beginValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (indent_) newline(counts_.size());
}

void JsonWriter::BeginObject() {
  if (full()) return;
  beginValue();
  out_ += '{';
  // Pushed after beginValue, so that the object counts as an entry of its parent and not of
  // itself.
  counts_.push_back(0);
}

// Needs an open container, as back() is read unchecked. The stack does not tell objects from
// arrays, so pairing Begin and End is up to the caller. An empty object stays {} even when
// indenting.
void JsonWriter::EndObject() {
  if (full()) return;
  if (counts_.back() > 0 && indent_) newline(counts_.size() - 1);
  counts_.pop_back();
  out_ += '}';
}

void JsonWriter::BeginArray() {
  if (full()) return;
  beginValue();
  out_ += '[';
  counts_.push_back(0);
}

void JsonWriter::EndArray() {
  if (full()) return;
  if (counts_.back() > 0 && indent_) newline(counts_.size() - 1);
  counts_.pop_back();
  out_ += ']';
}

void JsonWriter::Key(std::string_view key) {
  if (full()) return;
  beginValue();
  AppendQuoted(out_, key, html_);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::String(std::string_view s) {
  if (full()) return;
  beginValue();
  AppendQuoted(out_, s, html_);
}

void JsonWriter::Int(int64_t v) {
  if (full()) return;
  beginValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  if (full()) return;
  beginValue();
  if (!AppendDouble(out_, v)) {
    // The first bad number is the one kept; the null below keeps the text well formed while
    // writing goes on.
    if (error_.empty()) {
      error_ = std::string("json: unsupported value: ") +
               (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    }
    out_ += "null";
  }
}

void JsonWriter::Bool(bool v) {
  if (full()) return;
  beginValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  if (full()) return;
  beginValue();
  out_ += "null";
}

// Walks v with a stack of its own rather than by recursion: a request's
// nesting depth is the client's choice, and a connection's fiber stack is
// not sized for a frame per level of it.
void JsonWriter::Value(const JsonValue& v) {
  struct Level {
    const boost::json::array* array = nullptr;  // else an object's members
    std::vector<const boost::json::key_value_pair*> members;
    size_t next = 0;
  };
  std::vector<Level> open;
  const JsonValue* value = &v;
  for (;;) {
    if (value != nullptr) {
      switch (value->kind()) {
        case boost::json::kind::null:
          Null();
          break;
        case boost::json::kind::bool_:
          Bool(value->get_bool());
          break;
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
          Double(NumberValue(*value));
          break;
        case boost::json::kind::string: {
          const auto& s = value->get_string();
          String(std::string_view(s.data(), s.size()));
          break;
        }
        case boost::json::kind::array:
          BeginArray();
          open.push_back({&value->get_array(), {}, 0});
          break;
        case boost::json::kind::object: {
          const auto& obj = value->get_object();
          Level level;
          level.members.reserve(obj.size());
          for (const auto& kv : obj) level.members.push_back(&kv);
          std::sort(level.members.begin(), level.members.end(), [](const auto* a, const auto* b) {
            return std::string_view(a->key().data(), a->key().size()) <
                   std::string_view(b->key().data(), b->key().size());
          });
          BeginObject();
          open.push_back(std::move(level));
          break;
        }
      }
      value = nullptr;
    }
    if (open.empty()) return;
    Level& top = open.back();
    if (top.array != nullptr) {
      if (top.next < top.array->size()) {
        value = &(*top.array)[top.next++];
        continue;
      }
      EndArray();
    } else {
      if (top.next < top.members.size()) {
        const auto* kv = top.members[top.next++];
        Key(std::string_view(kv->key().data(), kv->key().size()));
        value = &kv->value();
        continue;
      }
      EndObject();
    }
    open.pop_back();
  }
}

Status JsonWriter::status() const {
  if (error_.empty()) return Status::Ok();
  return Error(error_, errorKind_);
}

void WriteMember(JsonWriter& w, std::string_view key, std::string_view text) {
  w.Key(key);
  w.String(text);
}

void WriteMember(JsonWriter& w, std::string_view key, int64_t n) {
  w.Key(key);
  w.Int(n);
}

void WriteMemberOrNull(JsonWriter& w, std::string_view key, std::string_view text) {
  w.Key(key);
  if (text.empty()) {
    w.Null();
  } else {
    w.String(text);
  }
}

namespace {
Result<std::string> encode(const JsonValue& v, bool indent) {
  std::string out;
  JsonWriter w(out, indent);
  w.Value(v);
  if (auto st = w.status(); !st) return st.error();
  return out;
}
}  // namespace

Result<std::string> EncodeCompact(const JsonValue& v) { return encode(v, false); }
Result<std::string> EncodeIndented(const JsonValue& v) { return encode(v, true); }

}  // namespace tavrin::api
