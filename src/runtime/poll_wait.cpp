#include "runtime/poll_wait.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "runtime/fiber.hpp"

namespace tavrin::runtime {
namespace {

// The lowest usable address of the calling thread's stack (above its guard),
// looked up once per thread; 0 on the main thread or when it is unknown.
uintptr_t stackLow() {
  if (OnFiber()) return FiberStackLow();
  thread_local uintptr_t low = [] {
    if (::gettid() == ::getpid()) return uintptr_t{0};
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    void* addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    return rc == 0 ? reinterpret_cast<uintptr_t>(addr) : uintptr_t{0};
  }();
  return low;
}

}  // namespace

void ReleaseUnusedStack() {
  const uintptr_t low = stackLow();
  if (low == 0) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // What lies below this frame is dead but for this function's own saved
  // registers and the system call's return address, a few dozen bytes in
  // any build: kCallRoom keeps them, with room to spare, out of the range.
  constexpr uintptr_t kCallRoom = 512;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t high = (here - kCallRoom) & ~(page - 1);
  if (high <= low) return;
  // The raw call, so that no wrapper or interceptor runs deeper than that.
  ::syscall(SYS_madvise, low, high - low, MADV_DONTNEED);
}

int PollWait(pollfd* fds, nfds_t n, int timeoutMs, PollRegistration* const* regs) {
  const int first = static_cast<int>(kParkAfter.count());
  if (timeoutMs >= 0 && timeoutMs <= first) return FiberPoll(fds, n, timeoutMs, regs);
  int rc = FiberPoll(fds, n, first, regs);
  if (rc != 0) return rc;
  ReleaseUnusedStack();
  return FiberPoll(fds, n, timeoutMs < 0 ? -1 : timeoutMs - first, regs);
}

int PollUntil(pollfd* fds, nfds_t n, std::chrono::steady_clock::time_point deadline,
              PollRegistration* const* regs) {
  for (;;) {
    // Rounded up, so that a wait never ends just short of the deadline.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    int rc = PollWait(fds, n, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)), regs);
    if (rc != 0 && !(rc < 0 && errno == EINTR)) return rc;
  }
}

void SleepFor(std::chrono::milliseconds d) {
  PollUntil(nullptr, 0, std::chrono::steady_clock::now() + d);
}

}  // namespace tavrin::runtime
