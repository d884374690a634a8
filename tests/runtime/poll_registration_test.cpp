// Waits through a PollRegistration against what poll(2) says of the same
// descriptor at the same moment: a registered wait saves its epoll_ctl, and
// must never miss what poll would report.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "base/fd.hpp"
#include "runtime/fiber.hpp"
#include "support/countdown.hpp"

namespace tavrin::runtime {
namespace {

using testsupport::Countdown;
using Kind = PollRegistration::Kind;

constexpr size_t kStack = 256 * 1024;
// How long a wait that should find nothing waits: short, as the test makes
// hundreds of them; a missed readiness shows as such a timeout.
constexpr int kQuietMs = 5;

// Two loops and a way to run code on a fiber of either.
class TwoLoops {
 public:
  // Runs fn on a fiber of loop which (0 or 1) and waits until it returns.
  void Run(size_t which, const std::function<void()>& fn) {
    // Spawn takes the loops in turn: fibers that do nothing take the other's.
    while (spawned_ % 2 != which) {
      ASSERT_TRUE(loops_.Spawn([] {}));
      ++spawned_;
    }
    Countdown done(1);
    ASSERT_TRUE(loops_.Spawn([&] {
      fn();
      done.Done();
    }));
    ++spawned_;
    ASSERT_TRUE(done.Wait());
  }

 private:
  FiberLoops loops_{2, kStack};
  size_t spawned_ = 0;
};

bool pollSaysReadable(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1;
}

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// A connection's socket (the owner's end of a TCP connection on the
// loopback) and its peer.
struct Pair {
  base::UniqueFd own, peer;
  std::unique_ptr<PollRegistration> reg = std::make_unique<PollRegistration>(Kind::kOwn);
  bool peerClosed = false;

