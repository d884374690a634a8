// The client side of the SOCKS5 exchange (RFC 1928, with RFC 1929 user-name
// and password authentication), over any byte stream: the dialer runs it on
// a socket, tests also on streams that fail at a chosen step.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"
#include "socks/socks5_url.hpp"

namespace tavrin::socks {

class HandshakeStream {
 public:
  virtual ~HandshakeStream() = default;
  // Sends one whole message.
  virtual Status Write(std::string_view bytes) = 0;
  // Reads exactly n bytes; the end of the stream first is an error.
  virtual Status ReadFull(char* buf, size_t n) = 0;
};

// The longest user name, password or host name the one-byte length fields of
// RFC 1928 §5 and RFC 1929 §2 can describe. Longer ones are refused, never cut.
inline constexpr size_t kMaxFieldLength = 255;

// Greets the proxy, authenticates when it asks for method 02, and asks it to
// CONNECT to targetAddr ("host:port", "[v6]:port"). On success the stream is
// the tunnel: the proxy's reply, bound address included, has been read off it
// (for the three known address types) and nothing after it. Host names and
// zone-suffixed IPv6 addresses go to the proxy as text (ATYP 03), never
// resolved here.
Status Handshake(HandshakeStream& s, const SOCKS5Config& cfg, std::string_view targetAddr);

}  // namespace tavrin::socks
