// A connected pair of local stream sockets: the server's end as a
// ConnectionStream for the piece under test, the client's end driven by the test.
// Every wait on the client's end is bounded, so a faulty piece fails its test
// instead of hanging it.
#pragma once

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/fd.hpp"
#include "http_server/connection_stream.hpp"

namespace tavrin::http_server {

class StreamPair {
 public:
  static constexpr auto kPatience = std::chrono::seconds(20);

  StreamPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    client_.reset(fds[0]);
    boost::asio::ip::tcp::socket s(ioc_);
    boost::system::error_code ec;
    s.assign(boost::asio::ip::tcp::v4(), fds[1], ec);
    server_ = std::make_unique<ConnectionStream>(std::move(s));
  }

  ConnectionStream& Server() { return *server_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(client_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends data and returns once the server's end has read all of it, so the
  // next Send arrives in a read of its own.
  bool SendAndWaitRead(std::string_view data) {
    if (!Send(data)) return false;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      int queued = 0;
      if (::ioctl(client_.get(), SIOCOUTQ, &queued) != 0) return false;
      if (queued == 0) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  // What the server's end sent until it shut its sending side (or the wait
  // ran out).
  std::string ReadAll() {
    std::string out = std::exchange(got_, "");
    while (readSome(out)) {
    }
    return out;
  }

  // Reads until the bytes so far hold marker; returns them up to and
  // including it (all of them when the end or the wait came first).
  std::string ReadUntil(std::string_view marker) {
    size_t at;
    while ((at = got_.find(marker)) == std::string::npos && readSome(got_)) {
    }
    if (at == std::string::npos) return std::exchange(got_, "");
    std::string out = got_.substr(0, at + marker.size());
    got_.erase(0, out.size());
    return out;
  }

  int ClientFd() const { return client_.get(); }
  void CloseClient() { client_.reset(); }

 private:
  bool readSome(std::string& out) {
    pollfd p{client_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) {
      return false;
    }
    char buf[65536];
    ssize_t n = ::recv(client_.get(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }

  boost::asio::io_context ioc_;
  base::UniqueFd client_;
  std::unique_ptr<ConnectionStream> server_;
  std::string got_;
};

}  // namespace tavrin::http_server
