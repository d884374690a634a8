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

}  // namespace tavrin::socks
