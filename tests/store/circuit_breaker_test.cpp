// The breaker's states on a clock the test moves.
#include "store/circuit_breaker.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::store {
namespace {

using namespace std::chrono_literals;
using State = CircuitBreaker::State;

TEST(CircuitBreaker, OpensOnAFailureAndLetsOneProbeThroughAfterTheCoolOff) {
  CircuitBreaker::Clock::time_point now{};
  std::vector<State> seen;
  CircuitBreaker b(
      2s, [&](State s) { seen.push_back(s); }, [&] { return now; });
  struct Step {
    enum { kAdmit, kSucceed, kFail, kAbandon, kWait } what;
    bool admitted = false;  // for kAdmit
    State after;
  } steps[] = {
      {Step::kAdmit, true, State::kClosed},
      {Step::kSucceed, false, State::kClosed},
      {Step::kFail, false, State::kOpen},
      {Step::kAdmit, false, State::kOpen},
      {Step::kWait, false, State::kOpen},  // 1 s: still cooling off
      {Step::kAdmit, false, State::kOpen},
      {Step::kWait, false, State::kOpen},      // 2 s after the failure
      {Step::kAdmit, true, State::kProbing},   // the probe
      {Step::kAdmit, false, State::kProbing},  // the others wait for its outcome
      {Step::kFail, false, State::kOpen},      // still down: another cool-off
      {Step::kAdmit, false, State::kOpen},
      {Step::kWait, false, State::kOpen},
      {Step::kWait, false, State::kOpen},
      {Step::kAdmit, true, State::kProbing},
      {Step::kAbandon, false, State::kOpen},  // its client left: no verdict
      {Step::kAdmit, true, State::kProbing},  // the next call probes at once
      {Step::kSucceed, false, State::kClosed},
      {Step::kAdmit, true, State::kClosed},
      {Step::kAbandon, false, State::kClosed},  // a plain call's says nothing
      {Step::kAdmit, true, State::kClosed},
  };
  int i = 0;
  for (const Step& s : steps) {
    switch (s.what) {
      case Step::kAdmit:
        EXPECT_EQ(b.Admit(), s.admitted) << "step " << i;
        break;
      case Step::kSucceed:
        b.Succeeded();
        break;
      case Step::kFail:
        b.Failed();
        EXPECT_EQ(b.Left(), 2s);
        break;
      case Step::kAbandon:
        b.Abandoned();
        EXPECT_EQ(b.Left(), 0s);
        break;
      case Step::kWait:
        now += 1s;
        break;
    }
    EXPECT_EQ(b.Current(), s.after) << "step " << i;
    ++i;
  }
  EXPECT_EQ(seen, (std::vector<State>{State::kOpen, State::kProbing, State::kOpen, State::kProbing,
                                      State::kOpen, State::kProbing, State::kClosed}));
}

}  // namespace
}  // namespace tavrin::store
