// The server's side of one client connection: a socket that Beast's parser
// reads from (a SyncReadStream) and that answers are written to, every wait
// on it bounded by the limits its connection sets.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

// GCC's -Wmaybe-uninitialized misfires on Beast's parser (an optional
// Content-Length) in sanitizer builds; the warning is GCC's, not Beast's.
#pragma GCC diagnostic push
#ifndef __clang__  // clang has no such warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#pragma GCC diagnostic pop

#include "base/clock.hpp"
#include "runtime/timed_stream.hpp"

namespace tavrin::http_server {

class ConnectionStream {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kUnlimited = std::chrono::milliseconds::max();

  // from + limit, or base::kNoDeadline when the limit is unlimited or reaches past
  // what the clock can hold.
  static Clock::time_point After(Clock::time_point from, std::chrono::milliseconds limit) {
    if (limit >= std::chrono::hours(24 * 365 * 100)) return base::kNoDeadline;
    return from + limit;
  }

  // Takes the connected socket (it is switched to non-blocking; waits happen
  // in poll, so every one of them can be bounded).
  explicit ConnectionStream(boost::asio::ip::tcp::socket socket);
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  int NativeHandle() { return stream_.NativeHandle(); }
  // The peer's address as host:port ("" when unknown), for log lines.
  std::string RemoteAddress();

  // Limits on reads: a read fails with timed_out once deadline has passed,
  // or once it has waited silence for its first byte. Both unlimited at first.
  void SetReadDeadline(Clock::time_point deadline) { readDeadline_ = deadline; }
  void SetReadSilence(std::chrono::milliseconds silence) { readSilence_ = silence; }
  // A write fails once the client has accepted no byte for this long; an
  // answer that keeps moving is never cut. Unlimited at first.
  void SetSendTimeout(std::chrono::milliseconds timeout) { sendTimeout_ = timeout; }

  enum class Wait { kReadable, kTimedOut, kWoken };
  // Waits until a read would not block (bytes, the end or an error), until
  // deadline, or until wake (a descriptor, -1 for none; wakeReg its
  // registration, if it has one) turns readable; bytes that are there win
  // over the other two. kReadable may come for bytes read since: ReadWaiting
  // tells.
  Wait WaitReadable(Clock::time_point deadline, int wake = -1,
                    runtime::PollRegistration* wakeReg = nullptr);

  // Reads what has come into buffers without waiting: the bytes read, or 0
  // with ec would_block when nothing has (eof or an error as a read has them).
  template <class MutableBuffers>
  size_t ReadWaiting(const MutableBuffers& buffers, boost::system::error_code& ec) {
    size_t n = stream_.lowest_layer().read_some(buffers, ec);
    lastReadFilled_ = n > 0 && n == boost::asio::buffer_size(buffers);
    return n;
  }

  // SyncReadStream: reads what is there (at least one byte), eof at the end,
  // timed_out once the read deadline or silence has run out.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    startRead();
    size_t n = stream_.read_some(buffers, ec);
    lastReadFilled_ = n > 0 && n == boost::asio::buffer_size(buffers);
    return n;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    return runtime::OrThrow([&](boost::system::error_code& ec) { return read_some(buffers, ec); });
  }

  // Writes all pieces, in order, as one gathered write where the socket takes
  // them; false when the peer is gone (never SIGPIPE) or the send timeout
  // ran out, and every write after that fails at once.
  bool WriteAll(std::initializer_list<std::string_view> pieces);
  // A write has failed: the answer can no longer reach the client.
  bool WriteFailed() const { return writeFailed_; }
  // The failed write was one the client took no byte of for the send timeout.
  bool SendTimedOut() const { return sendTimedOut_; }

  // Half-closes: the client reads the end of the answer, and may still send.
  void ShutdownSend();

  // Readies a connection whose request may not have been read to its end
  // for closing: the sending side is shut and the client's remaining bytes
  // drained for a while, so the close that follows does not turn into a reset
  // that destroys the answer before the client has read it.
  void Linger();

  // Closes the socket; the connection's owner does this once it has
  // forgotten the descriptor (see HttpServer), never the connection's pieces.
  void Close();

 private:
  // Gives the loop's other connections their turn, then bounds the read by
  // the read deadline and silence.
  void startRead();

  runtime::TimedStream stream_;
  Clock::time_point readDeadline_ = base::kNoDeadline;
  std::chrono::milliseconds readSilence_ = kUnlimited;
  std::chrono::milliseconds sendTimeout_ = kUnlimited;
  bool writeFailed_ = false;
  bool sendTimedOut_ = false;
  // The last read filled all its room: more may be waiting, with no event
  // to come for it (the socket is edge-triggered).
  bool lastReadFilled_ = false;
};

// A plain-text answer that ends the connection, for requests the server
// refuses before any handler runs: "HTTP/1.1 <status>", body (the status
// itself by default), Connection: close, then Linger.
void RefuseRequest(ConnectionStream& s, std::string_view status);
void RefuseRequest(ConnectionStream& s, std::string_view status, std::string_view body);

}  // namespace tavrin::http_server
