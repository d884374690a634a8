// A gate that test handlers wait at until the test opens it. Opening twice is
// harmless, so a test can also open it on its way out; every wait is bounded,
// so a faulty server fails the test instead of hanging it. A handler runs on
// one of the server's connection fibers, so the wait is a descriptor wait (an
// eventfd that opening makes readable for good) and parks only that fiber.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/fd.hpp"
#include "platform/poll_wait.hpp"

namespace tavrin::testsupport {

class Gate {
 public:
  explicit Gate(std::chrono::milliseconds patience = std::chrono::seconds(20))
      : patience_(patience), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void Open() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
  }
  // True once open; false when the patience ran out first.
  bool Wait() {
    const auto deadline = std::chrono::steady_clock::now() + patience_;
    for (;;) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      int n = platform::PollWait(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (n > 0) return true;
      if (n == 0 || errno != EINTR) return false;
    }
  }

 private:
  std::chrono::milliseconds patience_;
  platform::UniqueFd fd_;
};

}  // namespace tavrin::testsupport
