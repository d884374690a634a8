#include "http_client/url.hpp"

// Boost.URL compiled into this file (header-only mode).
#include <boost/url/src.hpp>
// clang-format off
#include <boost/url.hpp>
// clang-format on

#include <charconv>

#include "base/text.hpp"

namespace tavrin::http_client {

namespace urls = boost::urls;

std::string ClientUrl::Origin() const {
  const bool bracket = host.find(':') != std::string::npos;
  std::string out;
  out.reserve(scheme.size() + host.size() + 16);
  out += scheme;
  out += "://";
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

namespace {

// pathAt is where the path begins in url.
Result<ClientUrl> parseWhole(std::string_view url, size_t& pathAt) {
  // "host.example/x" or "host.example:443" (a scheme forgotten) would read
  // as a path or as a scheme named after the host: say what is missing.
  if (url.find("://") == std::string_view::npos) {
    return Error("invalid URL: it must begin with http:// or https://");
  }
  auto parsed = urls::parse_uri(url);
  if (!parsed) return Error("invalid URL: " + parsed.error().message());
  const urls::url_view& u = *parsed;
  ClientUrl out;
  out.scheme = base::ToLower(std::string(u.scheme()));
  if (out.scheme != "http" && out.scheme != "https") {
    return Error("unsupported URL scheme " + base::Quote(out.scheme) +
                 ": only http and https are supported");
  }
  if (!u.has_authority() || u.encoded_host().empty()) return Error("invalid URL: no host");
  switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      out.ipLiteral = true;
      out.host = base::ToLower(std::string(u.encoded_host_address()));
      break;
    case urls::host_type::name:
      out.host = base::ToLower(std::string(u.host_name()));
      break;
    default:
      return Error("invalid URL: unsupported host form");
  }
  if (out.host.find_first_of(std::string_view("\r\n\0 /", 5)) != std::string::npos) {
    return Error("invalid URL: bad host");
  }
  out.port = out.Tls() ? 443 : 80;
  if (u.has_port()) {
    std::string_view p = u.port();
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v == 0 || v > 65535) {
      return Error("invalid URL: bad port");
    }
    out.port = static_cast<uint16_t>(v);
  }
  out.hostHeader = std::string(u.encoded_host_and_port());
  out.target = std::string(u.encoded_target());
  if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
  pathAt = static_cast<size_t>(u.encoded_path().data() - url.data());
  return out;
}

}  // namespace

Result<ClientUrl> ParseClientUrl(std::string_view url) {
  // The requests of a chat go to one Space: each thread keeps the scheme and
  // authority it read last ("https://host:port", the part before the path)
  // and, for a URL that starts with them, reads only the path and query.
  thread_local std::string lastPrefix;
  thread_local ClientUrl lastOrigin;  // its parts, less the target
  if (!lastPrefix.empty() && url.size() > lastPrefix.size() && url.starts_with(lastPrefix) &&
      url[lastPrefix.size()] == '/') {
    if (auto rest = urls::parse_origin_form(url.substr(lastPrefix.size()))) {
      ClientUrl out = lastOrigin;
      out.target = std::string(rest->encoded_target());
      return out;
    }
  }
  size_t pathAt = 0;
  auto out = parseWhole(url, pathAt);
  if (out) {
    lastPrefix.assign(url.substr(0, pathAt));
    lastOrigin = *out;
    lastOrigin.target.clear();
  }
  return out;
}

Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  auto b = urls::parse_uri(base);
  if (!b) return Error("invalid URL: " + b.error().message());
  auto r = urls::parse_uri_reference(base::TrimSpace(ref));
  if (!r) return Error("invalid redirect location: " + r.error().message());
  urls::url dest;
  auto rc = urls::resolve(*b, *r, dest);
  if (!rc) return Error("invalid redirect location: " + rc.error().message());
  dest.remove_fragment();
  return std::string(dest.buffer());
}

}  // namespace tavrin::http_client
