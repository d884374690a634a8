// Reading JSON into records, member by member in document order.
//
// A record type is described by a table of fields (Field<Rec>), each under its
// JSON key. A member fills the field whose key equals the member's key, else
// one whose key equals it ignoring letter case; a member that matches no field
// is skipped unread, whatever it holds (a number too large for any field
// included). Members are applied in the order they come, so when one field is
// given twice, or under two spellings, the later member counts; a later null
// leaves what an earlier member gave (see the field readers). A value of the
// wrong kind for its field fails the whole reading.
//
// A field is read in one of three ways:
// - whole: the member's value is built as a generic value and handed to the
//   field's reader (texts, numbers, booleans, generic values, a text or a list
//   of texts, ...);
// - member by member: a nested record, or a list of records, whose elements
//   are read like the record itself. A list member replaces the list;
// - as one text (a message's content): a list is joined as it is parsed,
//   its text elements and the "text" members of its objects (the last of
//   them, as in a generic value) one after the other, everything else in it
//   skipped; the joined text is handed to the reader. Any other value is read
//   whole. A list of many small parts then costs its text, not a generic
//   value per part.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

namespace tavrin::api {

// One record being filled, as the reader sees it. Field handles are indexes
// into the record's field table.
class RecordSink {
 public:
  enum class Shape { kWhole, kRecord, kList, kJoinedText };

  virtual ~RecordSink() = default;
  // The field a member of this key fills, or -1.
  virtual int Find(std::string_view key) const = 0;
  virtual Shape ShapeOf(int field) const = 0;
  virtual std::string_view KeyOf(int field) const = 0;
  // kWhole, kJoinedText: applies the field's reader to the member's value,
  // which the reader may take.
  virtual Status Read(int field, JsonValue& v) = 0;
  // kRecord: the nested record. kList: a new element at the end of the list.
  virtual std::unique_ptr<RecordSink> Nested(int field) = 0;
  // kList: empties the list.
  virtual void Clear(int field) = 0;
  // The record has been read to its end (an empty list element at once):
  // a sink that keeps its record elsewhere takes it now.
  virtual void End() {}
};

// One field of a record type Rec. Exactly one of read, take and nested is
// set; a list also sets clear. take is read for a value the field keeps: it
// may move the value out instead of copying it; joined makes it read as one
// text.
template <class Rec>
struct Field {
  std::string_view key;
  Status (*read)(const JsonValue& v, Rec& rec) = nullptr;
  std::unique_ptr<RecordSink> (*nested)(Rec& rec) = nullptr;
  void (*clear)(Rec& rec) = nullptr;
  Status (*take)(JsonValue& v, Rec& rec) = nullptr;
  bool joined = false;
};

// The sink of a record of type Rec described by fields (a table that outlives
// the sink).
template <class Rec, size_t N>
class RecordOf : public RecordSink {
 public:
  RecordOf(Rec& rec, const Field<Rec> (&fields)[N]) : rec_(rec), fields_(fields) {}

  int Find(std::string_view key) const override {
    for (size_t i = 0; i < N; ++i) {
      if (fields_[i].key == key) return static_cast<int>(i);
    }
    std::string lowered = base::ToLower(key);
    for (size_t i = 0; i < N; ++i) {
      if (fields_[i].key == lowered) return static_cast<int>(i);
    }
    return -1;
  }
  Shape ShapeOf(int field) const override {
    const Field<Rec>& f = fields_[field];
    if (f.joined) return Shape::kJoinedText;
    if (f.read != nullptr || f.take != nullptr) return Shape::kWhole;
    return f.clear != nullptr ? Shape::kList : Shape::kRecord;
  }
  std::string_view KeyOf(int field) const override { return fields_[field].key; }
  Status Read(int field, JsonValue& v) override {
    const Field<Rec>& f = fields_[field];
    return f.take != nullptr ? f.take(v, rec_) : f.read(v, rec_);
  }
  std::unique_ptr<RecordSink> Nested(int field) override { return fields_[field].nested(rec_); }
  void Clear(int field) override { fields_[field].clear(rec_); }

