// The gateway's HTTP face, served in-process on 127.0.0.1 in front of the
// fake Space, and spoken to over raw sockets so every byte is visible.
#include "gateway/endpoints.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>

#include "api/json.hpp"
#include "api/records.hpp"
#include "http_server/server.hpp"
#include "support/fake_space.hpp"
#include "support/raw_client.hpp"

namespace tavrin::gateway {
namespace {

using testsupport::Answer;

// Sends one raw request with "Connection: close" and reads the answer to the
// end of the connection.
Answer exchange(uint16_t port, const std::string& method, const std::string& target,
                const std::string& body = "", const std::string& extraHeaders = "") {
  // The last argument flags a HEAD request, because an answer to HEAD has no body whatever length
  // its headers announce, and the reader must not wait for one.
  return testsupport::Exchange(port, testsupport::RawRequest(method, target, body, extraHeaders),
                               method == "HEAD");
}

class EndpointsTest : public ::testing::Test {
 protected:
  void start(std::string modelFlag, bool accessLog = false,
             const std::function<void(Config&)>& configure = {}) {
    auto space = testsupport::FakeSpace::Start();
    ASSERT_TRUE(space.ok()) << space.error().Message();
    space_.emplace(std::move(space).value());
    auto svc = upstream::NewQwenService(space_->BaseUrl(), modelFlag, "", true);
    svc->sleep = [](std::chrono::milliseconds, const runtime::CancelToken&) {};
    auto cfg = std::make_shared<Config>();
    cfg->modelFlag = modelFlag;
    cfg->accessLog = accessLog;
    if (configure) configure(*cfg);
    auto server = http_server::BackgroundServer::Start("127.0.0.1", 0, NewRouter(svc, cfg));
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_.emplace(std::move(server).value());
  }
  void SetUp() override { start("Qwen/Qwen3.8-Flash-Next"); }

  uint16_t port() const { return server_->Port(); }

