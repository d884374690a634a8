#include "runtime/tcp_dial.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/clock.hpp"
#include "runtime/fiber.hpp"
#include "runtime/poll_wait.hpp"

namespace tavrin::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Step = DialFailure::Step;

// The longest a connect waits before it looks at its cancellation again; a
// cancelled dial ends within this.
constexpr milliseconds kCancelCheck{200};

// Waits for a non-blocking connect to finish.
std::optional<DialFailure> awaitConnect(int fd, Clock::time_point deadline,
                                        const CancelToken& cancel) {
  for (;;) {
    if (cancel.Cancelled()) return DialFailure{Step::kCancelled};
    auto now = Clock::now();
    if (now >= deadline) return DialFailure{Step::kTimedOut};
    milliseconds wait = kCancelCheck;
    if (deadline != base::kNoDeadline) {
      // Rounded up, so poll never wakes a little before the deadline and spins.
      wait = std::min(wait, std::chrono::ceil<milliseconds>(deadline - now));
    }
    pollfd p{fd, POLLOUT, 0};
    int rc = PollWait(&p, 1, static_cast<int>(std::max<milliseconds::rep>(1, wait.count())));
    if (rc < 0 && errno != EINTR) return DialFailure{Step::kPoll, errno};
    if (rc > 0) {
      // The outcome is read from SO_ERROR; calling connect() again here
      // would use up the one extra connect() that callers may still make.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) return DialFailure{Step::kConnect, err};
      return std::nullopt;
    }
  }
}

std::optional<DialFailure> connectOne(const addrinfo& ai, Clock::time_point deadline,
                                      const CancelToken& cancel, base::UniqueFd& out) {
  base::UniqueFd fd(
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd.valid()) return DialFailure{Step::kSocket, errno};
  int rc;
  do {
    rc = ::connect(fd.get(), ai.ai_addr, ai.ai_addrlen);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EINPROGRESS) return DialFailure{Step::kConnect, errno};
    if (auto failed = awaitConnect(fd.get(), deadline, cancel)) return failed;
  }
  out = std::move(fd);
  return std::nullopt;
}

}  // namespace

DialResult DialTcp(const std::string& host, const std::string& port, Clock::time_point deadline,
                   const CancelToken& cancel) {
  DialResult r;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = 0;
  int lookupErrno = 0;
  RunLookup(host, [&] {
    rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
    lookupErrno = errno;
  });
  if (rc != 0) {
    r.first = r.last = DialFailure{Step::kLookup, rc, lookupErrno};
    return r;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto failed = connectOne(*ai, deadline, cancel, r.fd);
    if (!failed) return r;
    if (!r.first) r.first = failed;
    r.last = failed;
    if (failed->step == Step::kTimedOut || failed->step == Step::kCancelled) break;
  }
  // getaddrinfo gives at least one address when it succeeds.
  if (!r.first) r.first = r.last = DialFailure{Step::kConnect, ECONNREFUSED};
  return r;
}

}  // namespace tavrin::runtime
