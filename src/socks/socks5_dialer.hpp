// Opening TCP connections through a SOCKS5 proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"

namespace tavrin::socks {

// Bounds the exchange with the proxy when the caller sets no deadline, so a
// proxy that accepts and then stays silent cannot hold a dial for ever.
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{30};

struct DialContext {
  // Bounds the whole dial: the connect and the exchange with the proxy.
  std::chrono::steady_clock::time_point deadline = base::kNoDeadline;
  // Bounds the exchange (not the connect) when there is no deadline; tests
  // shorten it.
  std::chrono::steady_clock::duration handshakeTimeout = kDefaultHandshakeTimeout;
};

// Opens a TCP connection to targetAddr ("host:port", "[v6]:port") through the
// proxy that proxyURL names (see ParseSOCKS5URL). Only the proxy's own host is
// resolved here; the target goes to the proxy as written. When proxyURL trims
// to nothing, targetAddr is dialled directly instead.
//
// On success the socket is connected (to the proxy, tunnelled to the target),
// in blocking mode, with no timeout set and nothing of the proxy's replies
// left unread. On failure
// any connection made has been closed. Errors are those of the SOCKS5
// exchange ("socks5 authentication failed with status 0x01", ...) or
// "failed to connect to socks5 proxy at <address>: <cause>".
Result<base::UniqueFd> DialSOCKS5(const DialContext& ctx, std::string_view proxyURL,
                                  std::string_view targetAddr);

// The (as written in the URL) and every "local->peer"
// socket pair replaced by "<proxy>": the proxy is the operator's, and its
// address is not for the clients that see upstream errors.
std::string HideProxyAddress(std::string_view message, std::string_view proxyAddress);

// The upstream HTTP client's dial operation: a TCP connection to host and
// port, made by the given deadline. The same type as the upstream client's
// http_client::DialFunc, so the hook can be assigned to it as it is.
using DialHook = std::function<Result<base::UniqueFd>(
    std::string_view host, uint16_t port, std::chrono::steady_clock::time_point deadline)>;

// A dial operation that makes every connection with DialSOCKS5 through
// proxyURL, which is parsed anew on each call. Safe to call from many threads.
// A failure that names the proxy's address is logged whole and given back
// with the address hidden (HideProxyAddress), kind and status kept.
DialHook MakeSOCKS5DialHook(std::string proxyURL);

}  // namespace tavrin::socks