  std::optional<testsupport::FakeSpace> space_;
  std::optional<http_server::BackgroundServer> server_;
};

constexpr std::string_view kFixedAllowedHeaders =
    "Content-Type, Authorization, api-key, X-User-Agent, X-HF-Token, X-Base-URL, X-Model-ID, "
    "x-api-key, anthropic-version, anthropic-beta";

void expectCORS(const Answer& a, const std::string& what) {
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*") << what;
  EXPECT_EQ(a.Header("Access-Control-Expose-Headers"), "X-Request-Id") << what;
  EXPECT_FALSE(a.HasHeader("Vary")) << what;
  EXPECT_FALSE(a.HasHeader("Access-Control-Max-Age")) << what;
  EXPECT_EQ(a.Header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS") << what;
  EXPECT_EQ(a.Header("Access-Control-Allow-Headers"), kFixedAllowedHeaders) << what;
}

TEST_F(EndpointsTest, StatusesHeadersAndBodies) {
  // The expected health text includes the closing newline and the order of the fields, as the body
  // is compared as bytes and not as parsed JSON.
  const std::string health =
      "{\"status\":\"ok\",\"service\":\"tavrin\",\"model\":\"Qwen/Qwen3.8-Flash-Next\"}\n";
  // Some rows pin finer points: the health line answers whatever the method, a lower-case "post"
  // is not POST, an empty body is reported as EOF, and text after the first complete JSON value is
  // ignored, so the last row is served.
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
    // The emptiness test comes first because back() on an empty string is undefined. For "Invalid
    // JSON request: *" the first 22 characters are compared, which leaves the parser's own wording
    // free to change.
    if (!c.want.empty() && c.want.back() == '*') {
      EXPECT_EQ(a.body.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << what;
    } else {
      EXPECT_EQ(a.body, c.want) << what;
    }
    // The 204 rows expect an empty value here: an answer without a body names no content type.
    EXPECT_EQ(a.Header("Content-Type"), c.contentType) << what;
    // rfind with position 0 tests for a prefix, so this applies to the plain-text errors and skips
    // the JSON answers.
    if (c.contentType.rfind("text/plain", 0) == 0) {
      EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff") << what;
    }
    expectCORS(a, what);
  }
}

// A doubled slash and a "." segment are both cleaned away by a redirect, and the query survives
// it. Status 307 makes the client repeat the same method and body, so a redirected POST stays a
// POST.
TEST_F(EndpointsTest, UncleanPathsRedirect) {
  Answer a = exchange(port(), "GET", "/v1//models?x=1");
  EXPECT_EQ(a.status, 307);
  EXPECT_EQ(a.Header("Location"), "/v1/models?x=1");
  EXPECT_EQ(exchange(port(), "GET", "/v1/./models").Header("Location"), "/v1/models");
}

TEST_F(EndpointsTest, ModelListAndHead) {
  Answer a = exchange(port(), "GET", "/v1/models");
  ASSERT_EQ(a.status, 200);
  auto v = api::ReadWhole(a.body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->at("object"), "list");
  // A fatal check, because the next line indexes into the array. The count has to be changed along
  // with the list of models served.
  ASSERT_EQ(v->at("data").as_array().size(), 4u);
  EXPECT_EQ(v->at("data").at(0).at("id"), "Qwen/Qwen3.8-Flash-Next");
  EXPECT_EQ(a.body.back(), '\n');

  // HEAD is not treated as a GET without a body: the route refuses it like any other method it
  // does not serve, and the error text is left out.
  Answer head = exchange(port(), "HEAD", "/v1/models");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, "");
}

TEST_F(EndpointsTest, StreamedChatEndsWithDone) {
  // The script has to be loaded before the request, since the gateway contacts the Space while
  // answering it.
  ASSERT_TRUE(space_->Script(R"({"pieces":["Hi"]})").ok());
  Answer a = exchange(port(), "POST", "/v1/chat/completions",
                      R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(a.Header("Transfer-Encoding"), "chunked");
  expectCORS(a, "stream");
  EXPECT_NE(a.body.find(R"("delta":{"content":"Hi"})"), std::string::npos) << a.body;
  // The terminator is 14 bytes long: 6 for "data: ", 6 for "[DONE]" and 2 newlines. It can be the
  // end of the body only because the client has already removed the chunked framing, whose
  // zero-length chunk comes last on the wire.
  EXPECT_EQ(a.body.substr(a.body.size() - 14), "data: [DONE]\n\n");
}

// The Space's heartbeats reach the client as comment lines between the chunks.
TEST_F(EndpointsTest, HeartbeatsArriveAsKeepAliveComments) {
  ASSERT_TRUE(space_->Script(R"({"steps":[{"text":"a"},"heartbeat",{"text":"b"}]})").ok());
  Answer a = exchange(port(), "POST", "/v1/chat/completions",
                      R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(a.status, 200);
  size_t first = a.body.find(R"("delta":{"content":"a"})");
  // The pattern includes the blank line before the comment and the "data: " after it, so the
  // comment must stand as a block of its own and not inside an event.
  size_t keepAlive = a.body.find("\n\n: keep-alive\n\ndata: ");
  size_t second = a.body.find(R"("delta":{"content":"b"})");
  EXPECT_LT(first, keepAlive) << a.body;
  EXPECT_LT(keepAlive, second) << a.body;
  // The two comparisons above fail if the first chunk or the comment is missing, because npos is
  // the largest size_t. A missing second chunk would pass them, as every position is below npos,
  // so it needs this check.
  EXPECT_NE(second, std::string::npos) << a.body;
}

TEST_F(EndpointsTest, UpstreamFailureIs502) {
  // One 503 for each of the five tries that the expected message counts. The no-op sleep set in
  // start() lets them follow one another at once.
  ASSERT_TRUE(space_->Script(R"({"joinStatuses":[503,503,503,503,503]})").ok());
  Answer a = exchange(port(), "POST", "/v1/chat/completions",
                      R"({"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(a.status, 502);
  const std::string want =
      "Upstream gateway error: upstream join error: request failed after 5 retries: "
      "HTTP status 503: {\"detail\":\"Queue is full.";
  // Only the beginning is compared; the rest of the body is the Space's own error text, which the
  // gateway passes along.
  EXPECT_EQ(a.body.substr(0, want.size()), want);
  expectCORS(a, "502");
}

// The peak resident memory of this process so far, in KiB (VmHWM). Each test
// runs in a process of its own, so a rise is the test's own.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // substr(6) drops "VmHWM:", and stol skips the blanks before the number and stops at the unit
    // after it, so a line reading "VmHWM:  12345 kB" gives 12345.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  // Reached when there is no such line. Two readings of -1 then differ by 0.
  return -1;
}

TEST_F(EndpointsTest, NestedToolsAreRefusedInBoundedMemory) {
  // About 11 KiB of request each. One tool nested 5,500 deep would have
  // indented into a 60 MiB prompt; ten tools nested 500 deep, within the
  // nesting limit, into 5 MiB. The first is past the nesting limit, the
  // second past the bound on the tools prompt.
  auto request = [](int tools, int depth) {
    std::string list;
    for (int i = 0; i < tools; ++i) {
      if (i > 0) list += ',';
      // One tool takes 55 bytes up to its parameters, two per level of nesting, and 2 to close.
      // Ten tools at depth 500 are 10 * 1057 = 10570 bytes, plus 9 commas and the array's own
      // brackets: the 10581 bytes quoted in the expected error.
      list += R"({"type":"function","function":{"name":"f","parameters":)" +
              std::string(depth, '[') + std::string(depth, ']') + "}}";
    }
    return R"({"messages":[{"role":"user","content":"hi"}],"tools":[)" + list + "]}";
  };
  // The parameters sit four levels down, inside the request, the tools array, the tool and its
  // function. Depth 500 therefore makes 504 levels, under the limit of 512, and depth 5500 makes
  // 5504. The first case fails while reading, the second when the prompt is sized, hence the
  // different statuses.
  struct Case {
    int tools, depth, status;
    const char* body;
  } cases[] = {
      {1, 5500, 400, "Invalid JSON request: JSON nests deeper than 512 levels\n"},
      {10, 500, 413,
       "Request too large: the tools would take more than 346792 bytes of prompt text "
       "(10581 bytes as JSON)\n"},
  };
  for (const auto& c : cases) {
    std::string body = request(c.tools, c.depth);
    // Read after the body is built, so the test's own string is not counted. The mark never falls,
    // so the second case measures only what it adds to the peak of the first. The server shares
    // this process, which is why its memory shows up here.
    long before = peakKiB();
    Answer a = exchange(port(), "POST", "/v1/chat/completions", body);
    long rise = peakKiB() - before;
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // The figure the bound is for: well under a MiB here (ASan's own
    // bookkeeping included), against 300 MiB and more before it.
    std::cout << c.tools << " tools nested " << c.depth << " deep, " << body.size()
              << " bytes: peak memory rose by " << rise << " KiB\n";
    // The limit is 16 MiB, as the readings are in KiB.
    EXPECT_LT(rise, 16 * 1024);
  }
  // Searches the whole record of requests as text after both cases, so neither refusal may come
  // after the gateway has begun a chat upstream.
  EXPECT_EQ(space_->Requests()->find("chat_response"), std::string::npos)
      << "nothing reached the Space";
}

TEST_F(EndpointsTest, RequestNestingIsBounded) {
  // The request, "messages" and the message are three levels; the content
  // nests the rest. At the limit the request is served (flattening and
  // freeing the content recurse that deep); one level more is refused.
  for (size_t total : {api::kMaxRequestDepth, api::kMaxRequestDepth + 1}) {
    // With the limit at 512 this gives 509 nested objects for the request that is served and 510
    // for the one refused. The innermost 1 is a scalar and adds no level.
    size_t depth = total - 3;
    std::string content, closing;
    // The comma operator joins the two appends into one statement, so both belong to the loop and
    // the braces stay balanced.
    for (size_t i = 0; i < depth; ++i) content += "{\"a\":", closing += "}";
    std::string body =
        R"({"messages":[{"role":"user","content":)" + content + "1" + closing + "}]}";
    Answer a = exchange(port(), "POST", "/v1/chat/completions", body);
    if (total == api::kMaxRequestDepth) {
      EXPECT_EQ(a.status, 200) << a.body.substr(0, 200);
    } else {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, "Invalid JSON request: JSON nests deeper than 512 levels\n");
    }
  }
  // The server must still answer on a new connection after both requests.
  EXPECT_EQ(exchange(port(), "GET", "/healthz").status, 200);
}

// The deepest work one request can ask for, on a connection's fiber with the
// server's reserved stack (ServerOptions::fiberStack): content, a tool's
// parameters and tool_choice each nested to the reading limit, so that
// flattening the content, writing the tools prompt (indented JSON) and
// freeing it all recurse that deep; streamed and whole. The sanitizer build
// runs it with its bigger frames.
TEST_F(EndpointsTest, TheDeepestRequestFitsAConnectionsStack) {
  // Wraps the number 1 in the given count of objects: nested(2) is {"a":{"a":1}}.
  auto nested = [](size_t levels) {
    std::string open, close;
    for (size_t i = 0; i < levels; ++i) open += "{\"a\":", close += "}";
    return open + "1" + close;
  };
  const size_t limit = api::kMaxRequestDepth;
  const std::string content = nested(limit - 3);     // request, messages, message
  const std::string parameters = nested(limit - 4);  // request, tools, tool, function
  // tool_choice lies directly in the request, so only one level is taken off the limit: 511 arrays
  // against 509 objects of content and 508 of parameters. Each of the three reaches level 512
  // exactly, and one more in any of them would turn the answer into a 400.
  const std::string choice = std::string(limit - 1, '[') + std::string(limit - 1, ']');
  // Indenting the parameters grows with the square of their depth; a long
  // description makes the tools big enough that their prompt stays within
  // the bound it has for their size.
  const std::string description(64 << 10, 'd');
  for (bool stream : {false, true}) {
    // The explicit std::string starts the concatenation, since two character pointers cannot be
    // added. The quotes around the description belong to the raw strings on either side of it.
    std::string body = std::string(R"({"stream":)") + (stream ? "true" : "false") +
                       R"(,"messages":[{"role":"user","content":)" + content +
                       R"(}],"tools":[{"type":"function","function":{"name":"f","description":")" +
                       description + R"(","parameters":)" + parameters + R"(}}],"tool_choice":)" +
                       choice + "}";
    Answer a = exchange(port(), "POST", "/v1/chat/completions", body);
    EXPECT_EQ(a.status, 200) << (stream ? "streamed: " : "whole: ") << a.body.substr(0, 200);
  }
  EXPECT_EQ(exchange(port(), "GET", "/healthz").status, 200);
}

