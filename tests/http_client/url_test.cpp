// Reading upstream URLs: the parts the client needs, and the same answer
// whether or not the thread read a URL of the same origin just before.
#include "http_client/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::http_client {
namespace {

std::string parts(std::string_view url) {
  auto u = ParseClientUrl(url);
  if (!u) return "error: " + u.error().Message();
  return u->scheme + " " + u->host + " " + std::to_string(u->port) + " " + u->target + " " +
         u->hostHeader + (u->ipLiteral ? " ip" : "");
}

TEST(ClientUrl, ReadsThePartsTheClientNeeds) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:8080/a/b?x=1#frag", "http 127.0.0.1 8080 /a/b?x=1 127.0.0.1:8080 ip"},
      {"HTTPS://Example.COM", "https example.com 443 / Example.COM"},
      {"https://example.com?q", "https example.com 443 /?q example.com"},
      {"http://[::1]:81//x", "http ::1 81 //x [::1]:81 ip"},
      {"http://user:pw@h/x", "http h 80 /x h"},
      {"ftp://h/x", "error: unsupported URL scheme \"ftp\": only http and https are supported"},
      {"http://h:0/x", "error: invalid URL: bad port"},
      {"http://h:65536/x", "error: invalid URL: bad port"},
      {"http:///x", "error: invalid URL: no host"},
      // The scheme forgotten: as a path, and as a scheme named after the host.
      {"qwen.hf.space/x", "error: invalid URL: it must begin with http:// or https://"},
      {"qwen.hf.space:443", "error: invalid URL: it must begin with http:// or https://"},
  };
  for (const auto& c : cases) EXPECT_EQ(parts(c.url), c.want) << c.url;
}

TEST(ClientUrl, AUrlReadsTheSameAfterOneOfTheSameOrigin) {
  // Each thread keeps the origin it read last and then reads only the rest:
  // every URL must come out as it does on its own, bad paths included.
  const std::vector<std::string> urls = {
      "http://127.0.0.1:8080/gradio_api/call/chat_response",
      "http://127.0.0.1:8080/gradio_api/call/chat_response/abc?x=%20y",
      "http://127.0.0.1:8080/a b",
      "http://127.0.0.1:8080/a#frag",
      "http://127.0.0.1:8080/a%zz",
      "http://127.0.0.1:8080//double",
      "http://127.0.0.1:8080?query",
      "http://127.0.0.1:80801/x",
      "http://127.0.0.1:8080",
      "http://127.0.0.1:8080/after-an-empty-path",
  };
  std::vector<std::string> alone;
  for (const auto& u : urls) {
    ASSERT_TRUE(ParseClientUrl("https://elsewhere.example/").ok());  // nothing of this origin kept
    alone.push_back(parts(u));
  }
  for (size_t i = 0; i < urls.size(); ++i) {
    ASSERT_TRUE(ParseClientUrl(urls[0]).ok());
    EXPECT_EQ(parts(urls[i]), alone[i]) << urls[i];
  }
  EXPECT_EQ(alone[1],
            "http 127.0.0.1 8080 /gradio_api/call/chat_response/abc?x=%20y "
            "127.0.0.1:8080 ip");
  EXPECT_TRUE(alone[2].starts_with("error: invalid URL")) << alone[2];
  EXPECT_EQ(alone[3], "http 127.0.0.1 8080 /a 127.0.0.1:8080 ip");
}

}  // namespace
}  // namespace tavrin::http_client
