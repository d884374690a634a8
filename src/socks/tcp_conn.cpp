#include "socks/tcp_conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "runtime/poll_wait.hpp"
#include "runtime/tcp_dial.hpp"
#include "socks/host_port.hpp"

namespace tavrin::socks {
namespace {

enum class Wait { kReady, kTimedOut, kFailed };

// Waits until fd is ready for events or the deadline passes.
Wait waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline != base::kNoDeadline) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return Wait::kTimedOut;
      // Rounded up, so poll() never wakes a little before the deadline and spins.
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p{fd, events, 0};
    int n = runtime::PollWait(&p, 1, timeoutMs);
    if (n > 0) return Wait::kReady;
    if (n == 0) continue;  // the loop head decides whether the deadline has passed
    if (errno != EINTR) return Wait::kFailed;
  }
}

// The C library's texts with a small first letter, as errors read everywhere else.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}
std::string errnoText(int err) { return lowerFirst(std::strerror(err)); }

std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    port = ntohs(a.sin6_port);
  } else {
    return "?";
  }
  return JoinHostPort(host, port);
}

// "read tcp 127.0.0.1:40000->127.0.0.1:1080: why".
Error ioError(std::string_view op, int fd, std::string_view why) {
  std::string msg(op);
  msg += " tcp";
  sockaddr_storage local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0) {
    msg += " ";
    msg += sockaddrText(local);
    msg += "->";
    msg += sockaddrText(peer);
  }
  msg += ": ";
  msg += why;
  return Error(std::move(msg));
}

// After send() or recv() failed: waits for the socket when the call would
// have blocked, else gives the call's error.
Status afterWouldBlock(std::string_view op, int fd, short events, Deadline deadline) {
  if (errno != EAGAIN && errno != EWOULDBLOCK) return ioError(op, fd, errnoText(errno));
  switch (waitFor(fd, events, deadline)) {
    case Wait::kReady:
      return Status::Ok();
    case Wait::kTimedOut:
      return ioError(op, fd, "i/o timeout");
    case Wait::kFailed:
      break;
  }
  return ioError(op, fd, "poll: " + errnoText(errno));
}

// "dial tcp 127.0.0.1:1: connect: connection refused".
Error dialError(std::string_view address, const runtime::DialFailure& f) {
  using Step = runtime::DialFailure::Step;
  std::string why;
  switch (f.step) {
    case Step::kSocket:
      why = "socket: " + errnoText(f.code);
      break;
    case Step::kConnect:
    case Step::kCancelled:  // no cancellation is given
      why = "connect: " + errnoText(f.code);
      break;
    case Step::kPoll:
      why = "poll: " + errnoText(f.code);
      break;
    case Step::kTimedOut:
    case Step::kLookup:  // phrased by DialTCP
      why = "i/o timeout";
      break;
  }
  return Error("dial tcp " + std::string(address) + ": " + why);
}

}  // namespace

Result<base::UniqueFd> DialTCP(std::string_view address, Deadline deadline) {
  auto hp = SplitHostPort(address);
  if (!hp) return Error::Wrap("dial tcp", std::move(hp).error());

  auto dialed = runtime::DialTcp(hp->host, hp->port, deadline);
  if (dialed.fd.valid()) return std::move(dialed.fd);
  const runtime::DialFailure& f = *dialed.first;
  if (f.step == runtime::DialFailure::Step::kLookup) {
    std::string why =
        f.code == EAI_SYSTEM ? errnoText(f.sysErrno) : lowerFirst(::gai_strerror(f.code));
    return Error("dial tcp: lookup " + hp->host + ": " + why);
  }
  // The first address's error is the one reported, as it is the likeliest to matter.
  return dialError(address, f);
}

Status WriteAll(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (Status st = afterWouldBlock("write", fd, POLLOUT, deadline); !st) return st;
  }
  return Status::Ok();
}

Status ReadFull(int fd, char* buf, size_t n, Deadline deadline) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return Error(got == 0 ? "EOF" : "unexpected EOF");
    if (errno == EINTR) continue;
    if (Status st = afterWouldBlock("read", fd, POLLIN, deadline); !st) return st;
  }
  return Status::Ok();
}

void SetBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace tavrin::socks
