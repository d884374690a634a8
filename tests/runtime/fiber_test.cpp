#include "runtime/fiber.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "runtime/cancel.hpp"
#include "runtime/poll_wait.hpp"
#include "support/countdown.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TAVRIN_TEST_ASAN 1
#endif

namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Countdown;

constexpr size_t kStack = 256 * 1024;

// One loop: a fiber that never waits, only computes (a large body, an
// unpacking) and calls GiveTurn between steps, still lets a connection
// that becomes readable meanwhile, and a fiber's timer, be served; without
// GiveTurn the spinner would wait for ever on what only they can give it.
TEST(FiberLoops, GiveTurnLetsTheLoopServeTheOthers) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd a(sv[0]), b(sv[1]);
  Countdown done(3);
  std::atomic<int> served = 0;
  FiberLoops loops(1, kStack);
  ASSERT_TRUE(loops.Spawn([&] {
    while (served < 2) {
      volatile uint64_t x = 0;
      for (int i = 0; i < 10000; ++i) x = x + 1;  // a step of work
      GiveTurn();
    }
    done.Done();
  }));
  ASSERT_TRUE(loops.Spawn([&] {
    pollfd p{a.get(), POLLIN, 0};
    if (PollWait(&p, 1, 10000) == 1) ++served;
    done.Done();
  }));
  ASSERT_TRUE(loops.Spawn([&] {
    SleepFor(5ms);
    ++served;
    done.Done();
  }));
  std::this_thread::sleep_for(20ms);
  [[maybe_unused]] ssize_t n = write(b.get(), "x", 1);
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(served, 2);
  GiveTurn();  // off a fiber: nothing to give, returns at once
}

TEST(FiberLoops, AFiberWaitingLeavesItsLoopToTheOthers) {
  // One loop: the reader parks on a socket that only the writer, a fiber of
  // the same loop that starts after it, makes readable.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd a(sv[0]), b(sv[1]);
  Countdown done(2);
  std::atomic<short> revents = 0;
  std::atomic<bool> onFiber = false;
  // Made last, so that its threads have ended before what its fibers use goes.
  FiberLoops loops(1, kStack);
  ASSERT_TRUE(loops.Spawn([&] {
    onFiber = OnFiber();
    pollfd p{a.get(), POLLIN, 0};
    if (PollWait(&p, 1, 10000) == 1) revents = p.revents;
    done.Done();
  }));
  ASSERT_TRUE(loops.Spawn([&] {
    SleepFor(20ms);
    [[maybe_unused]] ssize_t n = write(b.get(), "x", 1);
    done.Done();
  }));
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(onFiber);
  EXPECT_EQ(revents, POLLIN);
  EXPECT_FALSE(OnFiber()) << "the test's own thread";
}

TEST(FiberLoops, ManyFibersSleepAndWaitAtOnceOnOneLoop) {
  // 200 fibers on one thread, each sleeping 200 ms, all waiting on the same
  // eventfd as well (as every connection waits on the server's drain
  // signal): they sleep side by side, and one write wakes them all.
  constexpr int kFibers = 200;
  base::UniqueFd shared(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Countdown slept(kFibers), woke(kFibers);
  std::atomic<int> timedOut = 0, sawIt = 0;
  const auto start = Clock::now();
  FiberLoops loops(1, kStack);
  for (int i = 0; i < kFibers; ++i) {
    ASSERT_TRUE(loops.Spawn([&] {
      SleepFor(200ms);
      slept.Done();
      pollfd p[2] = {{shared.get(), POLLIN, 0}, {-1, POLLIN, 0}};
      int n = PollWait(p, 2, 20000);
      if (n == 0) ++timedOut;
      if (n == 1 && p[0].revents == POLLIN && p[1].revents == 0) ++sawIt;
      woke.Done();
    }));
  }
  ASSERT_TRUE(slept.Wait());
  EXPECT_LT(Clock::now() - start, 5s) << "the sleeps ran one after another";
  std::this_thread::sleep_for(50ms);  // every fiber parked on the eventfd
  uint64_t one = 1;
  ASSERT_EQ(write(shared.get(), &one, sizeof one), 8);
  ASSERT_TRUE(woke.Wait());
  EXPECT_EQ(timedOut, 0);
  EXPECT_EQ(sawIt, kFibers);
}

TEST(FiberLoops, TimeoutsEndWaitsOnTimeAndNoSooner) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd a(sv[0]), b(sv[1]);
  Countdown done(1);
  std::atomic<int> result = -2;
  std::atomic<Clock::rep> took = 0;
  FiberLoops loops(1, kStack);
  ASSERT_TRUE(loops.Spawn([&] {
    pollfd p{a.get(), POLLIN, 0};
    const auto start = Clock::now();
    result = PollWait(&p, 1, 120);
    took = (Clock::now() - start).count();
    done.Done();
  }));
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(result, 0);
  EXPECT_GE(Clock::duration(took), 120ms);
  EXPECT_LT(Clock::duration(took), 5s);
}

