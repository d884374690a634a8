// A count of pieces of work (fibers, as a rule) down to zero that a test's
// own thread waits for, bounded in time.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/fd.hpp"

namespace tavrin::testsupport {

class Countdown {
 public:
  explicit Countdown(int n) : left_(n), fd_(::eventfd(0, EFD_CLOEXEC)) {}
  void Done() {
    if (--left_ == 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
    }
  }
  // The read (not only the poll) orders what the fibers did before what
  // the test does next, for ThreadSanitizer too.
  bool Wait(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(patience.count())) != 1) return false;
    uint64_t n = 0;
    return ::read(fd_.get(), &n, sizeof n) == sizeof n;
  }

 private:
  std::atomic<int> left_;
  base::UniqueFd fd_;
};

}  // namespace tavrin::testsupport
