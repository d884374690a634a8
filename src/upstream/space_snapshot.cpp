// The Space streams its whole output list on every event, so the snapshot is
// read on the entire reply so far for each event: in one pass of the parser,
// without building the document.
#include "upstream/space_snapshot.hpp"

#include <string.h>

#include <boost/json/basic_parser_impl.hpp>

#include "api/json.hpp"
#include "api/json_parse.hpp"
#include "base/text.hpp"

namespace tavrin::upstream {
namespace {

namespace bj = boost::json;

// A handler for Boost.JSON's parser that finds what parseAssistantText
// gives without building the document: every event repeats the whole chat,
// and only one text of it is wanted. The output list is [messages, ...];
// depth_ counts the open containers, so a message's members are read at
// depth 3 and the members of its content's object parts at depth 5. Of a
// key given twice the later counts, as it does for the generic reader.
class AssistantTextFinder {
 public:
  static constexpr size_t max_object_size = api::detail::ValueBuilder::max_object_size;
  static constexpr size_t max_array_size = api::detail::ValueBuilder::max_array_size;
  static constexpr size_t max_key_size = api::detail::ValueBuilder::max_key_size;
  static constexpr size_t max_string_size = api::detail::ValueBuilder::max_string_size;

  // What was found; the finder is spent.
  AssistantText Take() { return {found_ ? std::move(text_) : std::string(), found_}; }
  // The text's string among the document's strings (keys and values, in
  // order, counted from 0), or kNone when the text was joined from parts.
  size_t TextString() const { return textString_; }
  size_t Strings() const { return strings_; }
  static constexpr size_t kNone = static_cast<size_t>(-1);

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code& ec) {
    if (!value(Kind::kObject, ec)) return false;
    ++depth_;
    if (depth_ == 3 && in_ == In::kMessages) in_ = In::kMessage;
    if (depth_ == 5 && in_ == In::kParts) in_ = In::kPart;
    return true;
  }
  bool on_object_end(size_t, bj::error_code&) {
    --depth_;
    if (depth_ == 2 && in_ == In::kMessage) {
      if (assistant_ && contentIsText_) {
        text_ = std::move(content_);
        textString_ = contentString_;
        found_ = true;
      }
      in_ = In::kMessages;
    } else if (depth_ == 4 && in_ == In::kPart) {
      if (partHasText_) content_ += partText_;
      in_ = In::kParts;
    }
    return true;
  }
  bool on_array_begin(bj::error_code& ec) {
    if (!value(Kind::kArray, ec)) return false;
    ++depth_;
    if (depth_ == 2 && in_ == In::kMessagesNext) in_ = In::kMessages;
    if (depth_ == 4 && in_ == In::kPartsNext) in_ = In::kParts;
    return true;
  }
  bool on_array_end(size_t, bj::error_code&) {
    --depth_;
    if (depth_ == 1 && in_ == In::kMessages) in_ = In::kOutside;
    if (depth_ == 3 && in_ == In::kParts) in_ = In::kMessage;
    return true;
  }

