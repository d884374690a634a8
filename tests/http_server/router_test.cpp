#include "http_server/router.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::http_server {
namespace {

// Records what a handler sends, as a client would see it.
class recorder : public ResponseWriter {
 public:
  base::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
  }

  base::Headers headers;
  int status = 0;
  std::string body;
};

Request makeRequest(std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.target = r.query.empty() ? r.path : r.path + "?" + r.query;
  return r;
}

// A router whose handlers answer with their own name.
Router namedRouter(bool withRoot = true) {
  Router router;
  for (const char* p : {"/models", "/v1/models", "/chat/completions", "/v1/chat/completions"}) {
    router.Handle(p, [p](ResponseWriter& w, const Request&) { w.Write(p); });
  }
  if (withRoot) {
    router.Handle("/", [](ResponseWriter& w, const Request& r) { w.Write("root " + r.path); });
  }
  return router;
}

TEST(CleanPath, FollowsGoServeMux) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/v1/models", "/v1/models"},
      {"/v1/models/", "/v1/models/"},  // the trailing slash is kept
      {"/v1//models", "/v1/models"},
      {"//", "/"},
      {"/v1/models//", "/v1/models/"},
      {"/./healthz", "/healthz"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../../..", "/"},  // never above the root
      {"/../x", "/x"},
      {"v1/models", "/v1/models"},  // a leading slash is added
      {"/...", "/..."},             // three dots are a name
      {"/.hidden/..x", "/.hidden/..x"},
      {"/a/b/c/../../d", "/a/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "in: " << c.in;
}

TEST(Router, RedirectsUncleanPathsKeepingTheQuery) {
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  } cases[] = {
      {"/v1//models", "", "/v1/models"},
      {"/v1//models", "a=1&b=2", "/v1/models?a=1&b=2"},
      {"/./healthz", "x", "/healthz?x"},
      {"/v1/models/../models", "", "/v1/models"},
      {"//", "", "/"},
      {"/x//", "q", "/x/?q"},
      {"/caf\xC3\xA9//", "", "/caf%c3%a9/"},  // bytes beyond ASCII escaped as Go does
  };
  Router router = namedRouter();
  for (const auto& c : cases) {
    recorder w;
    router.ServeHTTP(w, makeRequest("POST", c.path, c.query));
    EXPECT_EQ(w.status, 307) << c.path;
    EXPECT_EQ(w.headers.Get("Location"), c.location) << c.path;
    EXPECT_EQ(w.body, "") << "no body for POST: " << c.path;
    EXPECT_FALSE(w.headers.Has("Content-Type")) << c.path;
  }
}

TEST(Router, RedirectBodyFollowsGoForEachMethod) {
  Router router = namedRouter();
  recorder get;
  router.ServeHTTP(get, makeRequest("GET", "/v1//models", "a=1&b=<2>"));
  EXPECT_EQ(get.status, 307);
  EXPECT_EQ(get.headers.Get("Location"), "/v1/models?a=1&b=<2>");
  EXPECT_EQ(get.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/v1/models?a=1&amp;b=&lt;2&gt;\">Temporary Redirect</a>.\n\n");

  recorder head;
  router.ServeHTTP(head, makeRequest("HEAD", "/v1//models"));
  EXPECT_EQ(head.status, 307);
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");
}

TEST(Router, MatchesExactPathsAndSendsTheRestToTheRoot) {
  struct Case {
    const char* path;
    const char* query;
    const char* want;
  } cases[] = {
      {"/v1/models", "", "/v1/models"},
      {"/models", "", "/models"},
      {"/v1/chat/completions", "stream=true", "/v1/chat/completions"},  // query ignored
      {"/v1/models/", "", "root /v1/models/"},  // a trailing slash is another path
      {"/V1/models", "", "root /V1/models"},    // paths are case-sensitive
      {"/v1/models/x", "", "root /v1/models/x"},
      {"/healthz", "", "root /healthz"},
      {"/", "", "root /"},
  };
  Router router = namedRouter();
  for (const auto& c : cases) {
    recorder w;
    router.ServeHTTP(w, makeRequest("GET", c.path, c.query));
    EXPECT_EQ(w.status, 200) << c.path;
    EXPECT_EQ(w.body, c.want) << c.path;
  }
}

TEST(Router, WithoutRootAnUnmatchedPathIsPlainText404) {
  Router router = namedRouter(/*withRoot=*/false);
  recorder w;
  w.headers.Set("Content-Length", "99");
  router.ServeHTTP(w, makeRequest("GET", "/nope"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.headers.Has("Content-Length"));
}

TEST(Router, LaterRegistrationReplacesEarlier) {
  Router router;
  router.Handle("/x", [](ResponseWriter& w, const Request&) { w.Write("first"); });
  router.Handle("/x", [](ResponseWriter& w, const Request&) { w.Write("second"); });
  recorder w;
  router.ServeHTTP(w, makeRequest("GET", "/x"));
  EXPECT_EQ(w.body, "second");
}

}  // namespace
}  // namespace tavrin::http_server
