// The one TCP dial of every outgoing connection (the HTTP client's, the
// SOCKS5 dialer's): a name lookup that keeps its loop moving, then a
// non-blocking connect to each address in turn, bounded by a deadline and a
// cancellation. Callers phrase the failure in their own terms.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/fd.hpp"
#include "runtime/cancel.hpp"

namespace tavrin::runtime {

// Where a dial failed, and the error number behind it.
struct DialFailure {
  enum class Step {
    kLookup,     // code: getaddrinfo's return value; sysErrno: errno when it is EAI_SYSTEM
    kSocket,     // code: socket()'s errno
    kConnect,    // code: connect()'s errno, or the socket's SO_ERROR
    kPoll,       // code: errno of the wait for the connect
    kTimedOut,   // the deadline passed before the connect finished
    kCancelled,  // the cancellation fired first
  };
  Step step = Step::kConnect;
  int code = 0;
  int sysErrno = 0;
};

struct DialResult {
  base::UniqueFd fd;  // connected and non-blocking; invalid when the dial failed
  // When it failed: the first address's failure and the last one's (the same
  // for a failed lookup or a single address).
  std::optional<DialFailure> first, last;
};

// Resolves host (an empty host is the local machine; the lookup goes off the
// loop, see RunLookup) and port, then connects to each address it
// gives until one answers. A time-out or a cancellation ends the dial at once;
// any other failure moves on to the next address. deadline:
// base::kNoDeadline for none. A cancellation is seen within 200 ms.
DialResult DialTcp(const std::string& host, const std::string& port,
                   std::chrono::steady_clock::time_point deadline, const CancelToken& cancel = {});

}  // namespace tavrin::runtime
