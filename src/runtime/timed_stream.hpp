// The one timed stream: a connected TCP socket in non-blocking mode, read and
// written as a blocking stream whose every wait goes through PollWait (so on
// a fiber only the fiber waits) and ends at a deadline. It meets Asio's and
// Beast's sync stream requirements, so Beast's HTTP parser runs over it. The
// HTTP client's connections run TLS over its descriptor and wait through
// Wait; the HTTP server's connection stream sets the deadline of each read
// and write from its own time limits.
#pragma once

#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

#include "base/clock.hpp"
#include "runtime/fiber.hpp"

namespace tavrin::runtime {

// The throwing form of a stream call that reports through an error_code
// (call(ec) gives the bytes moved): the stream concepts ask for both forms.
template <class Call>
size_t OrThrow(Call&& call) {
  boost::system::error_code ec;
  size_t n = std::forward<Call>(call)(ec);
  if (ec) throw boost::system::system_error(ec);
  return n;
}

class TimedStream {
 public:
  using Clock = std::chrono::steady_clock;
  using lowest_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = lowest_layer_type::executor_type;

  // Takes a connected socket that is already in non-blocking mode.
  explicit TimedStream(lowest_layer_type sock) : sock_(std::move(sock)) {}

  executor_type get_executor() { return sock_.get_executor(); }
  lowest_layer_type& lowest_layer() { return sock_; }
  const lowest_layer_type& lowest_layer() const { return sock_; }
  int NativeHandle() { return sock_.native_handle(); }

  // A read or write that has to wait fails with timed_out once deadline has
  // passed; base::kNoDeadline (the start) for none.
  void SetDeadline(Clock::time_point d) { deadline_ = d; }
  // Called each time a read finds nothing and is about to wait; none: null.
  // Not owned: it must outlive its use.
  void SetBeforeReadWait(const std::function<void()>* f) { beforeReadWait_ = f; }

  // The next read waits before it reads: for the first read of a reply just
  // asked for, which cannot have come yet (a read would find nothing).
  void WaitBeforeNextRead() { waitFirst_ = true; }

  // Reads what is there (at least one byte), eof at the end.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    if (waitFirst_) {
      waitFirst_ = false;
      BeforeReadWait();
      if (!Wait(POLLIN, ec)) return 0;
    }
    for (;;) {
      size_t n = sock_.read_some(buffers, ec);
      if (!wouldBlock(ec)) return n;
      BeforeReadWait();
      if (!Wait(POLLIN, ec)) return 0;
    }
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    return OrThrow([&](boost::system::error_code& ec) { return read_some(buffers, ec); });
  }

  // Writes what the socket takes (at least one byte); a peer that has gone
  // makes an error, never SIGPIPE.
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    for (;;) {
      size_t n = sock_.write_some(buffers, ec);
      if (!wouldBlock(ec)) return n;
      if (!Wait(POLLOUT, ec)) return 0;
    }
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    return OrThrow([&](boost::system::error_code& ec) { return write_some(buffers, ec); });
  }

  // Waits until the socket is ready for events; false (with ec set) when the
  // deadline passed first (timed_out) or poll failed. For waits after a
  // read or write found nothing to do: the socket stays registered in its
  // loop (PollRegistration::Kind::kOwn), and the wait may end early.
  bool Wait(short events, boost::system::error_code& ec);
  // The socket's registration, for waits of the stream's owner on it.
  PollRegistration& Registration() { return reg_; }
  // What a read runs before it waits (see SetBeforeReadWait).
  void BeforeReadWait() {
    if (beforeReadWait_ != nullptr && *beforeReadWait_) (*beforeReadWait_)();
  }

 private:
  static bool wouldBlock(const boost::system::error_code& ec) {
    return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
  }

  lowest_layer_type sock_;
  PollRegistration reg_{PollRegistration::Kind::kOwn};
  Clock::time_point deadline_ = base::kNoDeadline;
  const std::function<void()>* beforeReadWait_ = nullptr;
  bool waitFirst_ = false;
};

}  // namespace tavrin::runtime
