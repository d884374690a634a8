// poll(2) for waits that may last, the one way connection code waits: on a
// connection fiber the wait parks the fiber in its loop (fiber.hpp), and a
// fiber or thread that has waited a while gives the unused part of its
// stack back to the system before it waits on, so that a quiet stream or an
// idle keep-alive connection holds only the pages its current call chain
// needs.
#pragma once

#include <poll.h>

#include <chrono>

#include "runtime/fiber.hpp"

namespace tavrin::runtime {

// How long a wait runs before the thread gives its stack pages back.
inline constexpr std::chrono::milliseconds kParkAfter{50};

// As poll(fds, n, timeoutMs): the number of ready descriptors, 0 when the
// timeout passed, -1 with errno set on failure (EINTR included). regs: as
// FiberPoll takes them.
int PollWait(pollfd* fds, nfds_t n, int timeoutMs, PollRegistration* const* regs = nullptr);

// PollWait until deadline: the number of ready descriptors, 0 once the
// deadline has passed, -1 with errno set on failure; EINTR waits on.
int PollUntil(pollfd* fds, nfds_t n, std::chrono::steady_clock::time_point deadline,
              PollRegistration* const* regs = nullptr);

// Sleeps for d; on a connection fiber only the fiber sleeps.
void SleepFor(std::chrono::milliseconds d);

// Gives back the calling thread's stack pages below the current frame (but
// for a little room for the system call itself); a no-op on the main thread,
// whose stack the system grows on its own terms. The next calls fault them
// back in, zeroed.
void ReleaseUnusedStack();

}  // namespace tavrin::runtime
