#include "platform/text.hpp"

#include <gtest/gtest.h>

#include "platform/uuid.hpp"

namespace tavrin::platform {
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
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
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

TEST(Quote, MatchesGoEscapes) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
  EXPECT_EQ(Quote("h\xC3\xA9"), "\"h\xC3\xA9\"");
  EXPECT_EQ(Quote("\xFF"), "\"\\xff\"");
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

}  // namespace
}  // namespace tavrin::platform
