// A gate that test handlers wait at until the test opens it. Opening twice is
// harmless, so a test can also open it on its way out; every wait is bounded,
// so a faulty server fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrin::testsupport {

class Gate {
 public:
  explicit Gate(std::chrono::milliseconds patience = std::chrono::seconds(20))
      : patience_(patience) {}

  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once open; false when the patience ran out first.
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience_, [&] { return open_; });
  }

 private:
  std::chrono::milliseconds patience_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace tavrin::testsupport
