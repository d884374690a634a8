#include "runtime/cancel.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/fd.hpp"
#include "runtime/poll_wait.hpp"

namespace tavrin::runtime {

// The wait is on an eventfd that cancellation makes readable, so that on a
// connection fiber only the fiber waits (PollWait), and elsewhere the thread.
bool CancelToken::WaitFor(std::chrono::milliseconds d) const {
  if (Cancelled()) return false;
  const auto deadline = std::chrono::steady_clock::now() + d;
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    // No descriptor to be had: look at the token every tenth of a second.
    while (!Cancelled() && std::chrono::steady_clock::now() < deadline) {
      SleepFor(std::min<std::chrono::milliseconds>(
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
          std::chrono::milliseconds(100)));
    }
    return !Cancelled();
  }
  CancelCallback onCancel(*this, [fd = wake.get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  pollfd p{wake.get(), POLLIN, 0};
  PollUntil(&p, 1, deadline);
  return !Cancelled();
}

}  // namespace tavrin::runtime
