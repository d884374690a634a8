#include "api/compact_response.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <cstring>
#include <vector>

#include "api/response_ids.hpp"
#include "base/text.hpp"

namespace tavrin::api {
namespace {

// The tags. An output item's fields follow its 'o' field and a tool's its
// 'W' field, so neither is nested (no bytes are written twice).
namespace tag {
// The response.
constexpr char kStatus = 's';     // absent: "completed"
constexpr char kError = 'e';      // the error message; absent: no error
constexpr char kErrorCode = 'E';  // absent: "server_error"
constexpr char kNotStored = 'N';  // absent: "store": true
constexpr char kUsage = 'u';      // "input output total reasoning"; absent: all 0
// The settings echoed from the request.
constexpr char kInstructions = 'I';
constexpr char kMaxOutput = 'M';
constexpr char kParallel = 'L';  // "0" or "1"
constexpr char kPrevious = 'P';  // absent: the record's link
constexpr char kEffort = 'R';
constexpr char kTemperature = 'T';
constexpr char kTopP = 'O';
constexpr char kFormatType = 'F';
constexpr char kFormatName = 'A';
constexpr char kFormatSchema = 'S';  // JSON
constexpr char kFormatStrict = 'X';
constexpr char kToolChoice = 'C';  // JSON
constexpr char kTool = 'W';        // a tool, with its type
constexpr char kToolName = 'w';
constexpr char kToolDescription = 'd';
constexpr char kToolParameters = 'j';  // JSON
constexpr char kToolStrict = 'x';
// The output, in order.
constexpr char kItem = 'o';  // an item, with its kind: 'r', 'm' or 'f'
constexpr char kItemText = 't';
constexpr char kItemCallID = 'c';
constexpr char kItemName = 'n';
constexpr char kItemArguments = 'a';
constexpr char kItemInProgress = 'p';
constexpr char kItemIncomplete = 'q';
constexpr char kItemID = 'i';  // absent: the id ItemID gives its place
}  // namespace tag

using Kind = ResponsesOutputItem::Kind;

char kindLetter(Kind k) {
  switch (k) {
    case Kind::kReasoning:
      return 'r';
    case Kind::kMessage:
      return 'm';
    case Kind::kFunctionCall:
      return 'f';
  }
  return 'm';
}

// The prefix the Responses route gives an item of this kind; an item whose
// id is another keeps it.
std::string_view prefixOf(Kind k) {
  switch (k) {
    case Kind::kReasoning:
      return "rs_";
    case Kind::kMessage:
      return "msg_";
    case Kind::kFunctionCall:
      return "fc_";
  }
  return "msg_";
}

class FieldWriter {
 public:
  explicit FieldWriter(std::string& out) : out_(out) {}

