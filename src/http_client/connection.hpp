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
#include "runtime/timed_stream.hpp"

struct ssl_st;

namespace tavrin::http_client {

class TlsSessionCache;
using ClientClock = std::chrono::steady_clock;

// A connection to one origin, kept in the pool between exchanges.
class ClientConn {
 public:
  explicit ClientConn(boost::asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Runs the TLS handshake as a client of host (SNI unless ipLiteral; the
  // certificate must be valid for host, whatever the name or address) by
  // deadline, offering the session sessions keeps for sessionKey (the
  // origin) when sessions is set. Errors are of kind kTls, kTimeout or
  // kCancelled.
  Status StartTls(boost::asio::ssl::context& ctx, TlsSessionCache* sessions,
                  const std::string& sessionKey, const std::string& host, bool ipLiteral,
                  ClientClock::time_point deadline, const runtime::CancelToken& cancel);

  void SetDeadline(ClientClock::time_point d) { sock_.SetDeadline(d); }
  // A request has just gone out: the first read of its reply waits first,
  // saving a read that would find nothing (TLS reads as OpenSSL asks).
  void AwaitReply() {
    if (!tls_) sock_.WaitBeforeNextRead();
  }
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
      // The socket is in non-blocking mode: by itself it never waits.
      n = readsWait_ ? sock_.read_some(buffers, ec) : sock_.lowest_layer().read_some(buffers, ec);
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
  // While false, a read that finds nothing to read fails at once with
  // would_block instead of waiting, so that its caller can give back what a
  // waiting stream need not hold (its read buffer) and then WaitReadable.
  void SetReadsWait(bool waits) { readsWait_ = waits; }
  // Waits until a read can go on, running what SetBeforeReadWait set first;
  // false, with ec set, at the deadline or when the wait fails.
  bool WaitReadable(boost::system::error_code& ec) {
    sock_.BeforeReadWait();
    return sock_.Wait(POLLIN, ec);
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    if (!tls_) return sock_.write_some(buffers, ec);
    auto b = firstOf<boost::asio::const_buffer>(buffers);
    return tlsWrite(b.data(), b.size(), ec);
  }
  // The throwing forms complete the stream concept; the client never calls them.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    return runtime::OrThrow([&](boost::system::error_code& ec) { return read_some(buffers, ec); });
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    return runtime::OrThrow([&](boost::system::error_code& ec) { return write_some(buffers, ec); });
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

  runtime::TimedStream sock_;
  std::unique_ptr<ssl_st, SslFree> tls_;
  boost::beast::flat_buffer buffer_;
  bool lastReadFilled_ = false;
  bool readsWait_ = true;
};

// Connects to host:port (a name is resolved; every address is tried in turn)
// by deadline. Errors: kConnect ("connect to host:port: connection refused"),
// kTimeout, kCancelled. The resolver itself cannot be interrupted.
Result<boost::asio::ip::tcp::socket> ConnectTcp(boost::asio::io_context& ioc,
                                                const std::string& host, uint16_t port,
                                                ClientClock::time_point deadline,
                                                const runtime::CancelToken& cancel);

}  // namespace tavrin::http_client
