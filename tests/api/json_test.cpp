#include "api/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <cstring>
#include <random>

namespace tavrin::api {
namespace {

// A failed read or encode returns a marker text instead of dereferencing an error, so the caller's
// comparison fails too and the remaining cases still run.
std::string compact(std::string_view json) {
  auto v = ReadWhole(json);
  EXPECT_TRUE(v.ok()) << json << ": " << (v ? "" : v.error().Message());
  if (!v) return "<error>";
  auto out = EncodeCompact(*v);
  return out ? *out : "<encode error>";
}

TEST(JsonRead, FirstValueModes) {
  // Input with no value at all gives "EOF", while a value cut off midway gives "unexpected EOF".
  EXPECT_EQ(ReadFirstValue("").error().Message(), "EOF");
  EXPECT_EQ(ReadFirstValue(" \n\t ").error().Message(), "EOF");
  EXPECT_EQ(ReadFirstValue("{\"a\":").error().Message(), "unexpected EOF");
  // ReadFirstValue stops after the first value and ignores the rest; ReadWhole accepts nothing but
  // whitespace after it.
  auto v = ReadFirstValue("  {\"a\":1} trailing garbage {");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->is_object());
  EXPECT_FALSE(ReadWhole("{\"a\":1} x").ok());
  EXPECT_TRUE(ReadWhole(" {\"a\":1} \n").ok());
  EXPECT_FALSE(ReadWhole("1 2").ok());
}

// The bound is inclusive: exactly kMaxJsonDepth nested arrays are read, one more is refused.
TEST(JsonRead, NestingLimit) {
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ReadWhole(ok).ok());
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(ReadWhole(deep).ok());
}

TEST(JsonRead, RepairsInvalidTextInStrings) {
  // Each bad byte or unpaired surrogate becomes U+FFFD, the bytes EF BF BD, and its neighbours are
  // kept. Some literals are split because a following "b" or "A" would otherwise be read as
  // another digit of the \x escape.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"a\xFF"
       "b\"",
       "\"a\xEF\xBF\xBD"
       "b\""},                                         // invalid byte
      {"\"\\ud800\"", "\"\xEF\xBF\xBD\""},             // lone high surrogate
      {"\"\\udc00x\"", "\"\xEF\xBF\xBDx\""},           // lone low surrogate
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},  // a proper pair survives
      {"\"\\\\ud800\"", "\"\\\\ud800\""},              // an escaped backslash, not an escape
      {"\"\\ud800\\u0041\"",
       "\"\xEF\xBF\xBD"
       "A\""},
      {"{\"k\\ud800\":1}", "{\"k\xEF\xBF\xBD\":1}"},  // keys too
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.in), c.want) << c.in;
}

TEST(JsonRead, NumbersAreReadExactly) {
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Random bits can form an infinity or a NaN, which JSON cannot express.
    if (!std::isfinite(d)) continue;
    std::string text;
    ASSERT_TRUE(AppendDouble(text, d));
    auto v = ReadWhole(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(NumberValue(*v), d) << text;
  }
  for (int i = 0; i < 2000; ++i) {  // whole numbers, on either side of 2^53
    // Shifts of 11 to 19 bits leave less than 2^53, where every whole number is exact; smaller
    // shifts can go past it. Unshifted values with the top bit set become negative.
    double d = static_cast<double>(static_cast<int64_t>(rng() >> (i % 20)) - (1LL << 40));
    std::string text;
    ASSERT_TRUE(AppendDouble(text, d));
    EXPECT_EQ(NumberValue(*ReadWhole(text)), d) << text;
  }
  // A number too large for a double is an error, but one too small reads as 0.
  EXPECT_FALSE(ReadWhole("1e400").ok());
  EXPECT_EQ(NumberValue(*ReadWhole("1e-400")), 0.0);
}

// Keys come out sorted, and <, >, & and the separators U+2028 and U+2029 are escaped.
// 12345678901234567890 becomes a double, written with its shortest 17 digits and padded with
// zeros. Negative zero keeps its sign.
TEST(JsonWrite, CompactEncoding) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"b":1,"a":[true,false,null],"c":{}})", R"({"a":[true,false,null],"b":1,"c":{}})"},
      {R"("<a href='x'>&</a>")", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\"\\n\\r\\t\\b\\f\\u0001\\u001f\\\"\\\\/\"", R"("\n\r\t\b\f\u0001\u001f\"\\/")"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {"\"\x7f\xC3\xA9\"", "\"\x7f\xC3\xA9\""},  // DEL and other non-ASCII unchanged
      // Generic numbers are doubles.
      {"12345678901234567890", "12345678901234567000"},
      {"100.0", "100"},
      {"-0", "-0"},
      {"[-0.0,0,-0]", "[-0,0,-0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.in), c.want) << c.in;
}

// <, > and & are escaped for HTML unless the writer is told the JSON only
// meets a JSON reader; every other escape stays.
TEST(JsonWrite, HtmlSignificantBytesRawOnlyWhenAsked) {
  const std::string text = "a<b>&c\"\n\x01\xe2\x80\xa8\xff";
  std::string escaped, raw;
  JsonWriter(escaped).String(text);
  JsonWriter(raw, false, HtmlText::kRaw).String(text);
  EXPECT_EQ(escaped, R"("a\u003cb\u003e\u0026c\"\n\u0001\u2028\ufffd")");
  EXPECT_EQ(raw, R"("a<b>&c\"\n\u0001\u2028\ufffd")");
  EXPECT_EQ(ReadWhole(raw)->as_string(), ReadWhole(escaped)->as_string());
}