TEST(FiberLoops, ALongCallOffTheLoopAndACancelledPauseStallNoOtherFiber) {
  Countdown done(3);
  std::atomic<bool> blockedWasOff = false;
  std::atomic<pid_t> loopThread = 0, blockingThread = 0;
  std::atomic<bool> otherFinishedFirst = false, offLoopDone = false;
  CancelSource source;
  std::atomic<bool> pauseCut = false;
  FiberLoops loops(1, kStack);
  ASSERT_TRUE(loops.Spawn([&] {
    loopThread = static_cast<pid_t>(syscall(SYS_gettid));
    RunOffLoop([&] {
      blockingThread = static_cast<pid_t>(syscall(SYS_gettid));
      blockedWasOff = !OnFiber();
      std::this_thread::sleep_for(300ms);  // a slow name lookup, say
    });
    offLoopDone = true;
    done.Done();
  }));
  ASSERT_TRUE(loops.Spawn([&] {
    SleepFor(30ms);
    otherFinishedFirst = !offLoopDone;
    done.Done();
  }));
  ASSERT_TRUE(loops.Spawn([&] {
    // A retry pause that cancellation cuts short.
    pauseCut = !source.Token().WaitFor(20s);
    done.Done();
  }));
  std::this_thread::sleep_for(50ms);
  source.Cancel();
  ASSERT_TRUE(done.Wait(5s));
  EXPECT_TRUE(blockedWasOff);
  EXPECT_NE(blockingThread, loopThread);
  EXPECT_TRUE(otherFinishedFirst);
  EXPECT_TRUE(pauseCut);
}

TEST(FiberLoops, SpawnSaysSoWhenNoStackCanBeHad) {
  FiberLoops loops(1, size_t{1} << 50);  // more than any address space
  bool ran = false;
  EXPECT_FALSE(loops.Spawn([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

// A fiber's frames that never return (its entry frame; frames unwound from
// the loop's side) leave their guard zones marked in the address checker's
// shadow. A later fiber whose stack gets the same addresses must not inherit
// them: a local of its own landing there would be reported as an overflow.
TEST(FiberLoops, AFiberStackStartsCleanWhereAnEarlierFiberLeftMarks) {
#ifndef TAVRIN_TEST_ASAN
  GTEST_SKIP() << "only the address checker keeps such marks";
#else
  constexpr size_t kFrom = 96 * 1024, kBytes = 32 * 1024;  // well below the frames in use
  FiberLoops loops(1, kStack);
  auto below = [&](const char* here) { return const_cast<char*>(here) - kFrom; };
  std::atomic<const char*> first{nullptr};
  ASSERT_TRUE(loops.Spawn([&] {
    volatile char here = 0;
    ASAN_POISON_MEMORY_REGION(below(const_cast<const char*>(&here)), kBytes);  // left behind
    first = const_cast<const char*>(&here);
  }));
  while (!first) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // the loop frees its stack
  std::atomic<const char*> second{nullptr};
  std::atomic<bool> marked{false};
  ASSERT_TRUE(loops.Spawn([&] {
    volatile char here = 0;
    marked = __asan_region_is_poisoned(below(const_cast<const char*>(&here)), kBytes) != nullptr;
    second = const_cast<const char*>(&here);
  }));
  while (!second) std::this_thread::sleep_for(1ms);
  if (second.load() != first.load())
    GTEST_SKIP() << "the system gave the second stack other addresses";
  EXPECT_FALSE(marked);
#endif
}

TEST(FiberLoops, OnlyALookupOfANameLeavesTheLoop) {
  struct Case {
    const char* host;
    bool offLoop;
  } cases[] = {{"127.0.0.1", false}, {"::1", false},          {"", false},
               {"localhost", true},  {"space.example", true}, {"1.2.3", true}};
  std::atomic<int> wrong = 0;
  Countdown done(1);
  FiberLoops loops(1, kStack);
  ASSERT_TRUE(loops.Spawn([&] {
    for (const Case& c : cases) {
      bool ranOff = false;
      RunLookup(c.host, [&] { ranOff = !OnFiber(); });
      if (ranOff != c.offLoop) ++wrong;
    }
    done.Done();
  }));
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(wrong, 0);
}

TEST(FiberLoops, FibersSpreadOverTheLoopsAndStayOnTheirs) {
  constexpr int kFibers = 40;
  std::mutex mu;
  std::set<pid_t> threads;
  std::atomic<int> moved = 0;
  Countdown done(kFibers);
  FiberLoops loops(4, kStack);
  EXPECT_EQ(loops.Threads(), 4u);
  for (int i = 0; i < kFibers; ++i) {
    ASSERT_TRUE(loops.Spawn([&] {
      const auto self = static_cast<pid_t>(syscall(SYS_gettid));
      {
        std::lock_guard lock(mu);
        threads.insert(self);
      }
      for (int k = 0; k < 5; ++k) {
        SleepFor(2ms);
        if (static_cast<pid_t>(syscall(SYS_gettid)) != self) ++moved;
      }
      done.Done();
    }));
  }
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_EQ(moved, 0);
}

}  // namespace
}  // namespace tavrin::runtime
