#include "store/circuit_breaker.hpp"

#include <utility>

namespace tavrin::store {

CircuitBreaker::CircuitBreaker(Clock::duration coolOff, std::function<void(State)> onChange,
                               std::function<Clock::time_point()> now)
    : coolOff_(coolOff), onChange_(std::move(onChange)), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

void CircuitBreaker::moveLocked(State to) {
  if (state_ == to) return;
  state_ = to;
  if (onChange_) onChange_(to);
}

bool CircuitBreaker::Admit() {
  std::lock_guard lock(mu_);
  switch (state_) {
    case State::kClosed:
      return true;
    case State::kProbing:
      return false;  // one probe at a time
    case State::kOpen:
      if (now_() < openUntil_) return false;
      moveLocked(State::kProbing);
      return true;
  }
  return true;
}

void CircuitBreaker::Succeeded() {
  std::lock_guard lock(mu_);
  moveLocked(State::kClosed);
}

void CircuitBreaker::Failed() {
  std::lock_guard lock(mu_);
  openUntil_ = now_() + coolOff_;
  moveLocked(State::kOpen);
}

void CircuitBreaker::Abandoned() {
  std::lock_guard lock(mu_);
  if (state_ != State::kProbing) return;
  openUntil_ = now_();
  moveLocked(State::kOpen);
}

CircuitBreaker::State CircuitBreaker::Current() const {
  std::lock_guard lock(mu_);
  return state_;
}

CircuitBreaker::Clock::duration CircuitBreaker::Left() const {
  std::lock_guard lock(mu_);
  if (state_ != State::kOpen) return Clock::duration::zero();
  Clock::time_point now = now_();
  return now < openUntil_ ? openUntil_ - now : Clock::duration::zero();
}

}  // namespace tavrin::store
