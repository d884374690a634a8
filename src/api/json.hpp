// The JSON rules of the OpenAI wire format, in one place: how tavrin reads JSON
// (clients' requests, the Space's replies, JSON inside model text) and how it
// writes it (answers, the Space payload, the tools prompt).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrin::api {

// A generic JSON value: null, boolean, number, text, list or object. The reader
// may hold a number as int64, uint64 or double; everywhere outside record
// decoding a number means its double value, and the writer prints it as one
// (12345678901234567890 is written 12345678901234567000). Object members are
// unordered; the writer sorts them by key. Null and "absent" are the same.
using JsonValue = boost::json::value;

// Nesting deeper than this is rejected: the Space's replies and JSON inside
// model text may nest this deep (the limit matches common JSON libraries'
// default and is far beyond real payloads). Clients' requests have a lower
// limit of their own (kMaxRequestDepth, records.hpp).
inline constexpr size_t kMaxJsonDepth = 10000;

// Reads the first JSON value of input: white space is skipped, one value is
// read, and what follows is not examined. Empty input (or only white space)
// fails with "EOF"; input that ends inside the value fails with "unexpected EOF";
// nesting deeper than maxDepth fails.
// Bytes that are not valid UTF-8 and unpaired \u surrogates in texts become U+FFFD.
Result<JsonValue> ReadFirstValue(std::string_view input, size_t maxDepth = kMaxJsonDepth);

// Reads a text that must hold exactly one JSON value, with only white space
// around it. Same text rules as ReadFirstValue. The value lives in storage
// (the default heap when none): a caller that only looks into a document can
// read it into an arena and drop it whole (boost::json::monotonic_resource).
Result<JsonValue> ReadWhole(std::string_view text, size_t maxDepth = kMaxJsonDepth,
                            boost::json::storage_ptr storage = {});

// The double value of a number (int64, uint64 or double); 0 for non-numbers.
double NumberValue(const JsonValue& v);

// How a text's <, > and & are written: as \u003c, \u003e and \u0026, so
// that a client may put the JSON into an HTML page as it is (what answers
// do), or raw, where the JSON goes only to a JSON reader (the Space's call
// body: Gradio reads either alike, and a raw byte costs one byte, not six).
enum class HtmlText { kEscaped, kRaw };

// Writes JSON text into a string, compact or indented (two blanks per level,
// "{}" and "[]" for empty containers, "key": value).
// Texts are escaped as the wire format requires (<, > and & as \u003c etc.
// unless html is kRaw, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd).
// Doubles are written in the shortest form that reads back exactly (1, 0.7,
// 1e+21, 1.5e-7). A NaN or an infinity cannot be written: it marks the writer
// failed.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool indent = false, HtmlText html = HtmlText::kEscaped)
      : out_(out), indent_(indent), html_(html) {}

  void BeginObject();
  void EndObject();
  // The key of the next object member; the member's value follows.
  void Key(std::string_view key);
  void BeginArray();
  void EndArray();
  void String(std::string_view s);
  void Int(int64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A generic value: object members sorted by key in byte order, numbers as doubles.
  void Value(const JsonValue& v);

  // Bounds the output: once it holds more than maxBytes, the writer fails
  // ("json: output exceeds N bytes", kind kTooLarge) and writes nothing more,
  // so a value whose encoding would be huge costs at most about maxBytes.
  void SetLimit(size_t maxBytes) { limit_ = maxBytes; }

  // Ok, or the first fault ("json: unsupported value: NaN").
  Status status() const;

 private:
  void beginValue();
  void newline(size_t depth);
  // True once the output has grown past the limit (and the writer failed).
  bool full() { return full_ || (out_.size() > limit_ && fail()); }
  bool fail();  // marks the writer full; true

  std::string& out_;
  bool indent_;
  HtmlText html_;
  std::vector<int> counts_;  // members written so far, per open container
  bool afterKey_ = false;
  size_t limit_ = std::string::npos;
  bool full_ = false;
  std::string error_;
  ErrorKind errorKind_ = ErrorKind::kOther;
};

// One object member: the key, then its value.
void WriteMember(JsonWriter& w, std::string_view key, std::string_view text);
void WriteMember(JsonWriter& w, std::string_view key, int64_t n);
// A text member, null when the text is empty.
void WriteMemberOrNull(JsonWriter& w, std::string_view key, std::string_view text);

// The compact encoding of a generic value (no line feed at the end).
Result<std::string> EncodeCompact(const JsonValue& v);
// The indented encoding (two blanks per level).
Result<std::string> EncodeIndented(const JsonValue& v);

// Appends s as a JSON string literal, quotes included.
void AppendQuoted(std::string& out, std::string_view s, HtmlText html = HtmlText::kEscaped);
// Appends the shortest text that reads back to v; false for NaN and infinities.
bool AppendDouble(std::string& out, double v);

}  // namespace tavrin::api