TEST_F(EndpointsTest, EmptyModelFlagShowsInHealthOnly) {
  // The running server goes first, because start() replaces the fake Space it is connected to.
  server_.reset();
  start("");
  EXPECT_EQ(exchange(port(), "GET", "/").body,
            "{\"status\":\"ok\",\"service\":\"tavrin\",\"model\":\"\"}\n");
  Answer chat = exchange(port(), "POST", "/v1/chat/completions",
                         R"({"messages":[{"role":"user","content":"hi"}]})");
  // With no flag set, the health line shows the empty value as it is, while a chat falls back to
  // the default model and names that in its answer.
  EXPECT_NE(chat.body.find(R"("model":"Qwen/Qwen3.8-Flash-Next")"), std::string::npos);
}

TEST_F(EndpointsTest, PreflightsAllowWhatTheBrowserAsksFor) {
  const std::string fixed(kFixedAllowedHeaders);
  // What Chromium sends for the OpenAI SDK: lower-case names, sorted, no blanks.
  const std::string sdk =
      "Access-Control-Request-Method: POST\r\n"
      "Access-Control-Request-Headers: authorization,content-type,x-stainless-arch,"
      "x-stainless-lang,x-stainless-os,x-stainless-retry-count\r\n";
  struct Case {
    std::string note, method, target, headers;
    int status;
    std::string allowed;  // "" for a plain answer with the fixed list and no Vary
  } cases[] = {
      {"the SDK's preflight", "OPTIONS", "/v1/chat/completions", sdk, 204,
       fixed + ", x-stainless-arch, x-stainless-lang, x-stainless-os, x-stainless-retry-count"},
      {"blanks, empty elements, invalid names, a repeated field", "OPTIONS", "/v1/models",
       "Access-Control-Request-Headers: X-A , ,bad name,x(y),x-a,\t\"q\",X-HF-TOKEN\r\n"
       "Access-Control-Request-Headers: x-b,x-a\r\n",
       204, fixed + ", X-A, x-b"},
      {"only a method asked for", "OPTIONS", "/chat/completions",
       "Access-Control-Request-Method: POST\r\n", 204, fixed},
      {"a preflight for the health line", "OPTIONS", "/healthz",
       "Access-Control-Request-Headers: x-stainless-os\r\n", 200, fixed + ", x-stainless-os"},
      {"a model item", "OPTIONS", "/v1/models/qwen-flash",
       "Access-Control-Request-Headers: x-stainless-os\r\n", 204, fixed + ", x-stainless-os"},
      {"OPTIONS without preflight headers", "OPTIONS", "/v1/models", "", 204, ""},
      {"GET naming request headers is no preflight", "GET", "/v1/models",
       "Access-Control-Request-Headers: x-stainless-os\r\n", 200, ""},
  };
  for (const auto& c : cases) {
    Answer a = exchange(port(), c.method, c.target, "", c.headers);
    EXPECT_EQ(a.status, c.status) << c.note;
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*") << c.note;
    EXPECT_EQ(a.Header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS") << c.note;
    EXPECT_EQ(a.Header("Access-Control-Expose-Headers"), "X-Request-Id") << c.note;
    if (c.allowed.empty()) {
      expectCORS(a, c.note);
      continue;
    }
    EXPECT_EQ(a.Header("Access-Control-Allow-Headers"), c.allowed) << c.note;
    EXPECT_EQ(a.Header("Vary"), "Origin, Access-Control-Request-Headers") << c.note;
    EXPECT_EQ(a.Header("Access-Control-Max-Age"), "600") << c.note;
  }
}

// 100,000 names (0.9 MB, within the header limit) in one preflight. Only the first
// 64 new names are kept, so the answer stays small; the work done for the
// rest is linear (each name compared with the kept ones by a hash), so the
// answer comes at once instead of after seconds of comparisons.
TEST_F(EndpointsTest, PreflightKeepsAtMostSixtyFourNewNames) {
  const std::string fixed(kFixedAllowedHeaders);
  std::string names, expected = fixed + ", X-H0";
  for (int i = 0; i < 100000; ++i) {
    std::string n = "x-h" + std::to_string(i);
    names += (i == 0 ? "" : ",") + n;
    if (i > 0 && i < 64) expected += ", " + n;
  }
  // Repeats (in any letter case) and names already allowed do not count
  // against the cap.
  std::string repeats = "X-H0,x-h0,authorization,Content-Type,";
  Answer a = exchange(port(), "OPTIONS", "/v1/chat/completions", "",
                      "Access-Control-Request-Headers: " + repeats + names + "\r\n");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.Header("Access-Control-Allow-Headers"), expected);
}