// Exponents start at 1e21 and below 1e-6: 1e20 is written out in full and 1e21 as 1e+21, while
// 1e-6 is 0.000001 and 9.99e-7 keeps its exponent.
TEST(JsonWrite, DoubleFormattingBorders) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1, "1"},
      {0.7, "0.7"},
      {8192, "8192"},
      {0, "0"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {-2.5e-10, "-2.5e-10"},
      {-3, "-3"},
      {-0.0, "-0"},
      {123456789012345, "123456789012345"},
      {9007199254740991, "9007199254740991"},  // the last whole number below 2^53
      {9007199254740992, "9007199254740992"},
      {18014398509481988, "18014398509481988"},
      {1.5e300, "1.5e+300"},
      {0.95, "0.95"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.in));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  JsonWriter w(out);
  // The writer keeps the error in status() for the caller to check once writing is over, as
  // TranslateRequest does.
  w.Double(std::nan(""));
  EXPECT_FALSE(w.status().ok());
  EXPECT_EQ(w.status().error().Message(), "json: unsupported value: NaN");
}

// Nested levels indent by two spaces, but an empty object or array stays on one line, also at the
// top level.
TEST(JsonWrite, IndentedLayout) {
  auto v = ReadWhole(R"([{"type":"function","function":{"name":"f","p":{},"q":[],"r":[1,2]}}])");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*EncodeIndented(*v),
            "[\n"
            "  {\n"
            "    \"function\": {\n"
            "      \"name\": \"f\",\n"
            "      \"p\": {},\n"
            "      \"q\": [],\n"
            "      \"r\": [\n"
            "        1,\n"
            "        2\n"
            "      ]\n"
            "    },\n"
            "    \"type\": \"function\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(*EncodeIndented(*ReadWhole("[]")), "[]");
}

// Nesting far deeper than any thread's stack has frames for: the writer
// keeps its own stack, so the depth a client chooses cannot overflow it.
TEST(JsonWrite, NestingDeeperThanAStack) {
  constexpr size_t kDepth = 1'000'000;
  // A monotonic resource frees the whole tree at once (no recursive destruction).
  boost::json::monotonic_resource mr;
  JsonValue root(boost::json::array_kind, &mr);
  JsonValue* cur = &root;
  for (size_t i = 1; i < kDepth; ++i) {
    auto& a = cur->as_array();
    if (i % 2 == 0) {
      a.emplace_back(boost::json::array(&mr));
      cur = &a.back();
    } else {
      a.emplace_back(boost::json::object(&mr));
      cur = &a.back().as_object()["k"];
      *cur = boost::json::array(&mr);
    }
  }
  auto out = EncodeCompact(root);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->substr(0, 8), "[{\"k\":[[");
  EXPECT_GT(out->size(), 2 * kDepth);
  EXPECT_EQ(out->back(), ']');
}

}  // namespace
}  // namespace tavrin::api

namespace tavrin::api {
namespace {

// Texts longer than a parse slice (1 MiB) are parsed in slices: the value,
// and where it ends, come out as from one piece, whichever byte the slices
// end on.
TEST(ReadWhole, LongTextsParseAcrossSlices) {
  for (size_t size : {(size_t{1} << 20) - 3, size_t{1} << 20, (size_t{3} << 20) + 7}) {
    std::string text(size - 2, 'x');
    std::string json = "\"" + text + "\"";
    auto v = ReadWhole(json);
    ASSERT_TRUE(v.ok()) << size << ": " << v.error().Message();
    EXPECT_EQ(v->get_string().size(), text.size()) << size;
    // A number that ends just at a slice's end is only known to end there
    // at the end of the input.
    std::string number = std::string(size - 1, ' ') + "7";
    auto n = ReadWhole(number);
    ASSERT_TRUE(n.ok()) << size << ": " << n.error().Message();
    EXPECT_EQ(n->as_int64(), 7) << size;
    EXPECT_FALSE(ReadWhole(json.substr(0, json.size() - 1)).ok()) << "unterminated, " << size;
  }
  // Characters of two and three bytes across every slice's end read as they
  // are; one byte that is not UTF-8, far past the first slice, becomes U+FFFD.
  std::string text;
  while (text.size() < (size_t{3} << 20)) text += "\xC3\xA9\xE2\x82\xAC";
  auto v = ReadWhole("\"" + text + "\"");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_TRUE(std::string_view(v->get_string()) == text);  // not printed: megabytes
  auto bad = ReadWhole("\"" + text + "\xFF\"");
  ASSERT_TRUE(bad.ok()) << bad.error().Message();
  EXPECT_TRUE(std::string_view(bad->get_string()) == text + "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tavrin::api

namespace tavrin::api {
namespace {

// A text longer than a write slice (1 MiB) comes out as the same text
// escaped whole: no slice cuts a character, whatever its length.
TEST(AppendQuoted, LongTextsWriteAcrossSlices) {
  for (size_t shift : {0, 1, 2}) {
    std::string text(shift, 'x');
    std::string want = "\"" + text;
    while (text.size() < (size_t{3} << 20)) {
      text += "\xC3\xA9\xE2\x82\xAC<";  // é, €, and a byte that is escaped
      want += "\xC3\xA9\xE2\x82\xAC\\u003c";
    }
    want += "\"";
    std::string out;
    AppendQuoted(out, text);
    EXPECT_EQ(out, want) << shift;
  }
}

}  // namespace
}  // namespace tavrin::api
