#include "toolcall/parse.hpp"

#include <array>
#include <boost/json.hpp>
#include <utility>

#include "base/text.hpp"
#include "base/uuid.hpp"

namespace tavrin::toolcall {
namespace {

namespace bj = boost::json;
using base::HasPrefix;
using base::HasSuffix;
using base::TrimSpace;

constexpr std::string_view kFence = "```";
constexpr std::string_view kOpenTag = "<tool_call>";
constexpr std::string_view kCloseTag = "</tool_call>";

api::ToolCall newCall(std::string name, std::string arguments) {
  api::ToolCall call;
  call.ID = "call_" + base::GenerateUUID().substr(0, 8);
  call.Type = "function";
  call.Function.Name = std::move(name);
  call.Function.Arguments = std::move(arguments);
  return call;
}

// The non-empty text under key, or empty when the member is missing, of
// another kind, or empty.
std::string_view nonEmptyText(const bj::object& obj, std::string_view key) {
  const api::JsonValue* v = obj.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_string();
}

// The value of the first of keys present in obj, or nullptr.
template <size_t N>
const api::JsonValue* firstPresent(const bj::object& obj,
                                   const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys) {
    if (const api::JsonValue* v = obj.if_contains(key)) return v;
  }
  return nullptr;
}

// The argument text for a non-null, already sanitized argsVal: a text that
// holds JSON is decoded and re-encoded compactly, any other text is passed on
// trimmed; other values are encoded compactly. nullopt only when the value
// cannot be encoded, which JSON that was read from text never produces.
std::optional<std::string> argumentText(const api::JsonValue& argsVal) {
  if (argsVal.is_string()) {
    std::string_view text = argsVal.get_string();
    auto decoded = api::ReadWhole(text);
    if (!decoded) return std::string(TrimSpace(text));
    auto encoded = api::EncodeCompact(sanitizeJSONValue(*decoded));
    if (!encoded) return std::nullopt;
    return std::move(encoded).value();
  }
  auto encoded = api::EncodeCompact(argsVal);
  if (!encoded) return std::nullopt;
  return std::move(encoded).value();
}

std::optional<api::ToolCall> wrappedForm(const bj::object& raw) {
  static constexpr std::array<std::string_view, 3> kWrapperKeys = {"function", "function_call",
                                                                   "tool_call"};
  static constexpr std::array<std::string_view, 3> kArgKeys = {"arguments", "parameters", "args"};
  for (std::string_view wrapperKey : kWrapperKeys) {
    const api::JsonValue* fn = raw.if_contains(wrapperKey);
    if (fn == nullptr || !fn->is_object()) continue;
    const bj::object& fnObj = fn->get_object();
    std::string_view name = nonEmptyText(fnObj, "name");
    if (name.empty()) continue;
    const api::JsonValue* argsVal = firstPresent(fnObj, kArgKeys);
    if (argsVal == nullptr || argsVal->is_null()) return newCall(std::string(name), "{}");
    auto args = argumentText(*argsVal);
    if (!args) return std::nullopt;
    return newCall(std::string(name), std::move(*args));
  }
  return std::nullopt;
}

std::optional<api::ToolCall> flatForm(const bj::object& raw) {
  static constexpr std::array<std::string_view, 4> kNameKeys = {"name", "function", "action",
                                                                "call"};
  static constexpr std::array<std::string_view, 4> kArgKeys = {"arguments", "parameters", "args",
                                                               "input"};
  static constexpr std::array<std::string_view, 5> kNotArguments = {"name", "function", "type",
                                                                    "action", "call"};
  std::string_view name;
  for (std::string_view key : kNameKeys) {
    name = nonEmptyText(raw, key);
    if (!name.empty()) break;
  }
  if (name.empty()) return std::nullopt;

  const api::JsonValue* argsVal = firstPresent(raw, kArgKeys);
  if (argsVal != nullptr && !argsVal->is_null()) {
    auto args = argumentText(*argsVal);
    if (!args) return std::nullopt;
    return newCall(std::string(name), std::move(*args));
  }
  // Bare form: every other member is an argument (a null argument key included).
  bj::object argsMap;
  for (const auto& member : raw) {
    bool excluded = false;
    for (std::string_view key : kNotArguments) excluded = excluded || member.key() == key;
    if (!excluded) argsMap.emplace(member.key(), member.value());
  }
  if (argsMap.empty()) return newCall(std::string(name), "{}");
  auto encoded = api::EncodeCompact(api::JsonValue(std::move(argsMap)));
  if (!encoded) return std::nullopt;
  return newCall(std::string(name), std::move(encoded).value());
}

// The trimmed text between the first open and the first close tag of s; found
// is false when either tag is missing from s.
std::string_view tagField(std::string_view s, std::string_view open, std::string_view close,
                          bool& found) {
  size_t o = s.find(open);
  size_t c = s.find(close);
  found = o != std::string_view::npos && c != std::string_view::npos;
  if (!found) return {};
  size_t start = o + open.size();
  if (c <= start) return {};
  return TrimSpace(s.substr(start, c - start));
}

// The value of the first tag pair found in s, even when that value is empty.
template <size_t N>
std::string_view firstTagField(
    std::string_view s, const std::array<std::pair<std::string_view, std::string_view>, N>& pairs) {
  for (const auto& [open, close] : pairs) {
    bool found = false;
    std::string_view value = tagField(s, open, close, found);
    if (found) return value;
  }
  return {};
}

}  // namespace

