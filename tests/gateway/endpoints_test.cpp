// The gateway's HTTP face, served in-process on 127.0.0.1 in front of the
// fake Space, and spoken to over raw sockets so every byte is visible.
#include "gateway/endpoints.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/json.hpp"
#include "platform/fd.hpp"
#include "platform/http_server.hpp"
#include "support/fake_space.hpp"

namespace tavrin::gateway {
namespace {

struct Answer {
  int status = 0;
  platform::Headers headers;
  std::string body;
};

// Sends one raw request with "Connection: close" and reads the answer to the
// end of the connection, undoing chunked framing.
Answer exchange(uint16_t port, const std::string& method, const std::string& target,
                const std::string& body = "", const std::string& extraHeaders = "") {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = method + " " + target +
                    " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + extraHeaders;
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  EXPECT_EQ(::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(req.size()));
  std::string raw;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;)
    raw.append(buf, static_cast<size_t>(n));

  Answer a;
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return a;
  std::string head = raw.substr(0, headEnd);
  a.status = std::stoi(head.substr(9, 3));
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    a.headers.Add(line.substr(0, colon), line.substr(colon + 2));
    pos = next;
  }
  std::string rest = raw.substr(headEnd + 4);
  if (a.headers.Get("Transfer-Encoding") == "chunked") {
    for (size_t p = 0; p < rest.size();) {
      size_t eol = rest.find("\r\n", p);
      size_t len = std::stoul(rest.substr(p, eol - p), nullptr, 16);
      if (len == 0) break;
      a.body += rest.substr(eol + 2, len);
      p = eol + 2 + len + 2;
    }
  } else {
    a.body = rest;
  }
  return a;
}

class EndpointsTest : public ::testing::Test {
 protected:
  void start(std::string modelFlag) {
    auto space = testsupport::FakeSpace::Start();
    ASSERT_TRUE(space.ok()) << space.error().Message();
    space_.emplace(std::move(space).value());
    auto svc = upstream::NewQwenService(space_->BaseUrl(), modelFlag, "", "", "", "", true);
    svc->sleep = [](std::chrono::milliseconds) {};
    auto server = platform::BackgroundServer::Start("127.0.0.1", 0, NewRouter(svc, modelFlag));
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_.emplace(std::move(server).value());
  }
  void SetUp() override { start("Qwen/Qwen3.8-Flash-Next"); }

  uint16_t port() const { return server_->Port(); }

  std::optional<testsupport::FakeSpace> space_;
  std::optional<platform::BackgroundServer> server_;
};

void expectCORS(const Answer& a, const std::string& what) {
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), "*") << what;
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << what;
  EXPECT_EQ(
      a.headers.Get("Access-Control-Allow-Headers"),
      "Content-Type, Authorization, api-key, X-User-Agent, X-HF-Token, X-Base-URL, X-Model-ID")
      << what;
}

