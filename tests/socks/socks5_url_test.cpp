#include "socks/socks5_url.hpp"

#include <gtest/gtest.h>

namespace tavrin::socks {
namespace {

TEST(ParseSOCKS5URL, SplitsTheSetting) {
  struct Case {
    const char* in;
    bool some;
    const char* address;
    const char* username;
    const char* password;
  } cases[] = {
      {"", false, "", "", ""},
      {" \t\r\n\xC2\xA0", false, "", "", ""},  // white space only: no proxy
      {"127.0.0.1:1080", true, "127.0.0.1:1080", "", ""},
      {"proxy.lan", true, "proxy.lan:1080", "", ""},
      {"socks5://proxy.lan", true, "proxy.lan:1080", "", ""},
      {"socks5h://proxy.lan:9050", true, "proxy.lan:9050", "", ""},
      {"  socks5://proxy.lan:1  ", true, "proxy.lan:1", "", ""},
      {"socks5://user:pass@proxy.lan:1", true, "proxy.lan:1", "user", "pass"},
      {"socks5h://user:pass@proxy.lan", true, "proxy.lan:1080", "user", "pass"},
      {"user@proxy.lan:1", true, "proxy.lan:1", "user", ""},
      {"user:@proxy.lan:1", true, "proxy.lan:1", "user", ""},
      {":pass@proxy.lan:1", true, "proxy.lan:1", "", "pass"},  // offers no credentials
      {"a@b@proxy.lan:1", true, "proxy.lan:1", "a@b", ""},     // the last "@" ends them
      {"u:p:q@proxy.lan:1", true, "proxy.lan:1", "u", "p:q"},  // the first ":" splits them
      {"u%40x:p%3A@proxy.lan:1", true, "proxy.lan:1", "u%40x", "p%3A"},  // no decoding
      {"[::1]:1080", true, "[::1]:1080", "", ""},
      {"socks5://[::1]", true, "[::1]", "", ""},  // has colons, so no default port
      {"proxy.lan:1080/path", true, "proxy.lan:1080/path", "", ""},
      {"socks5://", true, ":1080", "", ""},
      // Only the two lower-case schemes are removed, and only once.
      {"SOCKS5://proxy.lan", true, "SOCKS5://proxy.lan", "", ""},
      {"http://proxy.lan", true, "http://proxy.lan", "", ""},
      {"socks5h://socks5://proxy.lan", true, "socks5://proxy.lan", "", ""},
      // With user information a foreign scheme lands in the credentials.
      {"SOCKS5://u:p@proxy.lan", true, "proxy.lan:1080", "SOCKS5", "//u:p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseSOCKS5URL(c.in);
    ASSERT_EQ(got.has_value(), c.some);
    if (!got) continue;
    EXPECT_EQ(got->Address, c.address);
    EXPECT_EQ(got->Username, c.username);
    EXPECT_EQ(got->Password, c.password);
  }
}

TEST(SOCKS5SchemeProblem, NamesAForeignSchemeOnly) {
  struct Case {
    const char* in;
    const char* scheme;  // the scheme named, or "" for no problem
  } cases[] = {
      {"", ""},
      {"socks5://u:p@proxy.lan:1", ""},
      {"socks5h://proxy.lan", ""},
      {"proxy.lan:1080", ""},      // no scheme: read as SOCKS5
      {"u:p@proxy.lan:1080", ""},  // no scheme either
      {"://proxy.lan", ""},
      {"http://u:secret@proxy.lan:3128", "\"http\""},
      {"  https://proxy.lan  ", "\"https\""},
      {"SOCKS5://proxy.lan", "\"SOCKS5\""},  // the parser takes only the lower-case schemes
      {"socks4://proxy.lan", "\"socks4\""},
      {"u@h://x", ""},  // "@" is no scheme character: not a scheme
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = SOCKS5SchemeProblem(c.in);
    if (*c.scheme == 0) {
      EXPECT_EQ(got, "");
      continue;
    }
    EXPECT_NE(got.find(std::string("scheme ") + c.scheme + " is not socks5 or socks5h"),
              std::string::npos)
        << got;
    EXPECT_EQ(got.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrin::socks
