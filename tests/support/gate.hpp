// A gate that test handlers wait at until the test opens it. Opening twice is
// harmless, so a test can also open it on its way out; every wait is bounded,
// so a faulty server fails the test instead of hanging it. A handler runs on
// one of the server's connection fibers, so the wait is a descriptor wait (an
// eventfd that opening makes readable for good) and parks only that fiber.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "base/fd.hpp"
#include "runtime/poll_wait.hpp"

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
    pollfd p{fd_.get(), POLLIN, 0};
    return runtime::PollUntil(&p, 1, std::chrono::steady_clock::now() + patience_) > 0;
  }

 private:
  std::chrono::milliseconds patience_;
  base::UniqueFd fd_;
};

}  // namespace tavrin::testsupport