  bool on_key_part(bj::string_view s, size_t, bj::error_code&) {
    if (readsKeys()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, size_t, bj::error_code&) {
    ++strings_;
    if (readsKeys()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_string_part(bj::string_view s, size_t, bj::error_code& ec) {
    if (!stringOpen_) {
      stringOpen_ = true;
      if (!value(Kind::kString, ec)) return false;
    }
    if (keep_ != Keep::kNothing) string_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, size_t n, bj::error_code& ec) {
    if (!on_string_part(s, n, ec)) return false;
    ++strings_;
    stringOpen_ = false;
    stringDone();
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, bj::string_view, bj::error_code& ec) { return scalar(ec); }
  bool on_uint64(uint64_t, bj::string_view, bj::error_code& ec) { return scalar(ec); }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    // A number too large for a double fails the document, as it does for
    // the generic reader.
    number_.append(s.data(), s.size());
    double d = 0;
    if (!api::detail::ReadDouble(number_, d)) {
      ec = bj::error::exponent_overflow;
      return false;
    }
    return scalar(ec);
  }
  bool on_bool(bool, bj::error_code& ec) { return scalar(ec); }
  bool on_null(bj::error_code& ec) { return scalar(ec); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  enum class Kind { kObject, kArray, kString, kOther };
  // The container being read, as far as the answer goes: the messages list
  // (and the moment before its array opens), one message, its content's
  // parts (and the moment before), one object part.
  enum class In { kOutside, kMessagesNext, kMessages, kMessage, kPartsNext, kParts, kPart };
  // What the text being read is, when it is kept.
  enum class Keep { kNothing, kRole, kContent, kContentPart, kPartText };

  bool readsKeys() const {
    return (depth_ == 3 && in_ == In::kMessage) || (depth_ == 5 && in_ == In::kPart);
  }

  bool scalar(bj::error_code& ec) {
    number_.clear();
    return value(Kind::kOther, ec);
  }

  // The member key read last, taken (the next key starts empty).
  std::string takeKey() {
    std::string k = std::move(key_);
    key_.clear();
    return k;
  }

  // A value begins with depth_ containers around it: what it is for, and
  // whether its text is kept. False ends the reading: an output list of
  // this shape holds no answer.
  bool value(Kind kind, bj::error_code& ec) {
    keep_ = Keep::kNothing;
    string_.clear();
    const bool text = kind == Kind::kString;
    if (depth_ == 0) {
      if (kind != Kind::kArray) return refuse(ec);  // not an output list
    } else if (depth_ == 1) {
      if (outputs_++ == 0) {
        if (kind != Kind::kArray) return refuse(ec);  // no messages list
        in_ = In::kMessagesNext;
      }
    } else if (depth_ == 2 && in_ == In::kMessages) {
      if (kind == Kind::kObject) {
        assistant_ = false;
        contentIsText_ = false;
        content_.clear();
        contentString_ = kNone;
      }
    } else if (depth_ == 3 && in_ == In::kMessage) {
      const std::string key = takeKey();
      if (key == "role") {
        assistant_ = false;  // until a text says "assistant"
        if (text) keep_ = Keep::kRole;
      } else if (key == "content") {
        content_.clear();
        contentString_ = kNone;
        contentIsText_ = text || kind == Kind::kArray;
        if (text) keep_ = Keep::kContent;
        if (kind == Kind::kArray) in_ = In::kPartsNext;
      }
    } else if (depth_ == 4 && in_ == In::kParts) {
      if (text) keep_ = Keep::kContentPart;
      if (kind == Kind::kObject) {
        partHasText_ = false;
        partText_.clear();
      }
    } else if (depth_ == 5 && in_ == In::kPart) {
      if (takeKey() == "text") {
        partHasText_ = false;
        if (text) keep_ = Keep::kPartText;
      }
    }
    return true;
  }

  void stringDone() {
    switch (keep_) {
      case Keep::kNothing:
        break;
      case Keep::kRole:
        assistant_ = string_ == "assistant";
        break;
      case Keep::kContent:
        content_ = std::move(string_);
        contentString_ = strings_ - 1;
        break;
      case Keep::kContentPart:
        content_ += string_;
        contentString_ = kNone;
        break;
      case Keep::kPartText:
        partText_ = std::move(string_);
        partHasText_ = true;
        break;
    }
    keep_ = Keep::kNothing;
  }

  static bool refuse(bj::error_code& ec) {
    ec = bj::error::syntax;
    return false;
  }

  size_t depth_ = 0;
  size_t outputs_ = 0;  // elements of the output list begun so far
  In in_ = In::kOutside;
  std::string key_;     // the member's key, at depths 3 and 5
  std::string string_;  // the text being kept
  std::string number_;  // a number's text, when it comes in parts
  bool stringOpen_ = false;
  size_t strings_ = 0;  // strings (keys and values) read so far
  Keep keep_ = Keep::kNothing;
  // The message being read.
  bool assistant_ = false;
  bool contentIsText_ = false;
  std::string content_;
  size_t contentString_ = kNone;  // the string content_ was read from
  // Its object part being read.
  bool partHasText_ = false;
  std::string partText_;
  // The latest assistant message with a text.
  bool found_ = false;
  std::string text_;
  size_t textString_ = kNone;
};

// Whether the quote at text[q] delimits a string: in valid JSON backslashes
// stand only inside strings, so a quote is escaped exactly when an odd run
// of backslashes comes before it.
bool delimits(std::string_view text, size_t q) {
  size_t k = q;
  while (k > 0 && text[k - 1] == '\\') --k;
  return (q - k) % 2 == 0;
}

// The bytes between the quotes of the string counted `fromEnd` (0: the
// last) back from the end of text, which was read as valid JSON: searched
// backwards, since the Space's answer is near the end of its snapshot.
TextPlace stringFromEnd(std::string_view text, size_t fromEnd) {
  size_t quotes = 2 * fromEnd + 2;  // delimiters up to the string's opening one
  size_t end = 0;
  size_t at = text.size();
  while (quotes > 0) {
    const void* q = memrchr(text.data(), '"', at);
    if (q == nullptr) return {};
    at = static_cast<size_t>(static_cast<const char*>(q) - text.data());
    if (!delimits(text, at)) continue;
    if (quotes == 2) end = at;
    --quotes;
  }
  return {at + 1, end, true};
}

}  // namespace

AssistantText parseAssistantText(std::string_view dataJSON) {
  TextPlace place;
  return parseAssistantText(dataJSON, place);
}

AssistantText parseAssistantText(std::string_view dataJSON, TextPlace& place) {
  place = {};
  size_t start = 0;
  while (start < dataJSON.size() && api::detail::IsJsonSpace(dataJSON[start])) ++start;
  if (start == dataJSON.size()) return {};
  std::string repaired;
  std::string_view text = api::detail::RepairedText(dataJSON, repaired);
  bj::parse_options opt;
  opt.max_depth = api::kMaxJsonDepth;
  opt.allow_invalid_utf8 = true;  // checked (and repaired) above: once is enough
  bj::basic_parser<AssistantTextFinder> p(opt);
  size_t consumed = 0;
  if (!api::detail::ParseFirst(p, text, opt.max_depth, consumed)) return {};
  for (size_t i = consumed; i < text.size(); ++i) {
    if (!api::detail::IsJsonSpace(text[i])) return {};  // more than one value
  }
  const AssistantTextFinder& f = p.handler();
  if (text.data() == dataJSON.data() && f.TextString() != AssistantTextFinder::kNone) {
    place = stringFromEnd(text.substr(0, consumed), f.Strings() - 1 - f.TextString());
  }
  return p.handler().Take();
}

}  // namespace tavrin::upstream
