// The Space streams its whole output list on every event, so these functions
// run on the entire reply so far for each event: each is a single linear pass
// over its input (one lower-casing of the text at most, first-occurrence
// searches, no repeated scans).
#include "upstream/reasoning.hpp"

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "api/json.hpp"
#include "platform/text.hpp"

namespace tavrin::upstream {
namespace {

namespace bj = boost::json;

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// s without leading and trailing Unicode white space, trimmed in place.
std::string trimmed(std::string s) {
  std::string_view t = platform::TrimSpace(s);
  size_t begin = static_cast<size_t>(t.data() - s.data());
  s.erase(begin + t.size());
  s.erase(0, begin);
  return s;
}

std::string trimmedCopy(std::string_view s) { return std::string(platform::TrimSpace(s)); }

// Puts the text of an assistant message's "content" into out; false when the
// content is neither a string nor a list of parts.
bool appendContentText(const bj::value& content, std::string& out) {
  if (const bj::string* s = content.if_string()) {
    out.assign(s->data(), s->size());
    return true;
  }
  const bj::array* parts = content.if_array();
  if (parts == nullptr) return false;
  for (const bj::value& part : *parts) {
    if (const bj::string* s = part.if_string()) {
      out.append(s->data(), s->size());
    } else if (const bj::object* o = part.if_object()) {
      auto it = o->find("text");
      if (it != o->end() && it->value().is_string()) {
        const bj::string& text = it->value().get_string();
        out.append(text.data(), text.size());
      }
    }
  }
  return true;
}

// True when a quoted thinking block appears in text: some line is a quote
// line and the text mentions the phrase in any letter case.
bool hasQuotedThinking(std::string_view text, bool beginsWithQuote) {
  if (!beginsWithQuote && !contains(text, "\n>")) return false;
  // Checked last: lower-casing copies the whole text.
  return contains(platform::ToLower(text), kThinkingPhrase);
}

}  // namespace

AssistantText parseAssistantText(std::string_view dataJSON) {
  // Every event repeats the whole chat; only one text of it is kept. Its
  // values go to an arena that is dropped whole: no allocation or release
  // per value. (On the heap, not the stack: a connection thread's stack
  // pages stay resident once touched.)
  bj::monotonic_resource arena;
  Result<api::JsonValue> decoded = api::ReadWhole(dataJSON, api::kMaxJsonDepth, &arena);
  if (!decoded.ok()) return {};
  const bj::array* outputs = decoded->if_array();  // a top-level null is no array
  if (outputs == nullptr || outputs->empty()) return {};
  const bj::array* msgList = (*outputs)[0].if_array();
  if (msgList == nullptr || msgList->empty()) return {};

  for (auto it = msgList->rbegin(); it != msgList->rend(); ++it) {
    const bj::object* msgMap = it->if_object();
    if (msgMap == nullptr) continue;
    auto role = msgMap->find("role");
    if (role == msgMap->end() || !role->value().is_string() ||
        role->value().get_string() != "assistant") {
      continue;
    }
    auto content = msgMap->find("content");
    if (content == msgMap->end()) continue;
    AssistantText result;
    // A null, number, boolean or object content may be a component the Space
    // renders; an earlier assistant message may still carry text.
    if (!appendContentText(content->value(), result.text)) continue;
    result.found = true;
    return result;
  }
  return {};
}

ReasoningSplit SeparateReasoningAndContent(std::string_view text) {
  if (size_t sIdx = text.find(kThinkOpen); sIdx != std::string_view::npos) {
    size_t afterOpen = sIdx + kThinkOpen.size();
    size_t eIdx = text.find(kThinkClose);
    if (eIdx != std::string_view::npos && eIdx > sIdx) {
      // Only the first pair is taken out; later tags stay in the content.
      std::string content;
      content.reserve(text.size() - (eIdx + kThinkClose.size() - sIdx));
      content.append(text.substr(0, sIdx));
      content.append(text.substr(eIdx + kThinkClose.size()));
      return {trimmedCopy(text.substr(afterOpen, eIdx - afterOpen)), trimmed(std::move(content))};
    }
    // Still being written (or a stray "</think>" before the tag): the rest is reasoning.
    return {trimmedCopy(text.substr(afterOpen)), trimmedCopy(text.substr(0, sIdx))};
  }

  bool beginsWithQuote = platform::HasPrefix(platform::TrimSpace(text), ">");
  if (hasQuotedThinking(text, beginsWithQuote)) {
    if (size_t d = text.find(kAnswerDivider); d != std::string_view::npos) {
      return {CleanGradioThought(text.substr(0, d)),
              std::string(text.substr(d + kAnswerDivider.size()))};
    }
    if (size_t d = text.find(kPendingDivider); d != std::string_view::npos) {
      return {CleanGradioThought(text.substr(0, d)), ""};
    }
    if (beginsWithQuote) return {CleanGradioThought(text), ""};
  }
  return {"", std::string(text)};
}

std::string CleanGradioThought(std::string_view raw) {
  std::string cleaned;
  cleaned.reserve(raw.size());
  bool skipHeader = true;
  bool first = true;
  for (size_t begin = 0;;) {
    size_t end = raw.find('\n', begin);
    std::string_view line =
        raw.substr(begin, end == std::string_view::npos ? raw.npos : end - begin);

    bool drop = false;
    if (skipHeader) {
      std::string_view t = platform::TrimSpace(line);
      drop = t.empty() || t == ">" || contains(platform::ToLower(t), kThinkingPhrase);
    }
    if (!drop) {
      skipHeader = false;
      if (!first) cleaned += '\n';
      first = false;
      // One quote level only, looked for on the untrimmed line: "   > x" keeps its marker.
      if (platform::HasPrefix(line, "> ")) {
        cleaned.append(line.substr(2));
      } else if (platform::HasPrefix(line, ">")) {
        cleaned.append(line.substr(1));  // a lone ">" becomes an empty line
      } else {
        cleaned.append(line);
      }
    }

    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return trimmed(std::move(cleaned));
}

}  // namespace tavrin::upstream
