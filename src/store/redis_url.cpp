#include "store/redis_url.hpp"

#include <charconv>

namespace tavrin::store {
namespace {

template <class Int>
bool parseNumber(std::string_view text, Int& out, Int max) {
  if (text.empty()) return false;
  Int v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > max) return false;
  out = v;
  return true;
}

}  // namespace

std::string RedisAddress::Text() const {
  std::string h = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return h + ":" + std::to_string(port) + "/" + std::to_string(db);
}

Result<RedisAddress> ParseRedisURL(std::string_view url) {
  // A password in the text is neither taken nor echoed back.
  if (url.find('@') != std::string_view::npos) {
    return Error("redis address: user names and passwords are not read", ErrorKind::kInvalid);
  }
  auto bad = [&](std::string_view why) {
    return Error("redis address " + std::string(url) + ": " + std::string(why),
                 ErrorKind::kInvalid);
  };
  constexpr std::string_view kScheme = "redis://";
  if (!url.starts_with(kScheme)) return bad("want redis://HOST:PORT/DB");
  std::string_view rest = url.substr(kScheme.size());
  RedisAddress a;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    // Redis has 16 databases unless configured otherwise; any number its
    // SELECT takes is let through to it.
    if (!parseNumber(rest.substr(slash + 1), a.db, 1 << 20))
      return bad("the database is not a number");
    rest = rest.substr(0, slash);
  }
  // HOST, HOST:PORT, [V6] or [V6]:PORT.
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in the host");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("unexpected text after ']'");
      port = after.substr(1);
      if (port.empty()) return bad("bad port");
    }
  } else if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty() || port.find(':') != std::string_view::npos) return bad("bad port");
  }
  if (!port.empty()) {
    uint16_t p = 0;
    if (!parseNumber<uint16_t>(port, p, 65535) || p == 0) return bad("bad port");
    a.port = p;
  }
  a.host = std::string(host);
  if (a.host.empty()) return bad("no host");
  return a;
}

}  // namespace tavrin::store