TEST_F(EndpointsTest, ModelItemsForEveryListedIdOnly) {
  Answer list = exchange(port(), "GET", "/v1/models");
  auto v = api::ReadWhole(list.body);
  ASSERT_TRUE(v.ok());
  // Goes through the list the gateway itself returned, so a model added there is covered without
  // touching the test.
  for (const auto& item : v->at("data").as_array()) {
    std::string id(item.at("id").as_string());
    std::string escaped;
    // Both branches build a std::string because the conditional operator needs one common type.
    // "Qwen/Qwen3.8-Flash-Next" becomes "Qwen%2FQwen3.8-Flash-Next", which must find the same
    // model as the plain slash does.
    for (char c : id) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
    for (const std::string& target :
         {"/v1/models/" + id, "/models/" + id, "/v1/models/" + escaped}) {
      Answer a = exchange(port(), "GET", target);
      EXPECT_EQ(a.status, 200) << target;
      EXPECT_EQ(a.Header("Content-Type"), "application/json") << target;
      expectCORS(a, target);
      auto got = api::ReadWhole(a.body);
      ASSERT_TRUE(got.ok()) << a.body;
      EXPECT_EQ(got->at("id"), item.at("id")) << target;
      EXPECT_EQ(got->at("object"), "model") << target;
      EXPECT_EQ(got->at("owned_by"), item.at("owned_by")) << target;
      // Only the type is pinned, not the time itself.
      EXPECT_TRUE(got->at("created").is_int64()) << target;
      EXPECT_EQ(a.body.back(), '\n');
    }
  }

  // An unknown id gets a JSON error that repeats the name: without the query, with valid escapes
  // decoded and with a broken one such as "%2" left as sent. OPTIONS succeeds even for an unknown
  // id, and a bare trailing slash is an unknown path, not a model with an empty name.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/models/gpt-4o?x=1", 404,
       R"({"error":{"message":"The model `gpt-4o` does not exist or you do not have access to it.","type":"invalid_request_error","param":null,"code":"model_not_found"}})"
       "\n"},
      // Letter case matters, as it does for the listed ids; <> are escaped.
      {"GET", "/models/QWEN-FLASH%3C", 404,
       R"({"error":{"message":"The model `QWEN-FLASH\u003c` does not exist or you do not have access to it.","type":"invalid_request_error","param":null,"code":"model_not_found"}})"
       "\n"},
      {"GET", "/v1/models/qwen-flash%2", 404,
       R"({"error":{"message":"The model `qwen-flash%2` does not exist or you do not have access to it.","type":"invalid_request_error","param":null,"code":"model_not_found"}})"
       "\n"},
      {"POST", "/v1/models/qwen-flash", 405, "Method not allowed\n"},
      {"HEAD", "/models/qwen-flash", 405, ""},
      {"OPTIONS", "/v1/models/nope", 204, ""},
      {"GET", "/v1/models/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Answer a = exchange(port(), c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
    expectCORS(a, c.target);
  }
  // Unlike the 404 for an unknown path, which is plain text, this one is JSON that API clients can
  // parse.
  EXPECT_EQ(exchange(port(), "GET", "/v1/models/gpt-4o").Header("Content-Type"),
            "application/json");
}

