#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::base {
namespace {

TEST(Hex, TwoDigitsHighFirstInEitherCase) {
  struct Case {
    unsigned char b;
    HexCase letters;
    const char* want;
  } cases[] = {
      {0x00, HexCase::kLower, "00"}, {0x0f, HexCase::kLower, "0f"}, {0xab, HexCase::kLower, "ab"},
      {0xab, HexCase::kUpper, "AB"}, {0xff, HexCase::kUpper, "FF"}, {0x7f, HexCase::kUpper, "7F"},
  };
  for (const auto& c : cases) {
    std::string out = "%";
    AppendHex(out, c.b, c.letters);
    EXPECT_EQ(out, std::string("%") + c.want) << int(c.b);
  }
  EXPECT_EQ(HexDigit(0x1a), 'a');  // only the low four bits count
}

}  // namespace
}  // namespace tavrin::base
