// The record reader drives Boost.JSON's SAX parser with a stack of frames,
// one for each open record, list of records, value being built or value
// being skipped, so that members are applied in document order as they are
// parsed and skipped members are never built.
#include "api/record_reader.hpp"

#include <utility>
#include <vector>

#include "api/json_parse.hpp"

namespace tavrin::api {
namespace {

namespace bj = boost::json;

enum class Kind { kObject, kArray, kString, kNumber, kBool, kNull };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kBool:
      return "bool";
    case Kind::kNull:
      return "null";
  }
  return "value";
}

Kind kindOf(const JsonValue& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return Kind::kNull;
    case bj::kind::bool_:
      return Kind::kBool;
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return Kind::kNumber;
    case bj::kind::string:
      return Kind::kString;
    case bj::kind::array:
      return Kind::kArray;
    case bj::kind::object:
      return Kind::kObject;
  }
  return Kind::kNull;
}

Error wrongKind(Kind k, std::string_view field, std::string_view type) {
  std::string msg = "json: cannot unmarshal ";
  msg += kindName(k);
  msg += " into field \"";
  msg += field;
  msg += "\" of type ";
  msg += type;
  return Error(std::move(msg));
}

// The parser's handler. Each value is routed by the frame it begins in:
// - top: the root record (an object), or null;
// - record: by the field of the member's key: built whole and read, read as a
//   nested record or list, or skipped when no field matches;
// - list: a new element record, or null for an empty element;
// - build: part of a value being built whole;
// - skip: part of a value being skipped;
// - join: an element of a list being read as one text;
// - part: a member of an object in such a list.
class RecordHandler {
 public:
  static constexpr size_t max_object_size = detail::ValueBuilder::max_object_size;
  static constexpr size_t max_array_size = detail::ValueBuilder::max_array_size;
  static constexpr size_t max_key_size = detail::ValueBuilder::max_key_size;
  static constexpr size_t max_string_size = detail::ValueBuilder::max_string_size;

  RecordHandler(RecordSink& root, std::string_view name, size_t inputSize)
      : rootName_(name), remaining_(inputSize) {
    frames_.reserve(8);  // a chat request nests about five deep
    frames_.push_back(Frame{Frame::kTop, &root, nullptr, -1, 0});
  }

  // The bytes of the input left before the slice the parser reads next.
  void Remaining(size_t n) { remaining_ = n; }

  // The reading's own fault (a value of the wrong kind), when it stopped the parser.
  const std::optional<Error>& fault() const { return fault_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code& ec) { return beginContainer(Kind::kObject, ec); }
  bool on_array_begin(bj::error_code& ec) { return beginContainer(Kind::kArray, ec); }
  bool on_object_end(size_t n, bj::error_code& ec) {
    return endContainer(ec, [&] { return builder_.on_object_end(n, ec); });
  }
  bool on_array_end(size_t n, bj::error_code& ec) {
    return endContainer(ec, [&] { return builder_.on_array_end(n, ec); });
  }