TEST_F(EndpointsTest, OnlyOneChoiceIsServed) {
  struct Case {
    // Raw JSON text pasted into the request, which lets a row send null. A null n is served just
    // as 1 is.
    std::string n;
    int status;
  } cases[] = {{"2", 400}, {"0", 400}, {"-1", 400}, {"1", 200}, {"null", 200}};
  for (const auto& c : cases) {
    Answer a = exchange(port(), "POST", "/v1/chat/completions",
                        R"({"n":)" + c.n + R"(,"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(a.status, c.status) << c.n;
    if (c.status == 400) {
      EXPECT_EQ(a.body, "n must be 1: only one choice is supported\n") << c.n;
    }
  }
  // Like every integer field, n takes only an integer literal.
  Answer frac = exchange(port(), "POST", "/v1/chat/completions",
                         R"({"n":1.5,"messages":[{"role":"user","content":"hi"}]})");
  // 21 is the length of the expected text. The fraction fails while the JSON is being read, before
  // the rule that n must be 1 is applied, so the message differs from the one above.
  EXPECT_EQ(frac.body.substr(0, 21), "Invalid JSON request:");
}

TEST_F(EndpointsTest, AtMostFourStopSequences) {
  struct Case {
    // Raw JSON again, since stop may be a single string, an array or null. Four entries pass and
    // five are refused, while a number inside the array is a reading error and not a matter of
    // count.
    std::string stop;
    int status;
    std::string body;  // the start of it, for a 400
  } cases[] = {
      {R"("END")", 200, ""},
      {R"(["a","b","c","d"])", 200, ""},
      {R"(["a","b","c","d","e"])", 400, "stop takes at most 4 sequences\n"},
      {R"(["a",1])", 400, "Invalid JSON request:"},
      {"null", 200, ""},
  };
  for (const auto& c : cases) {
    Answer a =
        exchange(port(), "POST", "/v1/chat/completions",
                 R"({"stop":)" + c.stop + R"(,"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(a.status, c.status) << c.stop;
    if (c.status == 400) {
      EXPECT_EQ(a.body.substr(0, c.body.size()), c.body) << c.stop;
    }
  }
}

TEST_F(EndpointsTest, EveryAnswerCarriesARequestID) {
  // The shape of a random UUID: the third group starts with the version digit 4, and the fourth
  // with 8, 9, a or b for the variant.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // 128 characters is the longest id kept; the row with one more gets a fresh id instead of a
  // shortened one.
  const std::string longest(128, 'a');
  struct Case {
    // An empty string is a case of its own: it sends the header with no value, which is replaced
    // just like a missing one.
    std::string given;  // "-" sends no header
    bool kept;
  } cases[] = {
      {"-", false}, {"abc-DEF_1.2", true}, {longest, true}, {longest + "a", false},  // too long
      {"", false},  {"a b", false},        {"a\"b", false}, {"caf\xc3\xa9", false}, {"a;b", false},
  };
  // The targets cover a normal answer, a JSON error, a redirect, a plain 404 and a preflight, so
  // the id cannot depend on a request reaching a particular handler.
  const std::pair<std::string, std::string> targets[] = {
      {"GET", "/healthz"},    {"GET", "/v1/models"}, {"GET", "/v1/models/nope"},
      {"GET", "/v1//models"}, {"GET", "/nope"},      {"OPTIONS", "/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    for (const auto& [method, target] : targets) {
      std::string header = c.given == "-" ? "" : "X-Request-Id: " + c.given + "\r\n";
      Answer a = exchange(port(), method, target, "", header);
      std::string got(a.Header("X-Request-Id"));
      if (c.kept) {
        EXPECT_EQ(got, c.given) << target;
      } else {
        // regex_match must cover the whole value, so a refused id cannot survive as part of the
        // new one.
        EXPECT_TRUE(std::regex_match(got, uuid)) << c.given << " " << target << ": " << got;
      }
    }
  }
  // Fresh ids differ.
  EXPECT_NE(exchange(port(), "GET", "/").Header("X-Request-Id"),
            exchange(port(), "GET", "/").Header("X-Request-Id"));
}

TEST_F(EndpointsTest, ChatErrorLineNamesTheRequestID) {
  ASSERT_TRUE(space_->Script(R"({"joinStatuses":[503,503,503,503,503]})").ok());
  ::testing::internal::CaptureStderr();
  Answer a = exchange(port(), "POST", "/v1/chat/completions",
                      R"({"messages":[{"role":"user","content":"hi"}]})",
                      "X-Request-Id: bug-report-42\r\n");
  // The server writes to this process's stderr, so the capture sees its log. It is read as soon as
  // the answer has ended, so the line has to be written by then.
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.Header("X-Request-Id"), "bug-report-42");
  // A dot does not match a newline in this grammar, so the id must stand on the same line as the
  // error, at its end.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Chat completion error: upstream join )"
                      R"(error: .* request_id=bug-report-42\n$)")))
      << log;
}

