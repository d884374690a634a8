// TCP connections whose connect, reads and writes are bounded by a deadline.
// The socket is non-blocking while these run (poll() waits for it), so no
// per-socket timeout is ever set and none is left behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"

namespace tavrin::socks {

// A deadline of the steady clock; base::kNoDeadline for none.
using Deadline = std::chrono::steady_clock::time_point;

// Opens a TCP connection to "host:port", trying each address the host
// resolves to (an empty host is the local machine) until one answers or the
// deadline passes. The connect is non-blocking and never repeated. The socket
// is given non-blocking.
// Errors read like "dial tcp 127.0.0.1:1: connect: connection refused".
Result<base::UniqueFd> DialTCP(std::string_view address, Deadline deadline);

// Writes all of data. Errors: "write tcp L->R: broken pipe", "... i/o timeout".
Status WriteAll(int fd, std::string_view data, Deadline deadline);

// Reads exactly n bytes. The end of the stream gives "EOF" when nothing was
// read and "unexpected EOF" after a part; the deadline passing gives
// "read tcp L->R: i/o timeout".
Status ReadFull(int fd, char* buf, size_t n, Deadline deadline);

// Switches the socket back to blocking mode, as sockets are by default.
void SetBlocking(int fd);

}  // namespace tavrin::socks
