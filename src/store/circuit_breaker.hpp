// Fails fast while a server is down. Without it, every request that needs
// a Redis that is gone waits out the connect time (or, for one that stopped
// answering, the command time) on its own: a second each, for every
// request, for as long as Redis is away.
//
// After a call fails for want of the server (it could not be reached, did
// not answer in time, or dropped the connection), the breaker is open: for
// the cool-off, calls are refused at once, without a dial. Then the next
// call is let through as a probe while the others are still refused; its
// success closes the breaker, its failure opens it for another cool-off.
// A server that answers, even with an error of its own, is up.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace tavrin::store {

class CircuitBreaker {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State { kClosed, kOpen, kProbing };

  // onChange, when given, is told each new state (under the breaker's lock:
  // it must not call back). now: the clock (tests move it); the steady
  // clock when empty.
  explicit CircuitBreaker(Clock::duration coolOff, std::function<void(State)> onChange = {},
                          std::function<Clock::time_point()> now = {});

  // Whether a call may go to the server now. A call let through must end
  // with Succeeded(), Failed() or Abandoned().
  bool Admit();
  void Succeeded();
  void Failed();
  // The call ended without telling whether the server is up (its requester
  // left): a probe's turn passes to the next call at once.
  void Abandoned();

  State Current() const;
  // How long until the next probe may go (zero unless open).
  Clock::duration Left() const;

 private:
  void moveLocked(State to);

  const Clock::duration coolOff_;
  const std::function<void(State)> onChange_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  State state_ = State::kClosed;
  Clock::time_point openUntil_{};
};

}  // namespace tavrin::store