// Every chat API logs a failure once, before or after its answer began,
// streamed or whole, under its own name and with the request id.
TEST_F(EndpointsTest, EveryFailureIsLoggedOnceWithTheRequestID) {
  ASSERT_TRUE(space_
                  ->Script(R"({"byMessage":{"fail":{"joinStatus":503},
                    "midway":{"steps":[{"text":"Hel"},{"error":"GPU out of memory"}]}}})")
                  .ok());
  struct Case {
    const char* target;
    const char* body;
    const char* line;  // the log line's start after the time
  } cases[] = {
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":"fail"}]})",
       "Chat completion error: upstream join error: "},
      {"/v1/chat/completions", R"({"stream":true,"messages":[{"role":"user","content":"midway"}]})",
       "Chat completion error: the Space reported an error: GPU out of memory"},
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":"midway"}]})",
       "Chat completion error: gradio upstream error: "},
      {"/v1/responses", R"({"stream":true,"input":"fail"})",
       "Response error: upstream join error: "},
      {"/v1/responses", R"({"stream":true,"input":"midway"})",
       "Response error: the Space reported an error: GPU out of memory"},
      {"/v1/responses", R"({"input":"midway"})", "Response error: gradio upstream error: "},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    exchange(port(), "POST", c.target, c.body, "X-Request-Id: bug-report-43\r\n");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(
        log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + std::string(c.line) +
                        R"([^\n]* request_id=bug-report-43\n)")))
        << c.target << " " << c.body << "\n"
        << log;
  }
}

// A gateway with access keys on ("key-one", "key-two") and an upstream key of
// the operator's own.
class AccessKeysTest : public EndpointsTest {
 protected:
  // Replaces the base SetUp() instead of calling it, so the gateway is started once, with the keys
  // in place. The access log is on so that the search for leaked keys has log lines to look
  // through.
  void SetUp() override {
    start("Qwen/Qwen3.8-Flash-Next", true, [](Config& c) {
      c.accessKeys = *AccessKeys::Load({"key-one", "key-two"}, "");
      c.ConfiguredAPIKey = "operator-key";
    });
    ASSERT_TRUE(space_->Script(R"({"pieces":["ok"]})").ok());
  }
  // Sends a minimal valid chat, so that only the headers differ between calls.
  Answer chat(const std::string& headers) {
    return exchange(port(), "POST", "/v1/chat/completions",
                    R"({"messages":[{"role":"user","content":"hi"}]})", headers);
  }
};

