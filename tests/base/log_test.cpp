#include "base/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tavrin::base {
namespace {

TEST(Log, OneLineWhateverTheMessageHolds) {
  struct Case {
    std::string message, want;  // want: the line after the time stamp
  } cases[] = {
      {"plain", "plain\n"},
      {"ends in a line feed\n", "ends in a line feed\n"},
      {"forged\n2026/01/01 00:00:00 Starting", "forged\\n2026/01/01 00:00:00 Starting\n"},
      {"cr\r lf\n\n tab\t nul" + std::string(1, '\0') + " esc\x1b del\x7f",
       "cr\\r lf\\n\\n tab\\t nul\\x00 esc\\x1b del\\x7f\n"},
      {"nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9 \xC3\xA9",
       "nel\\u0085 ls\\u2028 ps\\u2029 \xC3\xA9\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    Log(c.message);
    std::string line = ::testing::internal::GetCapturedStderr();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([^]*))")))
        << line;
    EXPECT_EQ(m[1].str(), c.want);
  }
}

}  // namespace
}  // namespace tavrin::base