  bool on_key_part(bj::string_view s, size_t n, bj::error_code& ec) {
    Frame& f = frames_.back();
    if (f.kind == Frame::kBuild) return builder_.on_key_part(s, n, ec);
    if (f.kind == Frame::kRecord || f.kind == Frame::kPart) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, size_t n, bj::error_code& ec) {
    Frame& f = frames_.back();
    if (f.kind == Frame::kBuild) return builder_.on_key(s, n, ec);
    if (f.kind == Frame::kRecord || f.kind == Frame::kPart) {
      key_.append(s.data(), s.size());
      // A part's "text" member: matched exactly, as a generic value's lookup is.
      f.field = f.kind == Frame::kPart ? static_cast<int>(key_ == "text") : f.sink->Find(key_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(bj::string_view s, size_t n, bj::error_code& ec) {
    if (!beginScalar(Kind::kString, ec)) return false;
    if (capture_ != nullptr) {
      // A text that comes in parts (it spans the parser's slices) gets room
      // for the rest of the input at once: it then never moves as it grows,
      // which would hold it twice; the room it does not fill is never
      // touched, and is given back when the text ends (fitted).
      if (capture_->empty()) capture_->reserve(remaining_);
      capture_->append(s);
      roomy_ = true;
    }
    return !building_ || builder_.on_string_part(s, n, ec);
  }
  bool on_string(bj::string_view s, size_t n, bj::error_code& ec) {
    if (!beginScalar(Kind::kString, ec)) return false;
    if (capture_ != nullptr) {
      capture_->append(s);
      if (std::exchange(roomy_, false)) fitted(*capture_);
    }
    if (building_ && !builder_.on_string(s, n, ec)) return false;
    return endScalar(ec);
  }
  bool on_number_part(bj::string_view s, bj::error_code& ec) {
    if (!beginScalar(Kind::kNumber, ec)) return false;
    if (joining_ > 0 && !building_) joinedNumber_.append(s.data(), s.size());
    return !building_ || builder_.on_number_part(s, ec);
  }
  bool on_int64(int64_t i, bj::string_view s, bj::error_code& ec) {
    if (!beginScalar(Kind::kNumber, ec)) return false;
    joinedNumber_.clear();
    if (building_ && !builder_.on_int64(i, s, ec)) return false;
    return endScalar(ec);
  }
  bool on_uint64(uint64_t u, bj::string_view s, bj::error_code& ec) {
    if (!beginScalar(Kind::kNumber, ec)) return false;
    joinedNumber_.clear();
    if (building_ && !builder_.on_uint64(u, s, ec)) return false;
    return endScalar(ec);
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    if (!beginScalar(Kind::kNumber, ec)) return false;
    if (joining_ > 0 && !building_) {
      // What the joined list skips is held to the rules of a generic value:
      // a number too large for a double is refused there too.
      joinedNumber_.append(s.data(), s.size());
      double v = 0;
      bool fits = detail::ReadDouble(joinedNumber_, v);
      joinedNumber_.clear();
      if (!fits) {
        ec = bj::error::exponent_overflow;
        return false;
      }
    }
    if (building_ && !builder_.on_double(d, s, ec)) return false;
    return endScalar(ec);
  }
  bool on_bool(bool b, bj::error_code& ec) {
    if (!beginScalar(Kind::kBool, ec)) return false;
    if (building_ && !builder_.on_bool(b, ec)) return false;
    return endScalar(ec);
  }
  bool on_null(bj::error_code& ec) {
    if (!beginScalar(Kind::kNull, ec)) return false;
    if (building_ && !builder_.on_null(ec)) return false;
    return endScalar(ec);
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  struct Frame {
    enum Type { kTop, kRecord, kList, kBuild, kSkip, kJoin, kPart } kind;
    // top, record: the record; list, join: the record holding it
    RecordSink* sink;
    std::unique_ptr<RecordSink> owned;  // a nested record's sink
    // record: the current member's field; list, join: the list's field;
    // part: 1 while the member is "text"
    int field;
    size_t depth;  // build, skip: containers open inside the value
  };

  // What a value beginning now in the innermost frame goes to; kText: a
  // text joined to the list's text (an element of its own, or a part's
  // "text" member).
  enum class Route { kBuild, kSkip, kRecord, kList, kJoin, kPart, kText, kDone };

  Route route(Kind k, bj::error_code& ec) {
    Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::kBuild:
        return Route::kBuild;
      case Frame::kSkip:
        return Route::kSkip;
      case Frame::kJoin:
        if (k == Kind::kString) return Route::kText;
        return k == Kind::kObject ? Route::kPart : Route::kSkip;
      case Frame::kPart:
        if (k == Kind::kString && f.field == 1) return Route::kText;
        // A later "text" member of another kind leaves the part no text.
        if (f.field == 1) partHasText_ = false;
        return Route::kSkip;
      case Frame::kTop:
        if (k == Kind::kObject) return Route::kRecord;
        if (k == Kind::kNull) return Route::kDone;
        return fail(wrongKind(k, rootName_, "object"), ec);
      case Frame::kList:
        if (k == Kind::kObject) return Route::kRecord;
        if (k == Kind::kNull) {  // an empty element
          f.sink->Nested(f.field)->End();
          return Route::kDone;
        }
        return fail(wrongKind(k, f.sink->KeyOf(f.field), "object"), ec);
      case Frame::kRecord:
        break;
    }
    if (f.field < 0) return Route::kSkip;
    switch (f.sink->ShapeOf(f.field)) {
      case RecordSink::Shape::kWhole:
        return Route::kBuild;
      case RecordSink::Shape::kJoinedText:
        return k == Kind::kArray ? Route::kJoin : Route::kBuild;
      case RecordSink::Shape::kRecord:
        if (k == Kind::kObject) return Route::kRecord;
        if (k == Kind::kNull) return Route::kDone;  // the record stays as it is
        return fail(wrongKind(k, f.sink->KeyOf(f.field), "object"), ec);
      case RecordSink::Shape::kList:
        if (k == Kind::kArray) {
          f.sink->Clear(f.field);
          return Route::kList;
        }
        if (k == Kind::kNull) {
          f.sink->Clear(f.field);
          return Route::kDone;
        }
        return fail(wrongKind(k, f.sink->KeyOf(f.field), "array"), ec);
    }
    return Route::kSkip;
  }

  Route fail(Error e, bj::error_code& ec) {
    fault_ = std::move(e);
    ec = bj::error::syntax;  // stops the parser; fault_ is what is reported
    return Route::kDone;
  }

  bool beginContainer(Kind k, bj::error_code& ec) {
    Frame& f = frames_.back();
    switch (route(k, ec)) {
      case Route::kBuild:
        if (f.kind == Frame::kBuild) {
          ++f.depth;
        } else {
          builder_.st.reset();
          frames_.push_back(Frame{Frame::kBuild, nullptr, nullptr, -1, 1});
        }
        return k == Kind::kObject ? builder_.on_object_begin(ec) : builder_.on_array_begin(ec);
      case Route::kSkip:
        if (f.kind == Frame::kSkip) {
          ++f.depth;
        } else {
          frames_.push_back(Frame{Frame::kSkip, nullptr, nullptr, -1, 1});
        }
        return true;
      case Route::kRecord: {
        std::unique_ptr<RecordSink> nested;
        RecordSink* sink = f.sink;
        if (f.kind != Frame::kTop) {
          nested = f.sink->Nested(f.field);
          sink = nested.get();
        }
        frames_.push_back(Frame{Frame::kRecord, sink, std::move(nested), -1, 0});
        return true;
      }
      case Route::kList:
        frames_.push_back(Frame{Frame::kList, f.sink, nullptr, f.field, 0});
        return true;
      case Route::kJoin:
        joined_.clear();
        ++joining_;
        frames_.push_back(Frame{Frame::kJoin, f.sink, nullptr, f.field, 0});
        return true;
      case Route::kPart:
        part_.clear();
        partHasText_ = false;
        frames_.push_back(Frame{Frame::kPart, nullptr, nullptr, 0, 0});
        return true;
      case Route::kText:
      case Route::kDone:
        return !ec;
    }
    return true;
  }

  template <class EndBuilt>
  bool endContainer(bj::error_code& ec, EndBuilt endBuilt) {
    Frame& f = frames_.back();
    if (f.kind == Frame::kBuild) {
      if (!endBuilt()) return false;
      if (--f.depth > 0) return true;
      frames_.pop_back();
      return deliver(ec);
    }
    if (f.kind == Frame::kSkip && --f.depth > 0) return true;
    if (f.kind == Frame::kPart) {
      if (partHasText_ && joined_.empty()) {
        std::swap(joined_, part_);  // a list of one long part: not copied
      } else if (partHasText_) {
        joined_.append(part_);
      }
      frames_.pop_back();
      return true;
    }
    if (f.kind == Frame::kJoin) {
      --joining_;
      frames_.pop_back();
      JsonValue v(std::exchange(joined_, bj::string()));
      return readValue(v, ec);
    }
    if (f.kind == Frame::kRecord) f.sink->End();
    frames_.pop_back();  // a skipped value, a record or a list ends
    return true;
  }

  // Called by every scalar event, parts included: routes the scalar at its
  // first event and sets building_ for the events that follow.
  bool beginScalar(Kind k, bj::error_code& ec) {
    if (inScalar_) return true;
    inScalar_ = true;
    switch (route(k, ec)) {
      case Route::kBuild:
        // A text of a whole field is read straight into its value.
        if (k == Kind::kString && frames_.back().kind != Frame::kBuild) {
          building_ = false;
          capture_ = &whole_;
          return true;
        }
        building_ = true;
        // A scalar of a whole field is a value of its own; inside a value
        // being built it joins that value.
        if (frames_.back().kind != Frame::kBuild) builder_.st.reset();
        return true;
      case Route::kText:
        building_ = false;
        if (frames_.back().kind == Frame::kPart) {
          part_.clear();  // the last "text" member counts
          partHasText_ = true;
          capture_ = &part_;
        } else {
          capture_ = &joined_;
        }
        return true;
      case Route::kDone:
        if (ec) return false;
        [[fallthrough]];
      default:
        building_ = false;
        return true;
    }
  }

  // After a scalar's last event: closes it, and delivers a scalar read whole.
  bool endScalar(bj::error_code& ec) {
    bool built = building_;
    bool whole = capture_ == &whole_;
    inScalar_ = false;
    building_ = false;
    capture_ = nullptr;
    if (whole) {
      JsonValue v(std::exchange(whole_, bj::string()));
      return readValue(v, ec);
    }
    if (!built || frames_.back().kind == Frame::kBuild) return true;
    return deliver(ec);
  }

  // A value built whole is complete: its field reads it.
  bool deliver(bj::error_code& ec) {
    JsonValue v = builder_.st.release();
    return readValue(v, ec);
  }
  bool readValue(JsonValue& v, bj::error_code& ec) {
    Frame& f = frames_.back();
    if (Status st = f.sink->Read(f.field, v); !st) {
      fail(st.error(), ec);
      return false;
    }
    return true;
  }

  std::string_view rootName_;
  std::vector<Frame> frames_;
  detail::ValueBuilder builder_;
  std::string key_;                // a record member's key, when it comes in parts
  bool inScalar_ = false;          // between a scalar's first and last event
  bool building_ = false;          // ... and that scalar goes to the builder
  bj::string* capture_ = nullptr;  // ... or that text to the joined text
  bj::string joined_;              // the text of the list being joined
  bj::string part_;                // the "text" of the part being read
  bj::string whole_;               // the text of a whole field being read
  size_t remaining_;               // of the input, from the current slice on
  bool roomy_ = false;             // the text being captured got room for the rest
  // Gives back the room a text in parts did not fill, when that is much:
  // the copy is then of a text far shorter than the room it leaves. (Not
  // shrink_to_fit: Boost 1.81's copies the wrong bytes into a short text.)
  static void fitted(bj::string& text) {
    constexpr size_t kSlack = size_t{1} << 20;
    if (text.capacity() > 2 * text.size() + kSlack) {
      text = bj::string(std::string_view(text.data(), text.size()));
    }
  }
  bool partHasText_ = false;
  int joining_ = 0;           // 1 while a list is read as one text
  std::string joinedNumber_;  // a skipped number's text in such a list, in parts
  std::optional<Error> fault_;
};

}  // namespace

Status ReadRecord(std::string_view input, RecordSink& root, std::string_view name,
                  size_t maxDepth) {
  size_t start = 0;
  while (start < input.size() && detail::IsJsonSpace(input[start])) ++start;
  if (start == input.size()) return Error("EOF");
  std::string storage;
  std::string_view text = detail::RepairedText(input, storage);

  bj::parse_options opt;
  opt.max_depth = maxDepth;
  bj::basic_parser<RecordHandler> p(opt, root, name, text.size());
  size_t consumed = 0;
  Status st = detail::ParseFirst(p, text, maxDepth, consumed);
  if (p.handler().fault()) return *p.handler().fault();
  return st;
}

Error WrongKind(const JsonValue& v, std::string_view field, std::string_view type) {
  return wrongKind(kindOf(v), field, type);
}

Status ReadText(const JsonValue& v, std::string& out, std::string_view field) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_string()) return WrongKind(v, field, "string");
  out.assign(v.get_string().data(), v.get_string().size());
  return Status::Ok();
}

