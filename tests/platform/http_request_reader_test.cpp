#include "platform/http_request_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/stream_pair.hpp"

namespace tavrin::platform {
namespace {

using Outcome = ReadResult::Outcome;

// Flattens a request into one line, fields in the order the reader holds them, so a single
// comparison covers method, target, path, query, headers and body.
std::string describe(const Request& r) {
  std::string out = r.method + " " + r.target + " path=" + r.path + " query=" + r.query + " |";
  for (const auto& [k, v] : r.headers.Fields()) out += k + "=" + v + ";";
  return out + "| " + r.body;
}

TEST(SplitTarget, PathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"/v1/models", "/v1/models", ""},
      {"/v1/models?a=1&b", "/v1/models", "a=1&b"},
      {"/?", "/", ""},
      {"/a?b?c", "/a", "b?c"},
      // absolute form: scheme and authority go
      {"http://host:8080/v1/models?x", "/v1/models", "x"},
      {"http://host", "", ""},
      {"*", "*", ""},  // asterisk form stays for the router to refuse
  };
  for (const auto& c : cases) {
    // SplitTarget fills path and query of the request it is given. A query begins at the first
    // question mark, so "/a?b?c" gives "/a" and "b?c".
    Request r;
    SplitTarget(c.target, r);
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.query, c.query) << c.target;
  }
}

// Two pipelined requests, one with a chunked body (its extension and trailer
// are accepted and dropped), as one connection sends them.
const std::string kPipelined =
    "POST /a?x=1 HTTP/1.1\r\nHost: t\r\nX-B: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
    "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer-Field: dropped\r\n\r\n"
    "get /b HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello";
// The chunks "abc" and "de" arrive joined, without the extension or the trailer, while the
// Transfer-Encoding field stays. The lower-case "get" shows that the method is passed on as sent.
const char* const kWant[] = {
    "POST /a?x=1 path=/a query=x=1 |Host=t;X-B=2;Transfer-Encoding=chunked;| abcde",
    "get /b path=/b query= |Host=t;Content-Length=5;| hello",
};

TEST(RequestReader, RequestsSplitAtEveryByteArriveWhole) {
  for (size_t cut = 1; cut < kPipelined.size(); ++cut) {
    StreamPair pair;
    RequestReader reader(pair.Server(), RequestLimits{});
    std::thread client([&] {
      pair.SendAndWaitRead(kPipelined.substr(0, cut));
      pair.Send(kPipelined.substr(cut));
      pair.CloseClient();
    });
    for (const char* want : kWant) {
      ReadResult r = reader.Next();
      ASSERT_EQ(r.outcome, Outcome::kRequest) << "cut at " << cut;
      EXPECT_EQ(describe(r.request), want) << "cut at " << cut;
      EXPECT_TRUE(r.keepAlive);
      EXPECT_EQ(r.version, 11);
    }
    EXPECT_EQ(reader.Next().outcome, Outcome::kClosed) << "cut at " << cut;
    client.join();
  }
}

TEST(RequestReader, VersionAndKeepAlive) {
  struct Case {
    const char* request;
    int version;
    bool keepAlive;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", 11, true},
      {"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 11, false},
      {"GET / HTTP/1.0\r\n\r\n", 10, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 10, true},
  };
  for (const auto& c : cases) {
    StreamPair pair;
    RequestReader reader(pair.Server(), RequestLimits{});
    ASSERT_TRUE(pair.Send(c.request));
    ReadResult r = reader.Next();
    ASSERT_EQ(r.outcome, Outcome::kRequest) << c.request;
    EXPECT_EQ(r.version, c.version) << c.request;
    EXPECT_EQ(r.keepAlive, c.keepAlive) << c.request;
  }
}

TEST(RequestReader, RefusalsAndEnds) {
  // Small limits show where each one bites.
  const RequestLimits limits{.headerBytes = 256, .bodyBytes = 10};
  struct Case {
    const char* name;
    std::string bytes;
    Outcome outcome;
    std::string refusal;
  } cases[] = {
      {"header at the limit's edge", "GET / HTTP/1.1\r\nX: " + std::string(200, 'a') + "\r\n\r\n",
       Outcome::kRequest, ""},
      {"header over the limit", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n",
       Outcome::kRefused, "431 Request Header Fields Too Large"},
      {"body at the limit", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789",
       Outcome::kRequest, ""},
      {"stated body over the limit", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n",
       Outcome::kRefused, "413 Request Entity Too Large"},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n6\r\nabcdef\r\n5\r\nghijk\r\n0\r\n\r\n",
       Outcome::kRefused, "413 Request Entity Too Large"},
      {"field without colon", "GET / HTTP/1.1\r\nHost t\r\n\r\n", Outcome::kRefused,
       "400 Bad Request"},
      {"bad request line", "GET\r\n\r\n", Outcome::kRefused, "400 Bad Request"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", Outcome::kRefused, "400 Bad Request"},
      {"unknown expectation", "POST / HTTP/1.1\r\nContent-Length: 1\r\nExpect: x\r\n\r\na",
       Outcome::kRefused, "417 Expectation Failed"},
      {"HTTP/1.0 cannot expect",
       "POST / HTTP/1.0\r\nContent-Length: 1\r\nExpect: 100-continue\r\n\r\na", Outcome::kRefused,
       "417 Expectation Failed"},
      {"closed before a byte", "", Outcome::kClosed, ""},
      {"closed inside the header", "GET / HTTP/1.1\r\nHo", Outcome::kClosed, ""},
      {"closed inside the body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", Outcome::kClosed,
       ""},
  };
  for (const auto& c : cases) {
    StreamPair pair;
    RequestReader reader(pair.Server(), limits);
    ASSERT_TRUE(pair.Send(c.bytes));
    pair.CloseClient();
    ReadResult r = reader.Next();
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.refusal, c.refusal) << c.name;
  }
}

TEST(RequestReader, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  StreamPair pair;
  RequestReader reader(pair.Server(), RequestLimits{});
  std::thread client([&] {
    pair.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The body follows only once the server has said to go on.
    if (pair.ReadUntil("\r\n\r\n") == "HTTP/1.1 100 Continue\r\n\r\n") pair.Send("hello");
    pair.CloseClient();
  });
  ReadResult r = reader.Next();
  client.join();
  ASSERT_EQ(r.outcome, Outcome::kRequest);
  EXPECT_EQ(r.request.body, "hello");
}

}  // namespace
}  // namespace tavrin::platform