TEST_F(AccessKeysTest, ModelAndChatRoutesNeedAKey) {
  const std::string body401 =
      R"({"error":{"message":"Missing or invalid access key: send it as Authorization: Bearer )"
      R"(<key> or in the api-key header","type":"invalid_request_error",)"
      R"("code":"invalid_api_key"}})"
      "\n";
  // A key must match in full: "key-on" and "key-one2" are both refused. The scheme's letter case
  // and extra blanks around the key do not matter, and either header will do, but X-HF-Token does
  // not count. Preflights pass without a key because browsers send them without credentials.
  struct Case {
    std::string method, target, headers;
    int status;
  } cases[] = {
      {"POST", "/v1/chat/completions", "", 401},
      {"POST", "/v1/chat/completions", "Authorization: Bearer key-wrong\r\n", 401},
      {"POST", "/v1/chat/completions", "Authorization: Bearer key-on\r\n", 401},  // a prefix
      {"POST", "/v1/chat/completions", "Authorization: Bearer key-one2\r\n", 401},
      {"POST", "/v1/chat/completions", "Authorization: key-one\r\n", 401},  // not a bearer
      {"POST", "/chat/completions", "X-HF-Token: key-one\r\n", 401},
      {"GET", "/v1/models", "", 401},
      {"GET", "/models/Qwen%2FQwen3.8-Flash-Next", "", 401},
      {"POST", "/v1/responses", "", 401},
      {"POST", "/v1/chat/completions", "Authorization: Bearer key-one\r\n", 200},
      {"POST", "/v1/chat/completions", "authorization: bearer  key-two \r\n", 200},
      {"POST", "/chat/completions", "api-key: key-two\r\n", 200},
      {"GET", "/v1/models", "Authorization: Bearer key-two\r\n", 200},
      {"GET", "/healthz", "", 200},  // the health line and "/" stay open
      {"GET", "/", "", 200},
      {"OPTIONS", "/v1/chat/completions",
       "Origin: http://a.example\r\nAccess-Control-Request-Method: POST\r\n", 204},
  };
  for (const auto& c : cases) {
    // Each POST gets a body of the kind its route takes, so a 401 comes from the key and not from
    // a malformed request.
    std::string body = c.method == "POST" && c.target.find("responses") != std::string::npos
                           ? R"({"input":"hi"})"
                           : R"({"messages":[{"role":"user","content":"hi"}]})";
    if (c.method != "POST") body.clear();
    Answer a = exchange(port(), c.method, c.target, body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.headers;
    if (c.status == 401) {
      EXPECT_EQ(a.body, body401);
      EXPECT_EQ(a.Header("Content-Type"), "application/json");
      expectCORS(a, "401");
    }
  }
}

TEST_F(AccessKeysTest, TheKeyIsConsumedNeverForwardedNorLogged) {
  // hfToken and upstreamKey are what the Space should receive: an empty hfToken means no
  // Authorization header, and "operator-key" is the configured key that stands in when the client
  // brings none of its own.
  struct Case {
    std::string headers, hfToken, upstreamKey;
  } cases[] = {
      // The access key in Authorization: the Space token and upstream key
      // come from X-HF-Token and api-key only.
      {"Authorization: Bearer key-one\r\n", "", "operator-key"},
      {"Authorization: Bearer key-one\r\nX-HF-Token: hf_own\r\napi-key: sk-own\r\n", "hf_own",
       "sk-own"},
      // The access key in api-key is no upstream key.
      {"api-key: key-two\r\n", "", "operator-key"},
      // An access key is never sent on, wherever it is put.
      {"Authorization: Bearer key-one\r\napi-key: key-two\r\nX-HF-Token: key-one\r\n", "",
       "operator-key"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    Answer a = chat(c.headers);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(a.status, 200) << c.headers;
    EXPECT_EQ(log.find("key-one"), std::string::npos) << log;
    EXPECT_EQ(log.find("key-two"), std::string::npos) << log;
    auto all = api::ReadWhole(*space_->Requests());
    ASSERT_TRUE(all.ok());
    // The join is the last record but one, because each chat makes one more request to the Space
    // after it.
    const auto& join = all->as_array().at(all->as_array().size() - 2).as_object();
    // The serialized record holds both the headers and the body, so one search covers every place
    // where a key could travel.
    std::string joinText = boost::json::serialize(join);
    EXPECT_EQ(joinText.find("key-one"), std::string::npos) << joinText;
    EXPECT_EQ(joinText.find("key-two"), std::string::npos) << joinText;
    // The recorded body is a string that itself contains JSON, so it has to be parsed a second
    // time.
    auto data = api::ReadWhole(join.at("body").as_string());
    ASSERT_TRUE(data.ok());
    // The upstream key travels as element 11 of the join's data array; a change in the order of
    // those inputs must be followed here.
    EXPECT_EQ(data->at("data").at(11), c.upstreamKey.c_str()) << c.headers;
    std::string auth = c.hfToken.empty() ? "" : "Bearer " + c.hfToken;
    const auto& headers = join.at("headers").as_object();
    EXPECT_EQ(headers.contains("authorization")
                  ? std::string(headers.at("authorization").as_string())
                  : std::string(),
              auth)
        << c.headers;
  }
}

TEST_F(EndpointsTest, CorsOriginsCanBeRestricted) {
  server_.reset();
  // The callback fills corsOrigins before the router is built, which replaces the "*" answer with
  // a match against this list.
  start("Qwen/Qwen3.8-Flash-Next", false, [](Config& c) {
    c.corsOrigins = {"https://app.example", "http://localhost:3000"};
  });
  struct Case {
    // An empty origin sends no Origin header, and an empty allowed value means the answer grants
    // nothing.
    std::string origin, allowed;
  } cases[] = {
      {"https://app.example", "https://app.example"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"https://evil.example", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string h = c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n";
    Answer get = exchange(port(), "GET", "/v1/models", "", h);
    // An origin outside the list still gets its answer; only the header that lets a browser's
    // script read it is withheld.
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.Header("Access-Control-Allow-Origin"), c.allowed) << c.origin;
    // Sent even when no origin matched or none was given, so that a cache does not hand one
    // origin's answer to another.
    EXPECT_EQ(get.Header("Vary"), "Origin");
    Answer pre = exchange(port(), "OPTIONS", "/v1/chat/completions", "",
                          h + "Access-Control-Request-Method: POST\r\n");
    EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), c.allowed) << c.origin;
    EXPECT_EQ(pre.Header("Vary"), "Origin, Access-Control-Request-Headers");
  }
}