Status ReadStopList(const JsonValue& v, std::vector<std::string>& out, std::string_view field) {
  out.clear();
  if (v.is_null()) return Status::Ok();
  if (!v.is_array()) return WrongKind(v, field, "array");
  for (const auto& e : v.get_array()) {
    std::string s;
    if (auto st = ReadText(e, s, field); !st) return st;
    if (!s.empty()) out.push_back(std::move(s));
  }
  return Status::Ok();
}

Status ReadInt(const JsonValue& v, int64_t& out, std::string_view field) {
  if (v.is_null()) return Status::Ok();
  if (v.is_int64()) {
    out = v.get_int64();
    return Status::Ok();
  }
  if (v.is_uint64() && v.get_uint64() == 0) {  // the literal -0
    out = 0;
    return Status::Ok();
  }
  if (v.is_uint64()) {
    std::string msg = "json: number " + std::to_string(v.get_uint64());
    msg += " overflows field \"";
    msg += field;
    msg += "\" of type int64";
    return Error(std::move(msg));
  }
  return WrongKind(v, field, "int64");
}

Status ReadOptionalInt(const JsonValue& v, std::optional<int64_t>& out, std::string_view field) {
  if (v.is_null()) {
    out.reset();
    return Status::Ok();
  }
  int64_t n = 0;
  if (auto st = ReadInt(v, n, field); !st) return st;
  out = n;
  return Status::Ok();
}