  void Text(char t, std::string_view bytes) {
    char head[24];
    head[0] = t;
    char* end = std::to_chars(head + 1, head + sizeof head - 1, bytes.size()).ptr;
    *end++ = ':';
    out_.append(head, end);
    out_.append(bytes);
  }
  void Int(char t, int64_t n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    Text(t, std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  void Flag(char t, bool b) { Text(t, b ? "1" : "0"); }
  // False for a number JSON cannot hold.
  bool Double(char t, double d) {
    std::string text;
    if (!AppendDouble(text, d)) return false;
    Text(t, text);
    return true;
  }
  // As JsonWriter writes it, which reads back to a value written the same.
  bool Json(char t, const JsonValue& v) {
    std::string text;
    JsonWriter w(text);
    w.Value(v);
    if (!w.status()) return false;
    Text(t, text);
    return true;
  }

 private:
  std::string& out_;
};

// A response read back: the response and the settings it echoes.
struct Expanded {
  Expanded() { response.Request = &settings; }
  Expanded(const Expanded&) = delete;
  Expanded& operator=(const Expanded&) = delete;

  ResponsesRequest settings;
  ResponseObject response;
  std::vector<bool> givenID;  // per output item: its id was in the form
};

// A number that is the whole of text, as the form writes it (to_chars).
template <class Number>
bool readNumber(std::string_view text, Number& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool readFlag(std::string_view text, bool& out) {
  if (text != "0" && text != "1") return false;
  out = text == "1";
  return true;
}

bool readJson(std::string_view text, JsonValue& out) {
  auto v = ReadWhole(text);
  if (!v) return false;
  out = std::move(v).value();
  return true;
}

bool readUsage(std::string_view text, ResponsesUsage& u) {
  std::string_view part;
  for (int64_t* n : {&u.InputTokens, &u.OutputTokens, &u.TotalTokens}) {
    if (!base::NextPart(text, ' ', part) || !readNumber(part, *n)) return false;
  }
  return readNumber(text, u.ReasoningTokens);
}

// One field of the form, or false where the bytes are not one.
bool nextField(std::string_view& in, char& t, std::string_view& bytes) {
  if (in.size() < 3) return false;
  t = in[0];
  size_t colon = in.find(':', 1);
  if (colon == std::string_view::npos || colon == 1 || colon > 21) return false;
  size_t n = 0;
  auto [end, ec] = std::from_chars(in.data() + 1, in.data() + colon, n);
  if (ec != std::errc() || end != in.data() + colon || n > in.size() - colon - 1) return false;
  bytes = in.substr(colon + 1, n);
  in.remove_prefix(colon + 1 + n);
  return true;
}

// Reads one field into e; false on one CompactResponse does not write.
bool readField(char t, std::string_view v, Expanded& e) {
  ResponseObject& r = e.response;
  ResponsesRequest& q = e.settings;
  ResponsesTool* tool = q.Tools.empty() ? nullptr : &q.Tools.back();
  ResponsesOutputItem* item = r.Output.empty() ? nullptr : &r.Output.back();
  int64_t n = 0;
  bool b = false;
  double d = 0;
  switch (t) {
    case tag::kStatus:
      r.Status = v;
      return true;
    case tag::kError:
      r.ErrorMessage = std::string(v);
      return true;
    case tag::kErrorCode:
      r.ErrorCode = v;
      return true;
    case tag::kNotStored:
      r.Stored = false;
      return v.empty();
    case tag::kUsage:
      return readUsage(v, r.Usage);
    case tag::kInstructions:
      q.Instructions = v;
      return true;
    case tag::kMaxOutput:
      if (!readNumber(v, n)) return false;
      q.MaxOutputTokens = n;
      return true;
    case tag::kParallel:
      if (!readFlag(v, b)) return false;
      q.ParallelToolCalls = b;
      return true;
    case tag::kPrevious:
      q.PreviousResponseID = v;
      return true;
    case tag::kEffort:
      q.ReasoningEffort = v;
      return true;
    case tag::kTemperature:
      if (!readNumber(v, d)) return false;
      q.Temperature = d;
      return true;
    case tag::kTopP:
      if (!readNumber(v, d)) return false;
      q.TopP = d;
      return true;
    case tag::kFormatType:
      q.TextFormat.Type = v;
      return true;
    case tag::kFormatName:
      q.TextFormat.JsonSchema.Name = v;
      return true;
    case tag::kFormatSchema:
      return readJson(v, q.TextFormat.JsonSchema.Schema);
    case tag::kFormatStrict:
      if (!readFlag(v, b)) return false;
      q.TextFormat.JsonSchema.Strict = b;
      return true;
    case tag::kToolChoice:
      return readJson(v, q.ToolChoice);
    case tag::kTool:
      q.Tools.emplace_back().Type = v;
      return true;
    case tag::kToolName:
      if (tool == nullptr) return false;
      tool->Name = v;
      return true;
    case tag::kToolDescription:
      if (tool == nullptr) return false;
      tool->Description = v;
      return true;
    case tag::kToolParameters:
      return tool != nullptr && readJson(v, tool->Parameters);
    case tag::kToolStrict:
      if (tool == nullptr || !readFlag(v, b)) return false;
      tool->Strict = b;
      return true;
    case tag::kItem: {
      if (v.size() != 1) return false;
      Kind k = v[0] == 'r' ? Kind::kReasoning : v[0] == 'f' ? Kind::kFunctionCall : Kind::kMessage;
      if (kindLetter(k) != v[0]) return false;
      r.Output.emplace_back().kind = k;
      e.givenID.push_back(false);
      return true;
    }
    case tag::kItemText:
      if (item == nullptr) return false;
      item->Text = v;
      return true;
    case tag::kItemCallID:
      if (item == nullptr) return false;
      item->Call.ID = v;
      return true;
    case tag::kItemName:
      if (item == nullptr) return false;
      item->Call.Function.Name = v;
      return true;
    case tag::kItemArguments:
      if (item == nullptr) return false;
      item->Call.Function.Arguments = v;
      return true;
    case tag::kItemInProgress:
      if (item == nullptr || !v.empty()) return false;
      item->InProgress = true;
      return true;
    case tag::kItemIncomplete:
      if (item == nullptr || !v.empty()) return false;
      item->Incomplete = true;
      return true;
    case tag::kItemID:
      if (item == nullptr) return false;
      item->ID = v;
      e.givenID.back() = true;
      return true;
    default:
      return false;
  }
}

Status expand(std::string_view compact, const ResponseHead& head, Expanded& e) {
  const std::string_view id = head.id;
  e.response.ID = id;
  e.settings.PreviousResponseID = head.previous;
  e.response.Status = "completed";
  e.response.Stored = true;
  for (std::string_view in = compact; !in.empty();) {
    char t = 0;
    std::string_view bytes;
    if (!nextField(in, t, bytes) || !readField(t, bytes, e)) {
      return Error("stored response unreadable", ErrorKind::kProtocol);
    }
  }
  for (size_t n = 0; n < e.response.Output.size(); ++n) {
    auto& item = e.response.Output[n];
    if (!e.givenID[n]) item.ID = ItemID(prefixOf(item.kind), id, static_cast<unsigned>(n));
  }
  return Status::Ok();
}

Result<std::string> written(const auto& write) {
  std::string out;
  JsonWriter w(out);
  write(w);
  if (Status st = w.status(); !st) return st.error();
  return out;
}

}  // namespace

Result<std::string> CompactResponse(const ResponseObject& r, std::string_view previous) {
  static const ResponsesRequest kNoRequest;
  const ResponsesRequest& q = r.Request != nullptr ? *r.Request : kNoRequest;
  Error unwritable("response: a setting is not a finite number", ErrorKind::kInvalid);
  // Written once into room for the usual answer: its texts and a few
  // bytes of framing per field.
  size_t texts = q.Instructions.size() + 128;
  for (const auto& item : r.Output) {
    texts += item.Text.size() + item.Call.Function.Arguments.size() + item.Call.ID.size() +
             item.Call.Function.Name.size() + 32;
  }
  std::string out;
  out.reserve(texts);
  FieldWriter f(out);
  if (r.Status != "completed") f.Text(tag::kStatus, r.Status);
  if (r.ErrorMessage) f.Text(tag::kError, *r.ErrorMessage);
  if (r.ErrorCode != "server_error") f.Text(tag::kErrorCode, r.ErrorCode);
  if (!r.Stored) f.Text(tag::kNotStored, "");
  const ResponsesUsage& u = r.Usage;
  if (u.InputTokens != 0 || u.OutputTokens != 0 || u.TotalTokens != 0 || u.ReasoningTokens != 0) {
    char usage[4 * 21];
    char* at = usage;
    for (int64_t n : {u.InputTokens, u.OutputTokens, u.TotalTokens, u.ReasoningTokens}) {
      if (at != usage) *at++ = ' ';
      at = std::to_chars(at, usage + sizeof usage, n).ptr;
    }
    f.Text(tag::kUsage, std::string_view(usage, static_cast<size_t>(at - usage)));
  }

  if (!q.Instructions.empty()) f.Text(tag::kInstructions, q.Instructions);
  if (q.MaxOutputTokens) f.Int(tag::kMaxOutput, *q.MaxOutputTokens);
  if (q.ParallelToolCalls) f.Flag(tag::kParallel, *q.ParallelToolCalls);
  if (q.PreviousResponseID != previous) f.Text(tag::kPrevious, q.PreviousResponseID);
  if (!q.ReasoningEffort.empty()) f.Text(tag::kEffort, q.ReasoningEffort);
  if (q.Temperature && !f.Double(tag::kTemperature, *q.Temperature)) return unwritable;
  if (q.TopP && !f.Double(tag::kTopP, *q.TopP)) return unwritable;
  const ResponseFormat& format = q.TextFormat;
  if (!format.Type.empty()) f.Text(tag::kFormatType, format.Type);
  if (!format.JsonSchema.Name.empty()) f.Text(tag::kFormatName, format.JsonSchema.Name);
  if (!format.JsonSchema.Schema.is_null() &&
      !f.Json(tag::kFormatSchema, format.JsonSchema.Schema)) {
    return unwritable;
  }
  if (format.JsonSchema.Strict) f.Flag(tag::kFormatStrict, *format.JsonSchema.Strict);
  if (!q.ToolChoice.is_null() && !f.Json(tag::kToolChoice, q.ToolChoice)) return unwritable;
  for (const auto& t : q.Tools) {
    f.Text(tag::kTool, t.Type);
    if (!t.Name.empty()) f.Text(tag::kToolName, t.Name);
    if (!t.Description.empty()) f.Text(tag::kToolDescription, t.Description);
    if (!t.Parameters.is_null() && !f.Json(tag::kToolParameters, t.Parameters)) return unwritable;
    if (t.Strict) f.Flag(tag::kToolStrict, *t.Strict);
  }

  unsigned n = 0;
  for (const auto& item : r.Output) {
    const char kind = kindLetter(item.kind);
    f.Text(tag::kItem, std::string_view(&kind, 1));
    if (!item.Text.empty()) f.Text(tag::kItemText, item.Text);
    if (!item.Call.ID.empty()) f.Text(tag::kItemCallID, item.Call.ID);
    if (!item.Call.Function.Name.empty()) f.Text(tag::kItemName, item.Call.Function.Name);
    if (!item.Call.Function.Arguments.empty()) {
      f.Text(tag::kItemArguments, item.Call.Function.Arguments);
    }
    if (item.InProgress) f.Text(tag::kItemInProgress, "");
    if (item.Incomplete) f.Text(tag::kItemIncomplete, "");
    if (!IsItemID(item.ID, prefixOf(item.kind), r.ID, n)) f.Text(tag::kItemID, item.ID);
    ++n;
  }
  return out;
}

Result<std::string> ExpandResponse(std::string_view compact, const ResponseHead& head) {
  Expanded e;
  if (Status st = expand(compact, head, e); !st) return st.error();
  e.response.Model = head.model;
  e.response.CreatedAt = head.createdAt;
  return written([&](JsonWriter& w) { WriteJson(w, e.response); });
}

Result<std::string> ExpandOutput(std::string_view compact, std::string_view id) {
  Expanded e;
  if (Status st = expand(compact, {id, {}, 0, {}}, e); !st) return st.error();
  return written([&](JsonWriter& w) {
    w.BeginArray();
    for (const auto& item : e.response.Output) WriteJson(w, item);
    w.EndArray();
  });
}

}  // namespace tavrin::api
