#include "store/redis_url.hpp"

#include <charconv>

#include "socks/host_port.hpp"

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
  return socks::JoinHostPort(host, port) + "/" + std::to_string(db);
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
  bool hasPort = !rest.empty() && rest.back() != ']' && rest.rfind(':') != std::string_view::npos;
  if (hasPort) {
    auto hp = socks::SplitHostPort(rest);
    if (!hp) return bad(hp.error().Message());
    uint16_t port = 0;
    if (!parseNumber<uint16_t>(hp->port, port, 65535) || port == 0) return bad("bad port");
    a.host = hp->host;
    a.port = port;
  } else if (rest.starts_with('[') && rest.ends_with(']')) {
    a.host = std::string(rest.substr(1, rest.size() - 2));
  } else {
    a.host = std::string(rest);
  }
  if (a.host.empty()) return bad("no host");
  return a;
}

}  // namespace tavrin::store