  Pair() {
    base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    EXPECT_EQ(::bind(listener.get(), sa, len), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    EXPECT_EQ(::getsockname(listener.get(), sa, &len), 0);
    peer.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(peer.get(), sa, len), 0);
    int one = 1;  // each write goes at once: no bytes come later than the test expects
    ::setsockopt(peer.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    own.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    EXPECT_TRUE(own.valid());
  }
};

// Random runs of what a connection's life is made of, on two loops: the peer
// sends while the owner waits or while it does not (busy elsewhere), the owner
// reads what came, waits through its registration (and then reads what is
// there to its end, as the registration asks) or without one, on either loop
// (a pooled connection taken by another loop), and the checks of an idle
// connection; at times the peer closes, and a new pair, most likely
// under the same descriptor numbers, replaces the old. After every step, a
// wait through the registration must come back ready whenever poll says the
// socket is readable; a wait may come back ready for bytes read since (the
// registration is edge-triggered), but only once: the wait after it, with
// nothing new, finds nothing. QuietSinceLastWait may say "quiet" only while
// poll agrees.
TEST(PollRegistration, RegisteredWaitsNeverMissWhatPollReports) {
  TwoLoops loops;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    auto pair = std::make_unique<Pair>();
    bool spuriousAllowed = false;  // something came since the last registered wait
    for (int step = 0; step < 120; ++step) {
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      switch (rng() % 7) {
        case 0:
        case 1:
          if (!pair->peerClosed) {
            [[maybe_unused]] ssize_t n = ::write(pair->peer.get(), "abc", 3);
            spuriousAllowed = true;
          }
          break;
        case 2:  // the owner reads all that came, as a read until EAGAIN does
          drain(pair->own.get());
          break;
        case 3:  // a wait with no registration turns the descriptor one-shot
          loops.Run(rng() % 2, [&] {
            pollfd p{pair->own.get(), POLLIN, 0};
            FiberPoll(&p, 1, 1);
          });
          spuriousAllowed = true;
          break;
        case 4:
          if (rng() % 4 == 0 && !pair->peerClosed) {
            // Half-closed, as a client that has sent all it will: a FIN, no
            // hang-up; the socket stays readable (its end) from then on.
            ::shutdown(pair->peer.get(), SHUT_WR);
            pair->peerClosed = true;
          } else if (rng() % 4 == 0) {
            pair = std::make_unique<Pair>();  // the old pair closed, the numbers taken again
            spuriousAllowed = false;
          }
          break;
        default: {
          const size_t loop = rng() % 2;
          const bool readable = pollSaysReadable(pair->own.get());
          bool quiet = false;
          int rc = -1;
          short revents = 0;
          loops.Run(loop, [&] {
            quiet = QuietSinceLastWait(*pair->reg, pair->own.get());
            pollfd p{pair->own.get(), POLLIN, 0};
            PollRegistration* reg = pair->reg.get();
            rc = FiberPoll(&p, 1, readable ? 2000 : kQuietMs, &reg);
            revents = p.revents;
          });
          // As its owner does: what a registered wait says is there is read
          // until nothing is left, before the next registered wait.
          if (rc == 1) drain(pair->own.get());
          if (quiet) {
            EXPECT_FALSE(readable) << where << ": quiet, yet readable";
          }
          if (readable) {
            EXPECT_EQ(rc, 1) << where << ": poll says readable, the wait timed out";
            EXPECT_NE(revents & POLLIN, 0) << where;
          } else if (rc != 0) {
            EXPECT_TRUE(spuriousAllowed) << where << ": ready with nothing new";
          }
          spuriousAllowed = false;
        }
      }
    }
  }
}

// The drain's eventfd: fibers of both loops wait on it beside their own
// sockets, round after round ended by their sockets (it stays armed), until
// it turns readable: it wakes every one of them, and from then on every wait
// finds it at once, as it stays readable.
TEST(PollRegistration, ASharedLatchWakesEveryWaiterAndStaysReported) {
  constexpr int kFibers = 6;
  base::UniqueFd latch(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  PollRegistration latchReg(Kind::kShared);
  std::array<Pair, kFibers> pairs;
  FiberLoops loops(2, kStack);
  for (int round = 0; round < 3; ++round) {
    Countdown done(kFibers);
    std::atomic<int> bySocket = 0;
    for (auto& p : pairs) {
      ASSERT_TRUE(loops.Spawn([&] {
        pollfd fds[2] = {{p.own.get(), POLLIN, 0}, {latch.get(), POLLIN, 0}};
        PollRegistration* regs[2] = {p.reg.get(), &latchReg};
        if (FiberPoll(fds, 2, 5000, regs) == 1 && fds[0].revents != 0 && fds[1].revents == 0) {
          ++bySocket;
        }
        char buf[8];
        while (::read(p.own.get(), buf, sizeof buf) > 0) {
        }
        done.Done();
      }));
    }
    for (auto& p : pairs) ASSERT_EQ(::write(p.peer.get(), "x", 1), 1);
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(bySocket, kFibers) << "round " << round;
  }
  for (int round = 0; round < 2; ++round) {  // before the latch turns, then after
    Countdown done(kFibers);
    std::atomic<int> byLatch = 0;
    for (auto& p : pairs) {
      ASSERT_TRUE(loops.Spawn([&] {
        pollfd fds[2] = {{p.own.get(), POLLIN, 0}, {latch.get(), POLLIN, 0}};
        PollRegistration* regs[2] = {p.reg.get(), &latchReg};
        if (FiberPoll(fds, 2, 5000, regs) == 1 && fds[1].revents == POLLIN) ++byLatch;
        char buf[8];  // the socket's byte of the last round, if it is still there
        while (::read(p.own.get(), buf, sizeof buf) > 0) {
        }
        done.Done();
      }));
    }
    if (round == 0) {
      uint64_t one = 1;
      ASSERT_EQ(::write(latch.get(), &one, sizeof one), 8);
    }
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(byLatch, kFibers) << "round " << round;
  }
}

}  // namespace
}  // namespace tavrin::runtime
