#include "runtime/poll_wait.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "runtime/fiber.hpp"
#include "support/countdown.hpp"

namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;

// Runs f on a thread of its own with a 512 KiB stack, as connection threads
// have; ReleaseUnusedStack leaves the main thread's stack alone.
void onThread(const std::function<void()>& f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
}

// Runs f on a connection fiber with a 512 KiB stack and waits for it.
void onFiber(const std::function<void()>& f) {
  testsupport::Countdown done(1);
  FiberLoops loops(1, 512 * 1024);
  ASSERT_TRUE(loops.Spawn([&] {
    f();
    done.Done();
  }));
  ASSERT_TRUE(done.Wait());
}

// The same waits and stack handling hold on a thread and on a fiber.
class OnThreadOrFiber : public testing::TestWithParam<bool> {
 protected:
  void Run(const std::function<void()>& f) { GetParam() ? onFiber(f) : onThread(f); }
};

INSTANTIATE_TEST_SUITE_P(Both, OnThreadOrFiber, testing::Bool(),
                         [](const auto& info) { return info.param ? "Fiber" : "Thread"; });

// Writes depth pages' worth of stack, one page a call; the sum of what it
// wrote, so that nothing is optimised away.
[[gnu::noinline]] uint64_t touchStack(int depth) {
  volatile char page[4096];
  for (size_t i = 0; i < sizeof page; i += 64) page[i] = static_cast<char>(depth + i);
  uint64_t below = depth > 1 ? touchStack(depth - 1) : 0;
  // Read after the call, so that every call keeps its page (no loop).
  return below + static_cast<unsigned char>(page[depth % 64 * 64]);
}

// How many pages of the calling thread's stack, from its lowest address up
// to 8 KiB below the address mark (in the caller's frame), are resident.
[[gnu::noinline]] size_t residentBelow(const void* mark) {
  void* addr = reinterpret_cast<void*>(FiberStackLow());
  if (addr == nullptr) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    size_t size = 0;
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto low = reinterpret_cast<uintptr_t>(addr);
  const auto high = (reinterpret_cast<uintptr_t>(mark) - 8192) & ~(page - 1);
  std::vector<unsigned char> in((high - low) / page);
  if (mincore(addr, high - low, in.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

TEST_P(OnThreadOrFiber, ReleaseUnusedStackGivesBackWhatDeeperCallsTouchedAndKeepsTheCallersFrames) {
  Run([] {
    char mine[512];
    std::memset(mine, 0x5a, sizeof mine);
    const uint64_t sum = touchStack(32);
    EXPECT_GE(residentBelow(mine), 24u);

    ReleaseUnusedStack();
    EXPECT_EQ(residentBelow(mine), 0u);

    for (char c : mine) ASSERT_EQ(c, 0x5a);
    EXPECT_EQ(touchStack(32), sum);  // the pages come back, zeroed, as they are needed
  });
}

TEST_P(OnThreadOrFiber, PollWaitReadinessAndTimeoutsAsPoll) {
  Run([] {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);

    // Nothing comes: 0 after the whole timeout, not after the first part.
    pollfd p{sv[0], POLLIN, 0};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PollWait(&p, 1, 150), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

    // Already readable: at once, with the event.
    ASSERT_EQ(write(sv[1], "a", 1), 1);
    p.revents = 0;
    EXPECT_EQ(PollWait(&p, 1, -1), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    char c;
    ASSERT_EQ(read(sv[0], &c, 1), 1);

    // Readable only after the thread has parked, with no timeout.
    std::thread writer([&] {
      std::this_thread::sleep_for(kParkAfter + 100ms);
      ASSERT_EQ(write(sv[1], "b", 1), 1);
    });
    p.revents = 0;
    EXPECT_EQ(PollWait(&p, 1, -1), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    ASSERT_EQ(read(sv[0], &c, 1), 1);
    EXPECT_EQ(c, 'b');
    writer.join();

    // The peer gone: POLLHUP with POLLIN (the end of the stream is readable).
    close(sv[1]);
    p.revents = 0;
    EXPECT_EQ(PollWait(&p, 1, 1000), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    EXPECT_TRUE(p.revents & POLLHUP);
    close(sv[0]);

    // A descriptor that is not open: POLLNVAL at once.
    p = {sv[0], POLLIN, 0};
    EXPECT_EQ(PollWait(&p, 1, 1000), 1);
    EXPECT_EQ(p.revents, POLLNVAL);
  });
}

}  // namespace
}  // namespace tavrin::runtime
