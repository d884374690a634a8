#include "platform/client_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

namespace tavrin::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// After an error answer to a request that was not read to its end, closing at
// once would turn the unread bytes into a TCP reset that can destroy the
// answer before the client reads it; like Go (rstAvoidanceDelay) the server
// drains the client's bytes for up to this long first.
constexpr auto kLingerBeforeClose = 500ms;

}  // namespace

ClientStream::ClientStream(tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);  // every flushed chunk leaves at once
}

std::string ClientStream::RemoteAddress() {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (ec) return "";
  std::string host = ep.address().to_string();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

size_t ClientStream::readSome(void* data, size_t size, boost::system::error_code& ec) {
  return socket_.read_some(asio::buffer(data, size), ec);
}

bool ClientStream::WriteAll(std::initializer_list<std::string_view> pieces) {
  std::array<iovec, 8> iov{};
  size_t count = 0;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    if (count == iov.size()) return false;  // callers pass a handful
    iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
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

void ClientStream::ShutdownSend() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
}

void ClientStream::Linger() {
  ShutdownSend();
  const auto deadline = std::chrono::steady_clock::now() + kLingerBeforeClose;
  char scratch[16 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t got = ::recv(socket_.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
}

void ClientStream::Close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

void RefuseRequest(ClientStream& s, std::string_view status) { RefuseRequest(s, status, status); }

void RefuseRequest(ClientStream& s, std::string_view status, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::string(status) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  s.WriteAll({head, body});
  s.Linger();
}

}  // namespace tavrin::platform
