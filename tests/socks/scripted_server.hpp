// Test servers on 127.0.0.1 port 0: a SOCKS5 proxy that follows a script (and
// then stands in for the target), and a plain echo server.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"

namespace tavrin::socks::testutil {

using namespace std::chrono_literals;

// Every wait of the test servers gives up after this, so a broken client
// fails its test instead of hanging it.
inline constexpr int kServerWaitMs = 10'000;

inline std::string Bytes(std::initializer_list<uint8_t> b) {
  return std::string(b.begin(), b.end());
}

// "05 01 00": readable in a failed comparison.
inline std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline bool WaitReadable(int fd, int ms = kServerWaitMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Reads exactly n bytes within the wait limit; fewer at the end of the stream.
inline std::string ReadSome(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n && WaitReadable(fd)) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A listening socket on 127.0.0.1 with a port the kernel chose.
inline base::UniqueFd ListenLoopback(uint16_t& port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.get(), 16) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return {};
  }
  port = ntohs(a.sin_port);
  return fd;
}

inline base::UniqueFd AcceptOne(int listenFd) {
  if (!WaitReadable(listenFd)) return {};
  base::UniqueFd c(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
  int one = 1;
  if (c.valid()) ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

// Serves one connection on a thread of its own: for each step it reads the
// given number of bytes from the client, then writes the step's bytes; then it
// closes, or reads on until the client closes, or echoes until it does (acting
// as the target behind the proxy). Everything read is recorded.
class ScriptedProxy {
 public:
  struct Step {
    size_t read = 0;
    std::string write;
    bool byteByByte = false;             // one send() per byte, a pause after each
    std::chrono::milliseconds pause{0};  // before writing
  };
  enum class End { kClose, kDrain, kEcho };

  ScriptedProxy(std::vector<Step> steps, End end) {
    listen_ = ListenLoopback(port_);
    thread_ = std::thread([this, steps = std::move(steps), end] { serve(steps, end); });
  }
  ~ScriptedProxy() { Join(); }

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // After Join: what the client sent, and whether it closed its end.
  const std::string& received() const { return received_; }
  bool clientClosed() const { return clientClosed_; }

 private:
  void serve(const std::vector<Step>& steps, End end) {
    base::UniqueFd c = AcceptOne(listen_.get());
    if (!c.valid()) return;
    for (const Step& s : steps) {
      std::string got = ReadSome(c.get(), s.read);
      received_ += got;
      if (got.size() < s.read) {
        clientClosed_ = true;
        return;
      }
      if (s.pause.count() > 0) std::this_thread::sleep_for(s.pause);
      if (s.byteByByte) {
        for (char b : s.write) {
          SendAll(c.get(), std::string_view(&b, 1));
          std::this_thread::sleep_for(1ms);
        }
      } else {
        SendAll(c.get(), s.write);
      }
    }
    if (end == End::kClose) return;
    char buf[4096];
    while (WaitReadable(c.get())) {
      ssize_t r = ::recv(c.get(), buf, sizeof buf, 0);
      if (r <= 0) {
        // A client closing with unread replies sends a reset instead of a FIN.
        clientClosed_ = r == 0 || errno == ECONNRESET;
        return;
      }
      received_.append(buf, static_cast<size_t>(r));
      if (end == End::kEcho) SendAll(c.get(), std::string_view(buf, static_cast<size_t>(r)));
    }
  }

  uint16_t port_ = 0;
  base::UniqueFd listen_;
  std::string received_;
  bool clientClosed_ = false;
  std::thread thread_;
};

// Echoes every connection until the server is destroyed.
class EchoServer {
 public:
  EchoServer() {
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    listen_ = ListenLoopback(port_);
    thread_ = std::thread([this] {
      std::vector<std::thread> conns;
      for (;;) {
        pollfd p[2] = {{listen_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 || p[1].revents != 0) break;
        base::UniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c.valid()) continue;
        conns.emplace_back([c = std::move(c)] {
          char buf[4096];
          while (WaitReadable(c.get())) {
            ssize_t r = ::recv(c.get(), buf, sizeof buf, 0);
            if (r <= 0 || !SendAll(c.get(), std::string_view(buf, static_cast<size_t>(r)))) break;
          }
        });
      }
      for (auto& t : conns) t.join();
    });
  }
  ~EchoServer() {
    if (!thread_.joinable()) return;
    ::shutdown(listen_.get(), SHUT_RDWR);
    char b = 0;
    (void)!::write(stop_[1], &b, 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  uint16_t port() const { return port_; }

 private:
  int stop_[2] = {-1, -1};  // a byte written here stops the accepting thread
  uint16_t port_ = 0;
  base::UniqueFd listen_;
  std::thread thread_;
};

}  // namespace tavrin::socks::testutil
