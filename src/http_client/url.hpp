// The parts of an upstream URL that the HTTP client needs, and the resolution
// of a redirect's Location against the URL it came from (RFC 3986 §5).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavrin::http_client {

struct ClientUrl {
  std::string scheme;      // "http" or "https", lower-cased
  std::string host;        // lower-cased; an IPv6 literal without brackets
  uint16_t port = 0;       // the explicit port or the scheme's default
  std::string target;      // path and query as written, "/" when the path is empty
  std::string hostHeader;  // the Host header: host as written in the URL, ":port" when explicit
  bool ipLiteral = false;  // host is an IPv4 or IPv6 address (no SNI is sent for it)

  bool Tls() const { return scheme == "https"; }
  // Names the origin for the pool: scheme, host and port.
  std::string Origin() const;
};

// Parses an absolute http or https URL. The URL never appears in an error
// text: it may carry credentials.
Result<ClientUrl> ParseClientUrl(std::string_view url);

// The absolute URL that the reference ref (a Location value) names, read
// against base.
Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

}  // namespace tavrin::http_client