// One access line per request, with the fields the operator needs and
// nothing a client sent in its headers or body.
TEST_F(EndpointsTest, AccessLogWhenSwitchedOn) {
  ASSERT_TRUE(space_->Script(R"({"pieces":["Hi"]})").ok());
  ::testing::internal::CaptureStderr();
  Answer off = exchange(port(), "GET", "/healthz");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "off by default";

  server_.reset();
  start("Qwen/Qwen3.8-Flash-Next", true);
  // start() has made a new fake Space, so the script must be loaded again.
  ASSERT_TRUE(space_->Script(R"({"pieces":["Hi"]})").ok());
  // The marker words make leaks easy to find: "Secret" stands in a header token, and "secret" in
  // the bodies and in one query string.
  const std::string secret = "Authorization: Bearer hf_SecretToken\r\nX-HF-Token: hf_Other\r\n";
  const std::string prefix = R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d access request_id=)";
  // Without a capture group, so that the byte count in each row's pattern remains group 1.
  const std::string duration = R"( duration_ms=\d+\.\d{3} )";
  // The path is logged as it was sent: not cleaned (/v1//models), without its query, with its
  // escapes left encoded and a raw 0xFF byte written as %FF. That keeps each entry on one
  // printable line.
  struct Case {
    std::string method, target, body, headers, line;  // line: a pattern after the prefix
  } cases[] = {
      {"POST", "/v1/chat/completions",
       R"({"stream":true,"messages":[{"role":"user","content":"sk-body-secret"}]})",
       secret + "X-Request-Id: r1\r\n",
       "r1 method=POST path=/v1/chat/completions status=200" + duration +
           "bytes=(\\d+) stream=true"},
      {"POST", "/chat/completions", R"({"messages":[{"role":"user","content":"sk-body-secret"}]})",
       secret + "X-Request-Id: r2\r\n",
       "r2 method=POST path=/chat/completions status=200" + duration + "bytes=(\\d+) stream=false"},
      {"GET", "/v1/models/nope?api_key=sk-query-secret", "", "X-Request-Id: r3\r\n",
       "r3 method=GET path=/v1/models/nope status=404" + duration + "bytes=(\\d+) stream=false"},
      {"GET", "/v1//models", "", "X-Request-Id: r4\r\n",
       "r4 method=GET path=/v1//models status=307" + duration + "bytes=(\\d+) stream=false"},
      {"OPTIONS", "/v1/models", "", "X-Request-Id: r5\r\n",
       "r5 method=OPTIONS path=/v1/models status=204" + duration + "bytes=(0) stream=false"},
      {"GET", "/caf%C3%A9\xff", "", "X-Request-Id: r6\r\n",
       "r6 method=GET path=/caf%C3%A9%FF status=404" + duration + "bytes=(\\d+) stream=false"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    Answer a = exchange(port(), c.method, c.target, c.body, c.headers);
    std::string log = ::testing::internal::GetCapturedStderr();
    std::smatch m;
    // Matching the entire log, and not searching in it, proves that there is exactly one line per
    // request with no further fields. The match refers into log, which must therefore outlive m.
    ASSERT_TRUE(std::regex_match(log, m, std::regex(prefix + c.line + "\n"))) << log;
    // The logged count is that of the body itself: for the streamed row it equals the text after
    // the chunked framing is removed.
    EXPECT_EQ(m[1], std::to_string(a.body.size())) << log;
    EXPECT_EQ(log.find("Secret"), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrin::gateway
