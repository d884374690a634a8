// host:port texts, with IPv6 hosts in square brackets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavrin::socks {

struct HostPort {
  std::string host;  // brackets removed
  std::string port;  // unchecked text
};

// Splits "host:port", "[v6]:port" or ":port" at the port's colon. Errors read
// "address <text>: missing port in address" (or "too many colons in address",
// "missing ']' in address", "unexpected '[' in address", "unexpected ']' in
// address"), the wording of Go's net.SplitHostPort that proxy users know.
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", with the host in brackets when it holds a ":" (IPv6).
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace tavrin::socks
