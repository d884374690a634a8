// Connection fibers: the server runs each connection's blocking-style code
// on a fiber of its own, and many fibers share a few event-loop threads.
// Wherever that code waits for a descriptor (PollWait), a fiber parks in its
// loop's epoll set and the thread goes on with the fibers that are ready, so
// a wait costs no thread sleep and wake-up while there is other work, and a
// held connection costs its fiber's stack pages but no thread.
//
// The contract:
// - A fiber stays on the loop that started it; code on it may keep
//   thread_local state across a wait only if no other fiber of the loop
//   could touch it meanwhile.
// - Code on a fiber waits through FiberPoll (PollWait calls it), sleeps
//   through SleepFor or CancelToken::WaitFor, and makes calls that block on
//   anything else (a name lookup) through RunOffLoop; never in poll(2), a
//   condition variable or a sleep of its own, which would stall every fiber
//   of its loop. Short critical sections under a mutex are fine, and so is
//   CPU work in bounded slices: work that can grow with its input (a large
//   body, a long run of events, unpacking, token counting) calls GiveTurn
//   between steps of bounded cost, so that no fiber holds its loop for
//   long. Nothing kept in thread_local state for the other fibers of the
//   loop may be in use across a GiveTurn.
// - Elsewhere (on an ordinary thread) FiberPoll is poll(2) itself.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace tavrin::runtime {

// A fixed set of loop threads that run fibers. The destructor stops the
// loops; fibers still running then are the owner's fault: wait for them
// first (the server counts its connections).
class FiberLoops {
 public:
  // threads loops (at least one), each fiber with a stack of stackSize
  // bytes (reserved; pages are used as the code touches them).
  FiberLoops(size_t threads, size_t stackSize);
  ~FiberLoops();
  FiberLoops(const FiberLoops&) = delete;
  FiberLoops& operator=(const FiberLoops&) = delete;

  // Starts fn on a new fiber of the next loop in turn. Any thread may call
  // it. False when the fiber cannot be made (no memory for its stack).
  bool Spawn(std::function<void()> fn);

  size_t Threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the calling code runs on a fiber.
bool OnFiber();

// How the waits on one descriptor keep it in the loops' epoll sets. A wait
// without one arms its descriptor afresh (one epoll_ctl), which also finds
// out whatever file the number names by then. The owner of a descriptor that
// stays the same open file for as long as its registration lives (the
// registration is never used after the close) waits through one instead:
class PollRegistration {
 public:
  enum class Kind {
    // A connection's socket, waited on by one fiber at a time: it stays in
    // the epoll set of the loop it was last waited on in, edge-triggered,
    // so that a wait costs no system call (a wait from another loop moves
    // it there). So a wait for reading must come after the socket was read
    // to its end (a read found nothing, or less than it had room for) since
    // the last wait that ended ready, and one for writing after a write
    // found no room: what was there before would bring no new event. Such a
    // wait may end as ready for an event whose bytes were read since (the
    // caller finds nothing and waits again); a peer's close or an error
    // stays reported, as poll reports them.
    kOwn,
    // A descriptor that fibers of every loop wait on at once and that, once
    // readable, stays so (a drain's eventfd): armed once per loop, and
    // again only after it fired.
    kShared,
  };
  explicit PollRegistration(Kind kind);
  PollRegistration(const PollRegistration&) = delete;
  PollRegistration& operator=(const PollRegistration&) = delete;

 private:
  friend struct PollRegistrationAccess;
  const Kind kind_;
  const uint64_t id_;
  // kOwn: the loop whose epoll set holds the descriptor (its serial; 0 for
  // none), and that set's descriptor.
  uint64_t loop_ = 0;
  int epoll_ = -1;
};

// Whether the calling fiber's loop holds fd through reg (kOwn) and has heard
// nothing of it since its last wait ended: then fd has neither bytes nor a
// close that the loop was told of, learnt with no system call. False when
// unsure (another loop, off a fiber): ask poll.
bool QuietSinceLastWait(PollRegistration& reg, int fd);

// As poll(fds, n, timeoutMs); on a fiber the wait parks the fiber instead of
// the thread. revents is set as poll sets it (POLLIN, POLLOUT, POLLERR,
// POLLHUP, POLLRDHUP as asked). regs, when given, holds one registration
// (or null) per descriptor; off a fiber it is not used.
int FiberPoll(pollfd* fds, nfds_t n, int timeoutMs, PollRegistration* const* regs = nullptr);

// Runs fn, which may block for a while in something that is no descriptor
// wait (a name lookup): on a fiber, on a thread of its own while the fiber
// waits parked; elsewhere at once.
void RunOffLoop(const std::function<void()>& fn);

// Runs lookup, a name lookup of host: at once when host is an IPv4 or IPv6
// address or empty (nothing to look up), else through RunOffLoop, since a
// resolver may take seconds.
void RunLookup(std::string_view host, const std::function<void()>& lookup);

// A fiber's turn: how long it may run before GiveTurn lets the others of
// its loop go first. Short against a health check's patience (tens of
// milliseconds), long against the cost of a switch (well under a
// microsecond), so that heavy work pays almost nothing for its fairness.
inline constexpr std::chrono::microseconds kTurnSlice{2000};

// On a fiber that has run for kTurnSlice since its loop last resumed it:
// lets the loop serve every descriptor and fiber ready meanwhile, then goes
// on. Elsewhere, or before the slice is used up, returns at once (one clock
// read): call it freely between steps of bounded work.
void GiveTurn();

// While one lives on a thread, GiveTurn there returns at once: for work done
// under a lock or a std::call_once, which another fiber of the same loop
// may come to wait for (blocking the thread, so the yielded holder could
// never go on).
class KeepTurn {
 public:
  KeepTurn();
  ~KeepTurn();
  KeepTurn(const KeepTurn&) = delete;
  KeepTurn& operator=(const KeepTurn&) = delete;
};

// The lowest usable address of the running fiber's stack; 0 off a fiber.
uintptr_t FiberStackLow();

}  // namespace tavrin::runtime
