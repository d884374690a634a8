#include "platform/cancel.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/fd.hpp"
#include "platform/fiber.hpp"
#include "platform/poll_wait.hpp"

namespace tavrin::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A fiber sleeps in its loop: on an eventfd that cancellation makes
// readable. False when no eventfd can be had.
bool waitOnFiber(const CancelToken& token, std::chrono::milliseconds d) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return false;
  CancelCallback onCancel(token, [fd = wake.get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  const auto deadline = Clock::now() + d;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || token.Cancelled()) return true;
    pollfd p{wake.get(), POLLIN, 0};
    const int n = PollWait(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n > 0) return true;
  }
}

}  // namespace

bool CancelToken::WaitFor(std::chrono::milliseconds d) const {
  if (Cancelled()) return false;
  if (OnFiber() && waitOnFiber(*this, d)) return !Cancelled();
  if (!CanCancel()) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, token_, d, [] { return false; });
  return !Cancelled();
}

}  // namespace tavrin::platform
