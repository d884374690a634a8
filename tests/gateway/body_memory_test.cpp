#include "gateway/body_memory.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::gateway {
namespace {

TEST(RequestBodyCost, CountsTheWorkingMemoryOfEachShape) {
  struct Case {
    const char* note;
    std::string body;
    uint64_t cost;
  } cases[] = {
      {"nothing", "", 0},
      {"plain text", std::string(1000, 'a'), 3000},
      {"<, > and & go on raw: plain text", "<>&", 3 * 3},
      // {"role":"user","content":"a"}, : an object and two separators
      {"a tiny message", R"({"role":"user","content":"a"},)", 30 * 3 + 500 + 2 * 24},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestBodyCost(c.body), c.cost) << c.note;
}

TEST(DefaultBodyMemory, IsHalfOfTheMachineOrItsGroup) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  EXPECT_EQ(DefaultBodyMemoryFor(24 * kGiB, 0), 12 * kGiB);
  EXPECT_EQ(DefaultBodyMemoryFor(24 * kGiB, 4 * kGiB), 2 * kGiB);  // a container's limit
  EXPECT_EQ(DefaultBodyMemoryFor(2 * kGiB, 64 * kGiB), 1 * kGiB);  // a group larger than the box
  EXPECT_EQ(DefaultBodyMemoryFor(0, 0), 1 * kGiB);                 // nothing known: the old 1 GiB
  EXPECT_GT(DefaultBodyMemory(), 0u);
}

}  // namespace
}  // namespace tavrin::gateway
