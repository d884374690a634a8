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
  // "host:port/db", as logs and errors name the server.
  std::string Text() const;
};

// Reads "redis://HOST[:PORT][/DB]" (an IPv6 HOST in brackets; PORT 6379 and
// DB 0 when absent). Fails (kind kInvalid) on any other text, naming what is wrong.
Result<RedisAddress> ParseRedisURL(std::string_view url);

}  // namespace tavrin::store
