// The chat page as the gateway serves it: its routes on and off, the
// encodings, the caching and the policy headers, over raw sockets.
#include "gateway/chat_page.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "gateway/endpoints.hpp"
#include "http_client/gzip_reader.hpp"
#include "http_server/server.hpp"
#include "support/raw_client.hpp"

namespace tavrin::gateway {
namespace {

using testsupport::Answer;

TEST(AcceptsGzipTest, Elements) {
  struct Case {
    std::string_view value;
    bool want;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"GZIP", true},
      {"deflate, gzip;q=1.0, br", true},
      {"br, x-gzip", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},  // the coding named outweighs the wildcard
      {"identity, *;q=0.5", true},
      {"deflate, br", false},
      {"gzipx", false},
      {" gzip ;q=0.5 ,", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.value), c.want) << c.value;
}

std::string gunzip(std::string_view in) {
  http_client::GzipReader reader;
  std::string out;
  auto st = reader.Feed(in, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  EXPECT_TRUE(st.ok() && reader.Done());
  return out;
}

class ChatPageTest : public ::testing::Test {
 protected:
  void start(bool chatPage) {
    // No request here reaches the Space: the address only has to be one.
    auto svc = upstream::NewQwenService("http://127.0.0.1:9", "Qwen/Qwen3.8-Flash-Next", "", true);
    auto cfg = std::make_shared<Config>();
    cfg->modelFlag = "Qwen/Qwen3.8-Flash-Next";
    cfg->chatPage = chatPage;
    auto server = http_server::BackgroundServer::Start("127.0.0.1", 0, NewRouter(svc, cfg));
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_.emplace(std::move(server).value());
  }

  Answer get(const std::string& target, const std::string& headers = "",
             const std::string& method = "GET") {
    return testsupport::Exchange(
        server_->Port(), testsupport::RawRequest(method, target, "", headers), method == "HEAD");
  }

  std::optional<http_server::BackgroundServer> server_;
};

TEST_F(ChatPageTest, ThePageAndTheFilesItNames) {
  start(true);
  Answer page = get("/chat");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(page.Header("Content-Security-Policy"), kChatPageCSP);
  EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page.Header("Vary"), "Accept-Encoding");
  EXPECT_FALSE(page.HasHeader("Content-Encoding"));
  EXPECT_EQ(page.body, ChatPageFiles()[0].body);

  // Every script and style sheet the page names is served under that name,
  // cached for good, and the policy admits it: no inline script or style.
  std::regex named(R"re((?:src|href)="(/chat/[^"]+)")re");
  int files = 0;
  for (std::sregex_iterator it(page.body.begin(), page.body.end(), named), end; it != end; ++it) {
    const std::string path = (*it)[1];
    EXPECT_TRUE(std::regex_match(path, std::regex(R"(/chat/app-[0-9a-f]{16}\.(js|css))"))) << path;
    Answer a = get(path, "Accept-Encoding: gzip\r\n");
    ASSERT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.Header("Cache-Control"), "public, max-age=31536000, immutable") << path;
    EXPECT_EQ(a.Header("Content-Encoding"), "gzip") << path;
    EXPECT_EQ(a.Header("Content-Type"),
              path.ends_with(".js") ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8");
    EXPECT_EQ(gunzip(a.body), get(path).body) << path;
    ++files;
  }
  EXPECT_EQ(files, 2);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_EQ(page.body.find("style="), std::string::npos);
}

TEST_F(ChatPageTest, GzipRevalidationHeadAndMethods) {
  start(true);
  Answer gz = get("/chat", "Accept-Encoding: br, gzip\r\n");
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(gz.body), ChatPageFiles()[0].body);
  EXPECT_LT(gz.body.size(), ChatPageFiles()[0].body.size());
  EXPECT_FALSE(get("/chat", "Accept-Encoding: gzip;q=0\r\n").HasHeader("Content-Encoding"));

  const std::string etag(ChatPageFiles()[0].etag);
  Answer again = get("/chat", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.Header("ETag"), etag);
  EXPECT_EQ(get("/chat", "If-None-Match: \"stale\"\r\n").status, 200);

  Answer head = get("/chat", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(ChatPageFiles()[0].body.size()));

  Answer post = get("/chat", "", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");

  Answer slash = get("/chat/");
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.Header("Location"), "/chat");
  EXPECT_EQ(get("/chat/app-0000000000000000.js").status, 404);  // not a file of this build
}

TEST_F(ChatPageTest, TurnedOffLeavesOnlyTheHealthLine) {
  start(false);
  EXPECT_EQ(get("/chat").status, 404);
  EXPECT_EQ(get(std::string(ChatPageFiles()[1].path)).status, 404);
  for (const char* path : {"/", "/healthz"}) {
    Answer a = get(path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body, R"({"status":"ok","service":"tavrin","model":"Qwen/Qwen3.8-Flash-Next"})"
                      "\n");
  }
}

}  // namespace
}  // namespace tavrin::gateway