Status ReadBool(const JsonValue& v, bool& out, std::string_view field) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_bool()) return WrongKind(v, field, "bool");
  out = v.get_bool();
  return Status::Ok();
}

Status ReadOptionalBool(const JsonValue& v, std::optional<bool>& out, std::string_view field) {
  if (v.is_null()) {
    out.reset();
    return Status::Ok();
  }
  if (!v.is_bool()) return WrongKind(v, field, "bool");
  out = v.get_bool();
  return Status::Ok();
}

Status ReadOptionalDouble(const JsonValue& v, std::optional<double>& out, std::string_view field) {
  if (v.is_null()) {
    out.reset();
    return Status::Ok();
  }
  if (!v.is_number()) return WrongKind(v, field, "float64");
  out = NumberValue(v);
  return Status::Ok();
}

Status ReadValue(const JsonValue& v, JsonValue& out) {
  out = v;
  return Status::Ok();
}

Status TakeValue(JsonValue& v, JsonValue& out) {
  out = std::move(v);
  return Status::Ok();
}

Status ReadTextOrArray(const JsonValue& v, JsonValue& out, std::string_view field) {
  if (!v.is_null() && !v.is_string() && !v.is_array()) return WrongKind(v, field, "array");
  out = v;
  return Status::Ok();
}

Status TakeTextOrArray(JsonValue& v, JsonValue& out, std::string_view field) {
  if (!v.is_null() && !v.is_string() && !v.is_array()) return WrongKind(v, field, "array");
  out = std::move(v);
  return Status::Ok();
}

const JsonValue* MemberOf(const bj::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key)) return v;
  for (const auto& kv : o) {
    if (base::ToLower(std::string_view(kv.key().data(), kv.key().size())) == key) {
      return &kv.value();
    }
  }
  return nullptr;
}

Result<std::string> TextMember(const bj::object& o, std::string_view key) {
  std::string out;
  const JsonValue* v = MemberOf(o, key);
  if (v == nullptr) return out;
  if (Status st = ReadText(*v, out, key); !st) return st.error();
  return out;
}

}  // namespace tavrin::api
