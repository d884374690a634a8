#include "http_server/connection_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "runtime/fiber.hpp"
#include "runtime/poll_wait.hpp"

namespace tavrin::http_server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// After an error answer to a request that was not read to its end, closing at
// once would turn the unread bytes into a TCP reset that can destroy the
// answer before the client reads it; like Go (rstAvoidanceDelay) the server
// drains the client's bytes for up to this long first.
constexpr auto kLingerBeforeClose = 500ms;

// poll's timeout for a wait until deadline (or for limit, whichever is
// sooner): -1 for none, else whole milliseconds rounded up so a wait never
// ends just short of its deadline.
int pollTimeout(ConnectionStream::Clock::time_point deadline, std::chrono::milliseconds limit) {
  using namespace std::chrono;
  auto left = limit;
  if (deadline != base::kNoDeadline) {
    auto untilDeadline = ceil<milliseconds>(deadline - ConnectionStream::Clock::now());
    left = std::min<milliseconds>(left, std::max(untilDeadline, 0ms));
  }
  if (left == ConnectionStream::kUnlimited) return -1;
  return static_cast<int>(std::min<milliseconds::rep>(left.count(), 1 << 30));
}

}  // namespace

ConnectionStream::ConnectionStream(tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);  // every flushed chunk leaves at once
  socket_.non_blocking(true, ec);
}

ConnectionStream::Wait ConnectionStream::WaitReadable(Clock::time_point deadline, int wake) {
  for (;;) {
    pollfd p[2] = {{socket_.native_handle(), POLLIN, 0}, {wake, POLLIN, 0}};
    int n = runtime::PollWait(p, wake >= 0 ? 2 : 1, pollTimeout(deadline, kUnlimited));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[0].revents != 0) return Wait::kReadable;  // the read tells what it is
    if (n > 0) return Wait::kWoken;
    return Wait::kTimedOut;
  }
}

std::string ConnectionStream::RemoteAddress() {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (ec) return "";
  std::string host = ep.address().to_string();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

size_t ConnectionStream::readSome(void* data, size_t size, boost::system::error_code& ec) {
  // A client that keeps sending (a large body) is read in turns with the
  // other connections of the loop.
  runtime::GiveTurn();
  const auto silenceEnds = After(Clock::now(), readSilence_);
  const auto deadline = std::min(readDeadline_, silenceEnds);
  for (;;) {
    ssize_t n = ::recv(socket_.native_handle(), data, size, MSG_DONTWAIT);
    if (n > 0) {
      ec = {};
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    if (WaitReadable(deadline) == Wait::kTimedOut) {
      ec = asio::error::timed_out;
      return 0;
    }
  }
}

bool ConnectionStream::WriteAll(std::initializer_list<std::string_view> pieces) {
  std::array<iovec, 8> iov{};
  size_t count = 0;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    if (count == iov.size()) return false;  // callers pass a handful; a fault of theirs
    iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  if (writeFailed_) return false;
  size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The client's window is full: wait for room, as long as the send
        // timeout allows since the last byte it took.
        pollfd p{socket_.native_handle(), POLLOUT, 0};
        int ready = runtime::PollWait(&p, 1, pollTimeout(base::kNoDeadline, sendTimeout_));
        if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
        sendTimedOut_ = ready == 0;
      }
      writeFailed_ = true;
      return false;
    }
    auto sent = static_cast<size_t>(n);
    while (first < count && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  return true;
}

void ConnectionStream::ShutdownSend() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
}

void ConnectionStream::Linger() {
  ShutdownSend();
  const auto deadline = std::chrono::steady_clock::now() + kLingerBeforeClose;
  // Small: a connection fiber's stack pages stay resident once touched,
  // and what is read here is thrown away.
  char scratch[1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    int n = runtime::PollWait(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t got = ::recv(socket_.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
}

void ConnectionStream::Close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

void RefuseRequest(ConnectionStream& s, std::string_view status) {
  RefuseRequest(s, status, status);
}

void RefuseRequest(ConnectionStream& s, std::string_view status, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::string(status) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  s.WriteAll({head, body});
  s.Linger();
}

}  // namespace tavrin::http_server
