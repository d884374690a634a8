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
// A field is read in one of two ways:
// - whole: the member's value is built as a generic value and handed to the
//   field's reader (texts, numbers, booleans, generic values, a text or a list
//   of texts, ...);
// - member by member: a nested record, or a list of records, whose elements
//   are read like the record itself. A list member replaces the list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/json.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

namespace tavrin::api {

// One record being filled, as the reader sees it. Field handles are indexes
// into the record's field table.
class RecordSink {
 public:
  enum class Shape { kWhole, kRecord, kList };

  virtual ~RecordSink() = default;
  // The field a member of this key fills, or -1.
  virtual int Find(std::string_view key) const = 0;
  virtual Shape ShapeOf(int field) const = 0;
  virtual std::string_view KeyOf(int field) const = 0;
  // kWhole: applies the field's reader to the member's value.
  virtual Status Read(int field, const JsonValue& v) = 0;
  // kRecord: the nested record. kList: a new element at the end of the list.
  virtual std::unique_ptr<RecordSink> Nested(int field) = 0;
  // kList: empties the list.
  virtual void Clear(int field) = 0;
};

// One field of a record type Rec. Exactly one of read and nested is set; a
// list also sets clear.
template <class Rec>
struct Field {
  std::string_view key;
  Status (*read)(const JsonValue& v, Rec& rec) = nullptr;
  std::unique_ptr<RecordSink> (*nested)(Rec& rec) = nullptr;
  void (*clear)(Rec& rec) = nullptr;
};

// The sink of a record of type Rec described by fields (a table that outlives
// the sink).
template <class Rec, size_t N>
class RecordOf final : public RecordSink {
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
    if (f.read != nullptr) return Shape::kWhole;
    return f.clear != nullptr ? Shape::kList : Shape::kRecord;
  }
  std::string_view KeyOf(int field) const override { return fields_[field].key; }
  Status Read(int field, const JsonValue& v) override { return fields_[field].read(v, rec_); }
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

// Keeps the member's value as it is (null included), for fields read later.
Status ReadValue(const JsonValue& v, JsonValue& out);
// Keeps a text, a list (of content blocks, of input items) or null; any other
// value fails as a field that takes an array.
Status ReadTextOrArray(const JsonValue& v, JsonValue& out, std::string_view field);

// The member of o under key, matched as record fields are: the exact key, else
// the key ignoring letter case; nullptr when there is none.
const JsonValue* MemberOf(const boost::json::object& o, std::string_view key);
// The text member of o under key ("" when absent or null), or the failure of
// a value of another kind.
Result<std::string> TextMember(const boost::json::object& o, std::string_view key);

// The failure of a value of v's kind in a field that takes type.
Error WrongKind(const JsonValue& v, std::string_view field, std::string_view type);

}  // namespace tavrin::api
