#include "runtime/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CancelToken, ADefaultTokenNeverCancels) {
  CancelToken none;
  EXPECT_FALSE(none.CanCancel());
  EXPECT_FALSE(none.Cancelled());
  EXPECT_TRUE(none.WaitFor(1ms));
  bool ran = false;
  CancelCallback cb(none, [&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(CancelToken, WaitForRunsItsLengthOrEndsAtCancellation) {
  CancelSource source;
  CancelToken token = source.Token();
  EXPECT_TRUE(token.WaitFor(10ms));  // nothing cancels: the whole pause

  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    source.Cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(token.WaitFor(60s));
  // Cut short: ended by the cancellation, far from its 60 s.
  EXPECT_LT(Clock::now() - start, 30s);
  canceller.join();
  EXPECT_TRUE(token.Cancelled());
  EXPECT_FALSE(token.WaitFor(60s));  // already cancelled: returns at once
  EXPECT_FALSE(source.Cancel());     // only the first call counts
}

TEST(CancelCallback, RunsOnceAtCancellationOrAtOnceWhenAlreadyCancelled) {
  CancelSource source;
  std::atomic<int> runs{0};
  {
    CancelCallback cb(source.Token(), [&] { ++runs; });
    EXPECT_EQ(runs, 0);
    std::thread([&] { source.Cancel(); }).join();
    EXPECT_EQ(runs, 1);
    source.Cancel();
    EXPECT_EQ(runs, 1);
  }
  CancelCallback late(source.Token(), [&] { ++runs; });
  EXPECT_EQ(runs, 2);

  // A callback unregistered before cancellation never runs.
  CancelSource other;
  {
    CancelCallback gone(other.Token(), [&] { ++runs; });
  }
  other.Cancel();
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace tavrin::runtime
