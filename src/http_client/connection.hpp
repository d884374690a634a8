// One connection of the upstream HTTP client: a TCP socket, optionally with
// TLS over it, whose blocking reads and writes end at a deadline or when the
// exchange is cancelled. It is the one descriptor the client holds for an
// exchange: there is no helper socket or thread. TLS is OpenSSL's own, over
// the socket itself: no buffers between the two but OpenSSL's records,
// which it frees while they are empty.
#pragma once

#include <poll.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "runtime/cancel.hpp"

struct ssl_st;

namespace tavrin::http_client {

using ClientClock = std::chrono::steady_clock;

// A connected TCP socket in non-blocking mode, read and written as a blocking
// stream: every call waits (poll) until it can make progress, the deadline
// passes (error timed_out) or the socket is shut down. It meets Asio's and
// Beast's sync stream requirements, so the HTTP parser runs over it; TLS
// runs over its descriptor (see ClientConn) and waits through Wait.
class TimedSocket {
 public:
  using lowest_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = lowest_layer_type::executor_type;

  explicit TimedSocket(lowest_layer_type sock) : sock_(std::move(sock)) {}

  executor_type get_executor() { return sock_.get_executor(); }
  lowest_layer_type& lowest_layer() { return sock_; }
  const lowest_layer_type& lowest_layer() const { return sock_; }

  void SetDeadline(ClientClock::time_point d) { deadline_ = d; }
  // Called each time a read finds nothing and is about to wait; none: null.
  // Not owned: it must outlive its use.
  void SetBeforeReadWait(const std::function<void()>* f) { beforeReadWait_ = f; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (;;) {
      size_t n = sock_.read_some(buffers, ec);
      if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return n;
      BeforeReadWait();
      if (!Wait(POLLIN, ec)) return 0;
    }
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    for (;;) {
      size_t n = sock_.write_some(buffers, ec);
      if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return n;
      if (!Wait(POLLOUT, ec)) return 0;
    }
  }

  // Waits until the socket is ready for events; false (with ec set) when the
  // deadline passed first or poll failed.
  bool Wait(short events, boost::system::error_code& ec);
  // What a read runs before it waits (see SetBeforeReadWait).
  void BeforeReadWait() {
    if (beforeReadWait_ != nullptr && *beforeReadWait_) (*beforeReadWait_)();
  }

 private:
  lowest_layer_type sock_;
  ClientClock::time_point deadline_ = base::kNoDeadline;
  const std::function<void()>* beforeReadWait_ = nullptr;
};

// A connection to one origin, kept in the pool between exchanges.
class ClientConn {
 public:
  explicit ClientConn(boost::asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Runs the TLS handshake as a client of host (SNI unless ipLiteral; the
  // certificate must be valid for host, whatever the name or address) by
  // deadline. Errors are of kind kTls, kTimeout or kCancelled.
  Status StartTls(boost::asio::ssl::context& ctx, const std::string& host, bool ipLiteral,
                  ClientClock::time_point deadline, const runtime::CancelToken& cancel);

  void SetDeadline(ClientClock::time_point d) { sock_.SetDeadline(d); }
  void SetBeforeReadWait(const std::function<void()>* f) { sock_.SetBeforeReadWait(f); }
  int NativeHandle() { return sock_.lowest_layer().native_handle(); }
  bool Tls() const { return tls_ != nullptr; }

  // Reads and writes, through TLS when it was started (there, as Asio's TLS
  // stream does, one buffer of the sequence at a time). TLS errors are of
  // Asio's SSL categories: stream_truncated for a close without TLS's own
  // end, eof for that end.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    size_t room = 0;
    size_t n = 0;
    if (!tls_) {
      room = boost::asio::buffer_size(buffers);
      n = sock_.read_some(buffers, ec);
    } else {
      auto b = firstOf<boost::asio::mutable_buffer>(buffers);
      room = b.size();
      n = tlsRead(b.data(), room, ec);
    }
    lastReadFilled_ = n > 0 && n == room;
    return n;
  }
  // Whether the last read filled all the room it was given (more may have
  // been waiting behind it).
  bool LastReadFilled() const { return lastReadFilled_; }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    if (!tls_) return sock_.write_some(buffers, ec);
    auto b = firstOf<boost::asio::const_buffer>(buffers);
    return tlsWrite(b.data(), b.size(), ec);
  }
  // The throwing forms complete the stream concept; the client never calls them.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Bytes read past the end of the last reply (the parser's buffer).
  boost::beast::flat_buffer& Buffer() { return buffer_; }

  // Whether an idle connection can still carry a request: the peer has not
  // closed it and has sent nothing unasked. One poll, no wait.
  bool LooksReusable();

  // Shuts the socket down in both directions, waking any read or write
  // blocked on it; safe from another thread while one is. The descriptor
  // stays open until the connection is destroyed.
  void Abort();

 private:
  struct SslFree {
    void operator()(ssl_st* ssl) const;
  };

  template <class Buffer, class Buffers>
  static Buffer firstOf(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }
  size_t tlsRead(void* data, size_t size, boost::system::error_code& ec);
  size_t tlsWrite(const void* data, size_t size, boost::system::error_code& ec);
  // Calls step (an OpenSSL call that gives 1 on success) until it succeeds,
  // waiting for the socket whenever OpenSSL asks to (WANT_READ, WANT_WRITE);
  // false, with ec set, when it fails or a wait does.
  template <class Step>
  bool tlsRun(Step&& step, bool beforeReadWait, boost::system::error_code& ec);

  TimedSocket sock_;
  std::unique_ptr<ssl_st, SslFree> tls_;
  boost::beast::flat_buffer buffer_;
  bool lastReadFilled_ = false;
};

// Connects to host:port (a name is resolved; every address is tried in turn)
// by deadline. Errors: kConnect ("connect to host:port: connection refused"),
// kTimeout, kCancelled. The resolver itself cannot be interrupted.
Result<boost::asio::ip::tcp::socket> ConnectTcp(boost::asio::io_context& ioc,
                                                const std::string& host, uint16_t port,
                                                ClientClock::time_point deadline,
                                                const runtime::CancelToken& cancel);

}  // namespace tavrin::http_client
