#include "upstream/json_output.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "api/json.hpp"

namespace tavrin::upstream {
namespace {

namespace bj = boost::json;

constexpr std::string_view kHeader = "\n\n[Response Format]\n";
constexpr std::string_view kObjectRule =
    "Respond with one valid JSON object and nothing else: no text before or after it, no code "
    "fence.\n";
constexpr std::string_view kSchemaRule =
    "Respond with one valid JSON value that conforms to the JSON schema below, and nothing else: "
    "no text before or after it, no code fence.\n";

// Accepts every JSON event: the parser is used for its syntax check and to
// find where the value ends. It also tells when the text is plainly JSON and
// not prose with a brace in it: once the value has a key, an element, a
// nested container or its end.
struct SyntaxOnly {
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);
  size_t depth = 0;
  bool plainlyJson = false;

  bool element() {
    plainlyJson = true;
    return true;
  }
  bool begin() {
    if (++depth > 1) plainlyJson = true;
    return true;
  }
  bool end() {
    --depth;
    return element();
  }
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return begin(); }
  bool on_array_end(size_t, bj::error_code&) { return end(); }
  bool on_object_begin(bj::error_code&) { return begin(); }
  bool on_object_end(size_t, bj::error_code&) { return end(); }
  bool on_string_part(bj::string_view, size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, size_t, bj::error_code&) { return element(); }
  bool on_key_part(bj::string_view, size_t, bj::error_code&) { return true; }
  bool on_key(bj::string_view, size_t, bj::error_code&) { return element(); }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t, bj::string_view, bj::error_code&) { return element(); }
  bool on_uint64(uint64_t, bj::string_view, bj::error_code&) { return element(); }
  bool on_double(double, bj::string_view, bj::error_code&) { return element(); }
  bool on_bool(bool, bj::error_code&) { return element(); }
  bool on_null(bj::error_code&) { return element(); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bool isSchema(const api::ResponseFormat& f) { return f.Type == "json_schema"; }

}  // namespace

struct StreamingJsonExtractor::Parser {
  Parser() : p(options()) {}
  static bj::parse_options options() {
    bj::parse_options opt;
    opt.max_depth = api::kMaxJsonDepth;
    return opt;
  }
  bj::basic_parser<SyntaxOnly> p;
};

bool WantsJsonValue(const api::ResponseFormat& format) {
  return format.Type == "json_object" || isSchema(format);
}

std::string FormatResponseFormatPrompt(const api::ResponseFormat& format) {
  if (!WantsJsonValue(format)) return {};
  std::string out(kHeader);
  if (!isSchema(format) || format.JsonSchema.Schema.is_null()) {
    out.append(kObjectRule);
    return out;
  }
  out.append(kSchemaRule);
  auto schema = api::EncodeCompact(format.JsonSchema.Schema);
  if (!schema) return out;  // a schema from a request always encodes
  out.append("Schema");
  if (!format.JsonSchema.Name.empty())
    out.append(" \"").append(format.JsonSchema.Name).append("\"");
  out.append(": ").append(*schema).append("\n");
  return out;
}

std::string_view ExtractJsonValue(std::string_view reply, const api::ResponseFormat& format,
                                  bool* found) {
  std::string value;
  StreamingJsonExtractor extractor(format);
  auto onContent = [&](std::string_view s) { value.append(s); };
  extractor.Feed(reply, onContent);
  extractor.Finish(onContent);
  if (found != nullptr) *found = extractor.Complete();
  if (!extractor.Complete()) return reply;
  return reply.substr(reply.find_first_of(isSchema(format) ? "{[" : "{"), value.size());
}

StreamingJsonExtractor::StreamingJsonExtractor(const api::ResponseFormat& format)
    : arrays_(isSchema(format)) {}

StreamingJsonExtractor::~StreamingJsonExtractor() = default;

bool StreamingJsonExtractor::Complete() const { return state_ == State::kDone; }

void StreamingJsonExtractor::Feed(std::string_view text, const toolcall::OnContent& onContent) {
  switch (state_) {
    case State::kDone:
      return;
    case State::kPassThrough:
      onContent(text);
      return;
    case State::kBefore: {
      size_t start = text.find_first_of(arrays_ ? "{[" : "{");
      if (start == std::string_view::npos) {
        held_.append(text);
        return;
      }
      held_.append(text.substr(0, start));
      text.remove_prefix(start);
      parser_ = std::make_unique<Parser>();
      state_ = State::kInValue;
      break;
    }
    case State::kInValue:
      break;
  }
  bj::error_code ec;
  size_t n = parser_->p.write_some(/*more=*/true, text.data(), text.size(), ec);
  if (ec) {
    // Not a readable value after all: the rest as it came, and the text
    // before it too while none of the value has gone out.
    state_ = State::kPassThrough;
    parser_.reset();
    if (!sentValue_) onContent(held_ + pending_);
    held_.clear();
    pending_.clear();
    onContent(text);
    return;
  }
  std::string_view read = text.substr(0, n);
  if (sentValue_) {
    sendValue(read, onContent);
  } else if (parser_->p.handler().plainlyJson) {
    sentValue_ = true;
    held_.clear();  // the prose before the value is dropped
    pending_.append(read);
    sendValue(pending_, onContent);
    pending_.clear();
  } else {
    pending_.append(read);  // "{" may yet be prose; it waits with the text before it
  }
  if (parser_->p.done()) settle();
}

void StreamingJsonExtractor::Finish(const toolcall::OnContent& onContent) {
  if (state_ == State::kInValue) {
    // The reply ended: the value is complete or it never will be.
    bj::error_code ec;
    parser_->p.write_some(/*more=*/false, nullptr, 0, ec);
    if (!ec && parser_->p.done()) {
      sentValue_ = true;  // plainly JSON: it is complete
      sendValue(pending_, onContent);
      pending_.clear();
      settle();
      return;
    }
  }
  // No value, or one that never showed it was JSON: the text as it came.
  if (!sentValue_) onContent(held_ + pending_);
  onContent(space_);  // white space after a value that broke off
  held_.clear();
  pending_.clear();
  space_.clear();
}

void StreamingJsonExtractor::sendValue(std::string_view bytes,
                                       const toolcall::OnContent& onContent) {
  // The parser reads the white space after the value before it knows the
  // value is done: white space waits until more of the value follows.
  size_t end = bytes.find_last_not_of(" \t\r\n");
  if (end == std::string_view::npos) {
    space_.append(bytes);
    return;
  }
  std::string out = std::move(space_);
  out.append(bytes.substr(0, end + 1));
  space_.assign(bytes.substr(end + 1));
  onContent(out);
}

void StreamingJsonExtractor::settle() {
  state_ = State::kDone;
  parser_.reset();
  space_.clear();
}

}  // namespace tavrin::upstream