std::string cleanJSONBlock(std::string_view input) {
  std::string_view s = TrimSpace(input);
  if (!HasPrefix(s, kFence)) return std::string(s);
  size_t firstNl = s.find('\n');
  if (firstNl == std::string_view::npos) return std::string(s);
  // Lines after the opening fence line, still joined by their line feeds.
  std::string_view body = s.substr(firstNl + 1);
  size_t lastNl = s.rfind('\n');
  std::string_view lastLine = s.substr(lastNl + 1);
  if (HasPrefix(lastLine, kFence)) {
    body = lastNl == firstNl ? std::string_view() : s.substr(firstNl + 1, lastNl - firstNl - 1);
  }
  return std::string(TrimSpace(body));
}

api::JsonValue sanitizeJSONValue(const api::JsonValue& v) {
  switch (v.kind()) {
    case bj::kind::object: {
      bj::object out;
      for (const auto& member : v.get_object()) {
        out[TrimSpace(member.key())] = sanitizeJSONValue(member.value());
      }
      return out;
    }
    case bj::kind::array: {
      bj::array out;
      out.reserve(v.get_array().size());
      for (const auto& element : v.get_array()) out.push_back(sanitizeJSONValue(element));
      return out;
    }
    case bj::kind::string:
      return bj::string(TrimSpace(v.get_string()));
    default:
      return v;
  }
}

std::optional<api::ToolCall> parseSingleToolCall(std::string_view jsonStr) {
  std::string cleaned = cleanJSONBlock(jsonStr);
  auto decoded = api::ReadWhole(cleaned);
  // A top-level null stands for an empty object, which holds no name either.
  if (!decoded || !decoded->is_object()) return std::nullopt;
  api::JsonValue sanitized = sanitizeJSONValue(*decoded);
  const bj::object& raw = sanitized.get_object();
  if (auto call = wrappedForm(raw)) return call;
  return flatForm(raw);
}

std::optional<api::ToolCall> parseXMLToolCall(std::string_view block) {
  std::string_view inner = TrimSpace(block);
  if (HasPrefix(inner, kOpenTag)) inner.remove_prefix(kOpenTag.size());
  if (HasSuffix(inner, kCloseTag)) inner.remove_suffix(kCloseTag.size());
  std::string jsonStr = cleanJSONBlock(inner);
  if (auto call = parseSingleToolCall(jsonStr)) return call;

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kNameTags = {{
      {"<name>", "</name>"},
      {"<function_name>", "</function_name>"},
      {"<function>", "</function>"},
  }};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kArgTags = {{
      {"<arguments>", "</arguments>"},
      {"<parameters>", "</parameters>"},
  }};
  std::string_view fnName = firstTagField(jsonStr, kNameTags);
  if (fnName.empty()) return std::nullopt;
  std::string_view argsStr = firstTagField(jsonStr, kArgTags);
  return newCall(std::string(fnName), argsStr.empty() ? "{}" : std::string(argsStr));
}

}  // namespace tavrin::toolcall
