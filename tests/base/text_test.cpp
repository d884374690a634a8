#include "base/text.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.hpp"

namespace tavrin::base {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b \t\r\n", "a b"},
      {"\xC2\x85\xC2\xA0x\xE2\x80\xA8\xE2\x80\xA9\xE3\x80\x80",
       "x"},                               // NEL, NBSP, LS, PS, ideographic
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // ZERO WIDTH SPACE is not white space
      {"\xFF x \xFF", "\xFF x \xFF"},      // invalid bytes stop trimming
      {" \xE2\x80", "\xE2\x80"},           // truncated sequence at the end
      {"x", "x"},
      {"a\v", "a"},
      {"\fa", "a"},
      {"\x1C"
       "a\x1F",
       "\x1C"
       "a\x1F"},  // separators are not white space
      {"x\xC2\xA0", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(NextPart, GivesEachPartOfAListOnce) {
  struct Case {
    std::string_view list;
    std::vector<std::string_view> parts;
  } cases[] = {
      {"", {}},          {"a", {"a"}},  {"a,b", {"a", "b"}}, {"a,,b", {"a", "", "b"}},
      {",a", {"", "a"}}, {"a,", {"a"}}, {",", {""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> got;
    for (std::string_view rest = c.list, part; NextPart(rest, ',', part);) got.push_back(part);
    EXPECT_EQ(got, c.parts) << c.list;
  }
}

TEST(ToLower, FollowsUnicodeSimpleCaseMapping) {
  EXPECT_EQ(ToLower("QWEN/Qwen3.8-Flash"), "qwen/qwen3.8-flash");
  EXPECT_EQ(ToLower("\xE2\x84\xAA"), "k");  // KELVIN SIGN
  EXPECT_EQ(ToLower("\xC4\xB0"), "i");      // LATIN CAPITAL I WITH DOT ABOVE
  EXPECT_EQ(ToLower("THINKING PROCESS"), "thinking process");
  EXPECT_EQ(ToLower("\xFF"
                    "A"),
            "\xFF"
            "a");
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_TRUE(IsValidUtf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // encoded surrogate
  EXPECT_EQ(ToValidUtf8("a\xFF"
                        "b\xC3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUtf8("\xEF\xBF\xBD"), "\xEF\xBF\xBD");
}

TEST(Utf8, ValidityDoesNotDependOnWhereASequenceFallsInLongAsciiText) {
  // The check skips ASCII several bytes at a time; a bad or a good sequence
  // must be judged the same at every offset, also across those steps.
  const std::string sequences[] = {"\xFF",         "\xC3",     "\xED\xA0\x80",
                                   "\xF0\x9F\x98", "\xC3\xA9", "\xF0\x9F\x98\x80"};
  for (const std::string& seq : sequences) {
    const bool valid = ToValidUtf8(seq) == seq;
    for (size_t at = 0; at <= 20; ++at) {
      std::string text = std::string(at, 'a') + seq + std::string(20 - at, 'b');
      EXPECT_EQ(IsValidUtf8(text), valid) << Quote(seq) << " at " << at;
      EXPECT_EQ(IsValidUtf8(std::string(at, 'a') + seq), valid)
          << Quote(seq) << " ending at " << at;
    }
  }
}

TEST(Quote, MatchesGoEscapes) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
  EXPECT_EQ(Quote("h\xC3\xA9"), "\"h\xC3\xA9\"");
  EXPECT_EQ(Quote("\xFF"), "\"\\xff\"");
}

// The code points ToNFC copies without normalising must be ones that NFC
// keeps and never joins to what comes before: checked for every one of them
// against utf8proc's own tables (a NUL ends utf8proc_NFC's input, so U+0000
// is left to the ASCII rows of ToNFC's test).
TEST(IsNFCInert, HoldsOnlyCodePointsNormalisationCannotTouch) {
  // Every code point that is not first in some canonical decomposition may be
  // joined to what comes before it when composing.
  std::vector<bool> joins(0x110000);
  utf8proc_int32_t buf[32];
  for (utf8proc_int32_t c = 0; c < 0x110000; ++c) {
    int last = 0;
    utf8proc_ssize_t n = utf8proc_decompose_char(c, buf, 32, UTF8PROC_DECOMPOSE, &last);
    for (utf8proc_ssize_t i = 1; i < n && n <= 32; ++i) joins[buf[i]] = true;
  }
  size_t inert = 0;
  for (utf8proc_int32_t c = 1; c < 0x110000; ++c) {
    if (!IsNFCInert(static_cast<char32_t>(c))) continue;
    ++inert;
    std::string text;
    AppendUtf8(text, static_cast<char32_t>(c));
    utf8proc_uint8_t* nfc = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()));
    std::string normalized = nfc ? reinterpret_cast<const char*>(nfc) : "";
    std::free(nfc);
    ASSERT_EQ(normalized, text) << std::hex << "U+" << c << " changes";
    // Nor may what it decomposes into reach back (A of À, for instance).
    int last = 0;
    utf8proc_decompose_char(c, buf, 32, UTF8PROC_DECOMPOSE, &last);
    for (utf8proc_int32_t first : {c, buf[0]}) {
      ASSERT_EQ(utf8proc_get_property(first)->combining_class, 0) << std::hex << "U+" << c;
      ASSERT_FALSE(joins[first]) << std::hex << "U+" << c << " composes with what precedes it";
    }
  }
  EXPECT_GT(inert, 30000u);  // the ranges are there at all
}

TEST(ToNFC, NormalisesOnlyWhatNeedsIt) {
  std::string out;
  EXPECT_FALSE(ToNFC("plain ASCII", out));
  EXPECT_FALSE(ToNFC("h\xC3\xA9llo \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80 \xFF", out));
  EXPECT_EQ(out, "");
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"e\xCC\x81", "\xC3\xA9"},                                 // e + acute: é
      {"x e\xCC\x81 y", "x \xC3\xA9 y"},                         // only the stretch changes
      {"\xE2\x84\xAB", "\xC3\x85"},                              // angstrom sign: Å
      {"q\xCC\x87\xCC\xA3", "q\xCC\xA3\xCC\x87"},                // marks reordered
      {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xED\x95\x9C"},  // jamo: 한
      {"\xEA\xB0\x80\xE1\x86\xA8", "\xEA\xB0\x81"},              // LV syllable + T jamo
      // A byte that is not UTF-8 stays, and bounds the stretch after it.
      {"\xFF"
       "e\xCC\x81\xFF",
       "\xFF\xC3\xA9\xFF"},
      {"\xFF\xCC\x81", "\xFF\xCC\x81"},
  };
  for (const auto& c : cases) {
    out.clear();
    std::string got = ToNFC(c.in, out) ? out : c.in;
    EXPECT_EQ(got, c.want) << Quote(c.in);
    // Where utf8proc can read the whole text, the result is its NFC.
    if (IsValidUtf8(c.in)) {
      utf8proc_uint8_t* whole =
          utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(c.in.c_str()));
      EXPECT_EQ(got, reinterpret_cast<const char*>(whole)) << Quote(c.in);
      std::free(whole);
    }
  }
}

TEST(GenerateUUID, IsVersion4Text) {
  std::string a = GenerateUUID(), b = GenerateUUID();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

// Random bytes are drawn in batches per thread: no identifier repeats across
// batches or threads.
TEST(GenerateUUID, NeverRepeatsAcrossBatchesAndThreads) {
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(GenerateUUID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : made) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace tavrin::base