TEST_F(EndpointsTest, StatusesHeadersAndBodies) {
  const std::string health =
      "{\"status\":\"ok\",\"service\":\"tavrin\",\"model\":\"Qwen/Qwen3.8-Flash-Next\"}\n";
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;  // exact body, or a prefix when it ends in "*"
    std::string contentType;
  } cases[] = {
      {"GET", "/", "", 200, health, "application/json"},
      {"OPTIONS", "/healthz", "", 200, health, "application/json"},
      {"DELETE", "/healthz?x=1", "", 200, health, "application/json"},
      {"OPTIONS", "/v1/models", "", 204, "", ""},
      {"OPTIONS", "/chat/completions", "", 204, "", ""},
      {"POST", "/v1/models", "", 405, "Method not allowed\n", "text/plain; charset=utf-8"},
      {"GET", "/v1/chat/completions", "", 405, "Method not allowed\n", "text/plain; charset=utf-8"},
      {"post", "/v1/chat/completions", "{}", 405, "Method not allowed\n",
       "text/plain; charset=utf-8"},
      {"GET", "/v1/models/", "", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/nope", "", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"POST", "/v1/chat/completions", "", 400, "Invalid JSON request: EOF\n",
       "text/plain; charset=utf-8"},
      {"POST", "/v1/chat/completions", R"({"messages":[]})", 400,
       "messages array must not be empty\n", "text/plain; charset=utf-8"},
      {"POST", "/chat/completions", R"({"model":"x"})", 400, "messages array must not be empty\n",
       "text/plain; charset=utf-8"},
      {"POST", "/v1/chat/completions", R"({"temperature":"hot","messages":[]})", 400,
       "Invalid JSON request: *", "text/plain; charset=utf-8"},
      {"POST", "/v1/chat/completions",
       R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":{}}}]}]})",
       400, "Invalid JSON request: *", "text/plain; charset=utf-8"},
      {"POST", "/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]} extra)",
       200, "{\"id\":\"chatcmpl-*", "application/json"},
  };
  for (const auto& c : cases) {
    std::string what = c.method + " " + c.target + " " + c.body;
    Answer a = exchange(port(), c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << what;
    if (!c.want.empty() && c.want.back() == '*') {
      EXPECT_EQ(a.body.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << what;
    } else {
      EXPECT_EQ(a.body, c.want) << what;
    }
    EXPECT_EQ(a.headers.Get("Content-Type"), c.contentType) << what;
    if (c.contentType.rfind("text/plain", 0) == 0) {
      EXPECT_EQ(a.headers.Get("X-Content-Type-Options"), "nosniff") << what;
    }
    expectCORS(a, what);
  }
}

TEST_F(EndpointsTest, UncleanPathsRedirect) {
  Answer a = exchange(port(), "GET", "/v1//models?x=1");
  EXPECT_EQ(a.status, 307);
  EXPECT_EQ(a.headers.Get("Location"), "/v1/models?x=1");
  EXPECT_EQ(exchange(port(), "GET", "/v1/./models").headers.Get("Location"), "/v1/models");
}

TEST_F(EndpointsTest, ModelListAndHead) {
  Answer a = exchange(port(), "GET", "/v1/models");
  ASSERT_EQ(a.status, 200);
  auto v = api::ReadWhole(a.body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->at("object"), "list");
  ASSERT_EQ(v->at("data").as_array().size(), 4u);
  EXPECT_EQ(v->at("data").at(0).at("id"), "Qwen/Qwen3.8-Flash-Next");
  EXPECT_EQ(a.body.back(), '\n');

  Answer head = exchange(port(), "HEAD", "/v1/models");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, "");
}

TEST_F(EndpointsTest, StreamedChatEndsWithDone) {
  ASSERT_TRUE(space_->Script(R"({"pieces":["Hi"]})").ok());
  Answer a = exchange(port(), "POST", "/v1/chat/completions",
                      R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(a.headers.Get("Transfer-Encoding"), "chunked");
  expectCORS(a, "stream");
  EXPECT_NE(a.body.find(R"("delta":{"content":"Hi"})"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.substr(a.body.size() - 14), "data: [DONE]\n\n");
}

TEST_F(EndpointsTest, UpstreamFailureIs502) {
  ASSERT_TRUE(space_->Script(R"({"joinStatuses":[503,503,503,503,503]})").ok());
  Answer a = exchange(port(), "POST", "/v1/chat/completions",
                      R"({"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(a.status, 502);
  const std::string want =
      "Upstream gateway error: upstream join error: request failed after 5 retries: "
      "HTTP status 503: {\"detail\":\"Queue is full.";
  EXPECT_EQ(a.body.substr(0, want.size()), want);
  expectCORS(a, "502");
}

TEST_F(EndpointsTest, DeeplyNestedContentIsServed) {
  // Nesting just inside the reader's limit: flattening the content and
  // freeing it recurse that deep on the request's thread.
  const int depth = 9990;
  std::string content, closing;
  for (int i = 0; i < depth; ++i) content += "{\"a\":", closing += "}";
  std::string body = R"({"messages":[{"role":"user","content":)" + content + "1" + closing +
                     R"(}],"tool_choice":)" + std::string(depth, '[') + std::string(depth, ']') +
                     "}";
  Answer a = exchange(port(), "POST", "/v1/chat/completions", body);
  EXPECT_EQ(a.status, 200) << a.body.substr(0, 200);
  EXPECT_EQ(exchange(port(), "GET", "/healthz").status, 200);
}

TEST_F(EndpointsTest, EmptyModelFlagShowsInHealthOnly) {
  server_.reset();
  start("");
  EXPECT_EQ(exchange(port(), "GET", "/").body,
            "{\"status\":\"ok\",\"service\":\"tavrin\",\"model\":\"\"}\n");
  Answer chat = exchange(port(), "POST", "/v1/chat/completions",
                         R"({"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_NE(chat.body.find(R"("model":"Qwen/Qwen3.8-Flash-Next")"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::gateway
