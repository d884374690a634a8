#include "upstream/space_snapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.hpp"

namespace tavrin::upstream {
namespace {

TEST(ParseAssistantText, FindsTheLatestAssistantText) {
  struct Case {
    const char* payload;
    std::string text;
    bool found;
  } cases[] = {
      {R"([[{"role": "user", "content": "hi"}, {"role": "assistant", "content": "Hello"}], null])",
       "Hello", true},
      // Element 0 only; later outputs are not looked at.
      {R"([[{"role": "assistant", "content": "a"}], [{"role": "assistant", "content": "b"}]])", "a",
       true},
      // The list ends with a user message: the assistant message before it counts.
      {R"([[{"role": "assistant", "content": "old"}, {"role": "user", "content": "new"}]])", "old",
       true},
      // Null and object contents are passed over towards an earlier assistant text.
      {R"([[{"role": "assistant", "content": "first"}, {"role": "assistant", "content": {"x": 1}},
           {"role": "assistant", "content": null}, {"role": "assistant"}]])",
       "first", true},
      {R"([[{"role": "assistant", "content": ["a", {"text": "b"}, {"type": "image"}, 3,
           {"text": 4}, null, ["c"]]}]])",
       "ab", true},
      {R"([[{"role": "assistant", "content": [{"type": "image"}]}]])", "", true},
      {R"([[{"role": "assistant", "content": "x"}, {"role": "assistant", "content": ""}]])", "",
       true},
      {R"([[{"role": "assistant", "content": "x"}, {"role": "assistant", "content": []}]])", "",
       true},
      {R"([[{"role": "Assistant", "content": "x"}]])", "", false},  // letter case matters
      {R"([[{"role": ["assistant"], "content": "x"}, 7, "assistant"]])", "", false},
      {R"([[{"role": "assistant", "content": "\u00e9\ud83d\ude00 <b>"}]])",
       "\xC3\xA9\xF0\x9F\x98\x80 <b>", true},
      {"[]", "", false},
      {"null", "", false},  // a top-level null is an empty output list
      {"{}", "", false},
      {"[[]]", "", false},
      {"[{}]", "", false},
      {"[null]", "", false},
      {R"(["text"])", "", false},
      {"", "", false},
      {"not json", "", false},
      {R"([[{"role": "assistant", "content": "x"}]] [])", "", false},  // text after the value
      {R"([[{"role": "assistant", "content": "x"})", "", false},       // cut short
  };
  for (const auto& c : cases) {
    AssistantText got = parseAssistantText(c.payload);
    EXPECT_EQ(got.text, c.text) << c.payload;
    EXPECT_EQ(got.found, c.found) << c.payload;
  }
}

// The answer read the plain way, from the whole document as generic values:
// what parseAssistantText must give without building the document.
AssistantText referenceAssistantText(std::string_view payload) {
  auto v = api::ReadWhole(payload);
  if (!v) return {};
  const auto* outputs = v->if_array();
  if (outputs == nullptr || outputs->empty()) return {};
  const auto* messages = (*outputs)[0].if_array();
  if (messages == nullptr) return {};
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    const auto* m = it->if_object();
    if (m == nullptr) continue;
    const auto* role = m->if_contains("role");
    if (role == nullptr || !role->is_string() || role->get_string() != "assistant") continue;
    const auto* content = m->if_contains("content");
    if (content == nullptr) continue;
    AssistantText r{"", true};
    if (const auto* s = content->if_string()) {
      r.text.assign(s->data(), s->size());
      return r;
    }
    const auto* parts = content->if_array();
    if (parts == nullptr) continue;
    for (const auto& part : *parts) {
      if (const auto* s = part.if_string()) r.text.append(s->data(), s->size());
      if (const auto* o = part.if_object()) {
        const auto* t = o->if_contains("text");
        if (t != nullptr && t->is_string())
          r.text.append(t->get_string().data(), t->get_string().size());
      }
    }
    return r;
  }
  return {};
}

// Random output lists of the Space's shape and beside it: roles and contents
// of every kind, parts, keys given twice, escapes, bad UTF-8, nesting, cuts.
TEST(ParseAssistantText, AgreesWithTheWholeDocumentsReading) {
  std::mt19937 rng(11);
  auto pick = [&](std::initializer_list<const char*> xs) {
    return std::string(xs.begin()[rng() % xs.size()]);
  };
  auto text = [&] {
    return pick({R"("assistant")", R"("user")", R"("Assistant")", R"("")", R"("a\"b\\c\n")",
                 R"("\u00e9\ud83d\ude00")", R"("\ud800 lone")", "\"bad \xff\xfe utf8\"",
                 R"("assist\u0061nt")", R"("x")"});
  };
  std::function<std::string(int)> junk = [&](int depth) -> std::string {
    switch (rng() % (depth > 2 ? 4 : 6)) {
      case 0:
        return text();
      case 1:
        return pick({"null", "true", "1", "-0", "2.5e3", "1e999", "[]", "{}"});
      case 2:
        return pick({"7", "false"});
      case 3:
        return text();
      case 4:
        return "[" + junk(depth + 1) + ", " + junk(depth + 1) + "]";
      default:
        return "{\"text\": " + junk(depth + 1) + ", \"k\": " + junk(depth + 1) + "}";
    }
  };
  auto part = [&]() -> std::string {
    switch (rng() % 4) {
      case 0:
        return text();
      case 1:
        return "{\"text\": " + text() + (rng() % 3 == 0 ? ", \"text\": " + junk(3) : "") + "}";
      case 2:
        return "{\"type\": \"image\"}";
      default:
        return junk(3);
    }
  };
  auto content = [&]() -> std::string {
    switch (rng() % 4) {
      case 0:
        return text();
      case 1: {
        std::string a = "[";
        for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) a += (i ? ", " : "") + part();
        return a + "]";
      }
      default:
        return junk(2);
    }
  };
  auto message = [&]() -> std::string {
    if (rng() % 6 == 0) return junk(1);
    std::vector<std::string> members;
    if (rng() % 5)
      members.push_back("\"role\": " + (rng() % 2 ? std::string("\"assistant\"") : text()));
    if (rng() % 5) members.push_back("\"content\": " + content());
    if (rng() % 3 == 0) members.push_back("\"metadata\": " + junk(2));
    if (rng() % 4 == 0) members.push_back((rng() % 2 ? "\"role\": " : "\"content\": ") + junk(2));
    std::shuffle(members.begin(), members.end(), rng);
    std::string m = "{";
    for (size_t i = 0; i < members.size(); ++i) m += (i ? ", " : "") + members[i];
    return m + "}";
  };
  for (int round = 0; round < 5000; ++round) {
    std::string doc = "[[";
    for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i) doc += (i ? ", " : "") + message();
    doc += "]";
    if (rng() % 2) doc += ", \"\", " + junk(1);
    doc += "]";
    if (rng() % 10 == 0) doc = doc.substr(0, rng() % (doc.size() + 1));  // cut short
    if (rng() % 20 == 0) doc = junk(0);                                  // not an output list
    if (rng() % 20 == 0) doc += " x";                                    // text after it
    AssistantText want = referenceAssistantText(doc), got = parseAssistantText(doc);
    ASSERT_EQ(got.found, want.found) << doc;
    ASSERT_EQ(got.text, want.text) << doc;
  }
}

}  // namespace
}  // namespace tavrin::upstream
