#include "http_server/connection_stream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <span>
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

// poll's timeout for a wait until deadline: -1 for none, else whole
// milliseconds rounded up so a wait never ends just short of its deadline
// (0 once it has passed: what is there still counts).
int pollTimeout(ConnectionStream::Clock::time_point deadline) {
  using namespace std::chrono;
  if (deadline == base::kNoDeadline) return -1;
  auto left = std::max(ceil<milliseconds>(deadline - ConnectionStream::Clock::now()), 0ms);
  return static_cast<int>(std::min<milliseconds::rep>(left.count(), 1 << 30));
}

}  // namespace

ConnectionStream::ConnectionStream(tcp::socket socket) : stream_(std::move(socket)) {
  boost::system::error_code ec;
  tcp::socket& s = stream_.lowest_layer();
  s.set_option(tcp::no_delay(true), ec);  // every flushed chunk leaves at once
  s.non_blocking(true, ec);
}

ConnectionStream::Wait ConnectionStream::WaitReadable(Clock::time_point deadline, int wake,
                                                      runtime::PollRegistration* wakeReg) {
  if (lastReadFilled_) return Wait::kReadable;
  for (;;) {
    pollfd p[2] = {{stream_.NativeHandle(), POLLIN, 0}, {wake, POLLIN, 0}};
    runtime::PollRegistration* regs[2] = {&stream_.Registration(), wakeReg};
    int n = runtime::PollWait(p, wake >= 0 ? 2 : 1, pollTimeout(deadline), regs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[0].revents != 0) return Wait::kReadable;  // the read tells what it is
    if (n > 0) return Wait::kWoken;
    return Wait::kTimedOut;
  }
}

std::string ConnectionStream::RemoteAddress() {
  boost::system::error_code ec;
  auto ep = stream_.lowest_layer().remote_endpoint(ec);
  if (ec) return "";
  std::string host = ep.address().to_string();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

void ConnectionStream::startRead() {
  // A client that keeps sending (a large body) is read in turns with the
  // other connections of the loop.
  runtime::GiveTurn();
  stream_.SetDeadline(std::min(readDeadline_, After(Clock::now(), readSilence_)));
}

bool ConnectionStream::WriteAll(std::initializer_list<std::string_view> pieces) {
  std::array<asio::const_buffer, 8> bufs{};
  size_t count = 0;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    if (count == bufs.size()) return false;  // callers pass a handful; a fault of theirs
    bufs[count++] = asio::buffer(p);
  }
  if (writeFailed_) return false;
  size_t first = 0;
  while (first < count) {
    // When the client's window is full the write waits for room, as long as
    // the send timeout allows since the last byte it took.
    stream_.SetDeadline(After(Clock::now(), sendTimeout_));
    boost::system::error_code ec;
    size_t sent = stream_.write_some(std::span(bufs.data() + first, count - first), ec);
    if (ec) {
      sendTimedOut_ = ec == asio::error::timed_out;
      writeFailed_ = true;
      return false;
    }
    while (first < count && sent >= bufs[first].size()) sent -= bufs[first++].size();
    if (first < count) bufs[first] += sent;
  }
  return true;
}

void ConnectionStream::ShutdownSend() {
  boost::system::error_code ec;
  stream_.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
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
    pollfd p{stream_.NativeHandle(), POLLIN, 0};
    int n = runtime::PollWait(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t got = ::recv(stream_.NativeHandle(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
}

void ConnectionStream::Close() {
  boost::system::error_code ec;
  stream_.lowest_layer().close(ec);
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