 private:
  Rec& rec_;
  const Field<Rec> (&fields_)[N];
};

// The sink of rec, for a nested field's table entry.
template <class Rec, size_t N>
std::unique_ptr<RecordSink> SinkOf(Rec& rec, const Field<Rec> (&fields)[N]) {
  return std::make_unique<RecordOf<Rec, N>>(rec, fields);
}

// Reads the first JSON value of input (as ReadFirstValue: what follows is not
// examined; "EOF" for empty input) into the record of root: an object is read
// member by member, null leaves the record as it is, any other value fails
// ("... into field \"<name>\" of type object"). Nesting deeper than maxDepth
// fails.
Status ReadRecord(std::string_view input, RecordSink& root, std::string_view name,
                  size_t maxDepth = kMaxJsonDepth);

template <class Rec, size_t N>
Status ReadRecord(std::string_view input, Rec& rec, const Field<Rec> (&fields)[N],
                  std::string_view name, size_t maxDepth = kMaxJsonDepth) {
  RecordOf<Rec, N> root(rec, fields);
  return ReadRecord(input, root, name, maxDepth);
}

// A record of type Rec read from input as ReadRecord reads it, or its failure.
template <class Rec, size_t N>
Result<Rec> DecodeRecord(std::string_view input, const Field<Rec> (&fields)[N],
                         std::string_view name, size_t maxDepth = kMaxJsonDepth) {
  Rec rec;
  if (Status st = ReadRecord(input, rec, fields, name, maxDepth); !st) return st.error();
  return rec;
}

// Field readers for whole values. null leaves a text, integer or boolean
// unchanged and makes an optional value absent; a value of another kind fails
// ("json: cannot unmarshal number into field \"model\" of type string"). An
// integer takes only an integer literal within int64 (100.0, 1e2 and "100"
// are of the wrong kind); a double takes any number.
Status ReadText(const JsonValue& v, std::string& out, std::string_view field);
Status ReadInt(const JsonValue& v, int64_t& out, std::string_view field);
Status ReadOptionalInt(const JsonValue& v, std::optional<int64_t>& out, std::string_view field);
Status ReadBool(const JsonValue& v, bool& out, std::string_view field);
Status ReadOptionalBool(const JsonValue& v, std::optional<bool>& out, std::string_view field);
Status ReadOptionalDouble(const JsonValue& v, std::optional<double>& out, std::string_view field);

// A list of stop texts (null: none). Empty texts stop nothing and are
// dropped; an element that is not a text fails as field's.
Status ReadStopList(const JsonValue& v, std::vector<std::string>& out, std::string_view field);

// Keeps the member's value as it is (null included), for fields read later.
Status ReadValue(const JsonValue& v, JsonValue& out);
// The same, taking the value instead of copying it (for a Field's take).
Status TakeValue(JsonValue& v, JsonValue& out);
// Keeps a text, a list (of content blocks, of input items) or null; any other
// value fails as a field that takes an array.
Status ReadTextOrArray(const JsonValue& v, JsonValue& out, std::string_view field);
// The same, taking the value instead of copying it (for a Field's take).
Status TakeTextOrArray(JsonValue& v, JsonValue& out, std::string_view field);

// The member of o under key, matched as record fields are: the exact key, else
// the key ignoring letter case; nullptr when there is none.
const JsonValue* MemberOf(const boost::json::object& o, std::string_view key);
// The text member of o under key ("" when absent or null), or the failure of
// a value of another kind.
Result<std::string> TextMember(const boost::json::object& o, std::string_view key);

// The failure of a value of v's kind in a field that takes type.
Error WrongKind(const JsonValue& v, std::string_view field, std::string_view type);

}  // namespace tavrin::api
