#include "upstream/refusal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::upstream {
namespace {

using namespace std::chrono_literals;

TEST(ReadRefusal, QuotasAndFullQueuesInAnyWordingWithTheirTime) {
  struct Case {
    std::string text;
    bool refusal;
    std::chrono::seconds retryAfter;
  } cases[] = {
      {"You have exceeded your GPU quota (60s requested vs. 56s left). Create a free account to "
       "get more daily usage quota. retry in 0:09:48",
       true, 588s},
      {"ZeroGPU quota exceeded", true, 0s},
      {"ZEROGPU QUOTA EXCEEDED, Retry In 9:48", true, 588s},  // any letter case
      {"GPU quota exhausted: try again in 30 seconds", true, 30s},
      {"quota reached; retry in 5 min", true, 300s},
      {"daily quota used up, retry in 2h", true, 7200s},
      {"Queue is full. Max size is 1 and size is 1.", true, 0s},
      {"the queue full, retry after 12", true, 12s},
      // Words of a quota without a refusal, and other failures, are not refusals.
      {"quota", false, 0s},
      {"CUDA out of memory, retry in 0:01:00", false, 0s},
      {"", false, 0s},
      // A time beyond a day is taken as a day.
      {"quota exceeded, retry in 999999:00:00", true, 86400s},
      {"quota exceeded, retry in soon", true, 0s},
  };
  for (const auto& c : cases) {
    auto r = ReadRefusal(c.text);
    EXPECT_EQ(r.has_value(), c.refusal) << c.text;
    if (r) {
      EXPECT_EQ(r->retryAfter, c.retryAfter) << c.text;
    }
  }
}

TEST(ParseRetryAfter, SecondsAndHttpDates) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    std::string value;
    std::optional<std::chrono::seconds> want;
  } cases[] = {
      {"120", 120s},
      {" 7 ", 7s},
      {"0", 0s},
      {"Sun, 06 Nov 1994 08:50:37 GMT", 60s},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},  // already past
      {"99999999999999999999", 86400s},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:37 GMT trailing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
}

}  // namespace
}  // namespace tavrin::upstream
