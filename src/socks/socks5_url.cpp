#include "socks/socks5_url.hpp"

#include "base/text.hpp"

namespace tavrin::socks {

std::optional<SOCKS5Config> ParseSOCKS5URL(std::string_view proxyURL) {
  std::string_view s = base::TrimSpace(proxyURL);
  if (s.empty()) return std::nullopt;

  for (std::string_view scheme : {"socks5://", "socks5h://"}) {
    if (base::HasPrefix(s, scheme)) {
      s.remove_prefix(scheme.size());
      break;
    }
  }

  SOCKS5Config cfg;
  std::string_view address = s;
  if (size_t at = s.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = s.substr(0, at);
    address = s.substr(at + 1);
    size_t colon = userinfo.find(':');
    cfg.Username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) cfg.Password = std::string(userinfo.substr(colon + 1));
  }
  cfg.Address = std::string(address);
  // 1080 is the port IANA assigns to SOCKS. A bracketed IPv6 literal holds
  // colons, so it must bring its own port.
  if (cfg.Address.find(':') == std::string::npos) cfg.Address += ":1080";
  return cfg;
}

std::string SOCKS5SchemeProblem(std::string_view proxyURL) {
  std::string_view s = base::TrimSpace(proxyURL);
  size_t end = s.find("://");
  if (end == std::string_view::npos || end == 0) return {};
  std::string_view scheme = s.substr(0, end);
  // RFC 3986 §3.1: a letter, then letters, digits, "+", "-" and ".". Anything
  // else before the "://" (user information, a host) is no scheme.
  auto schemeChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  };
  for (char c : scheme) {
    if (!schemeChar(c)) return {};
  }
  if (scheme == "socks5" || scheme == "socks5h") return {};
  return "the proxy URL's scheme " + base::Quote(scheme) +
         " is not socks5 or socks5h: only a SOCKS5 proxy can be used "
         "(write socks5://host:port or socks5h://host:port)";
}

}  // namespace tavrin::socks
