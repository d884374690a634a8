// The proxy setting: "socks5://user:pass@host:port" and its looser forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::socks {

// A parsed proxy setting.
struct SOCKS5Config {
  std::string Address;   // the proxy's host:port, as handed to the TCP dialer
  std::string Username;  // RFC 1929 user name; empty offers no credentials
  std::string Password;  // used only with a non-empty Username; may be empty
};

// Parses a proxy setting. Gives none when the setting is empty after trimming
// (no proxy). Never fails: a leading "socks5://" or "socks5h://" (exactly so
// spelt) is dropped, the user information ends at the last "@" and splits at
// its first ":", nothing is percent-decoded, and an address without any ":"
// gets the SOCKS port 1080. Anything else (another scheme, a path) stays in
// the text it lands in.
std::optional<SOCKS5Config> ParseSOCKS5URL(std::string_view proxyURL);

// What is wrong with a proxy setting that names a scheme other than socks5
// or socks5h (an "http://..." ALL_PROXY from a user's shell is common): every
// connection through it would fail, since only SOCKS5 is spoken. Empty for a
// setting with one of those schemes or with none. It names the scheme only,
// never the rest of the setting, which may hold a password.
std::string SOCKS5SchemeProblem(std::string_view proxyURL);

}  // namespace tavrin::socks
