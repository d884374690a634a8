// The -responses-store address of a Redis server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavrin::store {

struct RedisAddress {
  std::string host;  // brackets of an IPv6 literal removed
  uint16_t port = 6379;
  int db = 0;
  // AUTH's user (empty: Redis's default user) and password (empty: no AUTH).
  // The password goes to the server and nowhere else: Text() leaves it out.
  std::string user;
  std::string password;
  // "host:port/db", as logs, metrics and errors name the server.
  std::string Text() const;
};

// Reads "redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]" (an IPv6 HOST in
// brackets; PORT 6379 and DB 0 when absent; USER and PASSWORD %-escaped as
// in any URL). Fails (kind kInvalid) on any other text, naming what is wrong
// without echoing the password; "rediss://" (TLS) is refused, since the
// hiredis of Debian 12 has no TLS.
Result<RedisAddress> ParseRedisURL(std::string_view url);

// url with the password of its user part replaced by "xxxxx", for showing
// a setting that may hold one.
std::string RedactRedisURL(std::string_view url);

}  // namespace tavrin::store
