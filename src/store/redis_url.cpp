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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URL's %-escapes undone; false on a broken one.
bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (in.size() - i < 3) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

constexpr std::string_view kScheme = "redis://";

}  // namespace

std::string RedisAddress::Text() const {
  std::string h = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return h + ":" + std::to_string(port) + "/" + std::to_string(db);
}

std::string RedactRedisURL(std::string_view url) {
  size_t start = url.find("://");
  size_t at = url.rfind('@');
  if (start == std::string_view::npos || at == std::string_view::npos || at < start) {
    return std::string(url);
  }
  start += 3;
  // Without a ':' the whole user part may be a password.
  size_t colon = url.substr(start, at - start).find(':');
  size_t from = colon == std::string_view::npos ? start : start + colon + 1;
  return std::string(url.substr(0, from)) + "xxxxx" + std::string(url.substr(at));
}

Result<RedisAddress> ParseRedisURL(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return Error("redis address " + RedactRedisURL(url) + ": " + std::string(why),
                 ErrorKind::kInvalid);
  };
  if (url.starts_with("rediss://")) {
    return bad(
        "TLS (rediss://) is not supported: this build's hiredis has no TLS; reach Redis "
        "over a trusted network or a local TLS tunnel with redis://");
  }
  if (!url.starts_with(kScheme)) return bad("want redis://[[USER]:PASSWORD@]HOST:PORT/DB");
  std::string_view rest = url.substr(kScheme.size());
  RedisAddress a;
  // The last '@': a password may hold one unescaped, a host never does.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) return bad("want USER:PASSWORD@ or :PASSWORD@");
    if (!unescape(userinfo.substr(0, colon), a.user) ||
        !unescape(userinfo.substr(colon + 1), a.password)) {
      return bad("broken %-escape in the user or password");
    }
    if (a.password.empty()) return bad("empty password");
  }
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
