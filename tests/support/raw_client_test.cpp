// The tests' raw HTTP client must read answers exactly as they were framed,
// or the tests that use it would pass on broken framing.
#include "support/raw_client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/gate.hpp"
#include "support/local_http_server.hpp"

namespace tavrin::testsupport {
namespace {

// Feeds the parser whole strings, so each case is judged as if the connection had ended after its
// last byte. The cut cases must keep the partial body yet report complete as false, and a head
// without its blank line must give status 0.
TEST(ParseAnswer, FramingsAndCutAnswers) {
  struct Case {
    const char* name;
    std::string raw;
    bool head;
    int status;
    std::string body;
    bool complete;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-A:  b \r\n\r\nabcdef", false, 200,
       "abc", true},
      {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", false, 200, "abc",
       false},
      {"chunked with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n2\r\nde\r\n0\r\n"
       "T: 1\r\n\r\n",
       false, 200, "abcde", true},
      {"chunked cut mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       false, 200, "ab", false},
      {"chunked without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", false, 200, "ab", false},
      {"to the end of the connection", "HTTP/1.0 200 OK\r\n\r\nall of it", false, 200, "all of it",
       true},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, 200, "", true},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", true},
      {"no head", "HTTP/1.1 200 OK\r\nContent-Le", false, 0, "", false},
  };
  for (const auto& c : cases) {
    Answer a = ParseAnswer(c.raw, c.head);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    EXPECT_EQ(a.complete, c.complete) << c.name;
  }
  Answer a = ParseAnswer(cases[0].raw);
  EXPECT_EQ(a.version, "HTTP/1.1");
  EXPECT_EQ(a.reason, "OK");
  // The field is sent as "X-A:  b ", so this checks both the case-blind lookup and the trimming on
  // each side.
  EXPECT_EQ(a.Header("x-a"), "b");
  EXPECT_EQ(a.head, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-A:  b \r\n\r\n");
}

TEST(RawClient, KeepAliveStreamsAndTheEnd) {
  // Declared before the server, so it is destroyed after the server has joined the handler threads
  // that wait on it.
  Gate second;
  LocalHttpServer server([&](const RecordedRequest& req, Reply& reply) {
    if (req.target == "/stream") {
      reply.BeginChunked(200);
      reply.Write("one\n");
      // Holds back the second chunk until the client has seen the first, which proves that WaitFor
      // returns in the middle of an answer.
      second.Wait();
      reply.Write("two\n");
      return;
    }
    reply.Send(200, req.method + " " + req.target);
  });
  RawClient c(server.Port());
  ASSERT_TRUE(c.Connected());
  // Two answers on one connection, each consumed whole.
  EXPECT_EQ(c.RoundTrip(RawRequest("GET", "/a", "", "", /*keepAlive=*/true)).body, "GET /a");
  Answer head = c.RoundTrip(RawRequest("HEAD", "/b", "", "", true), /*head=*/true);
  // The length of "HEAD /b". Without the head flag Read would wait for those 7 bytes.
  EXPECT_EQ(head.Header("Content-Length"), "7");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(c.RoundTrip(RawRequest("POST", "/c", "x", "", true)).body, "POST /c");
  EXPECT_EQ(server.Connections(), 1u);

  // WaitFor consumes nothing; ReadUntil consumes up to its marker.
  ASSERT_TRUE(c.Send(RawRequest("GET", "/stream")));
  ASSERT_TRUE(c.WaitFor("one\n"));
  // Finds the head still buffered after WaitFor and removes it, so that ReadAll below starts at
  // the first chunk.
  EXPECT_EQ(c.ReadUntil("\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  second.Open();
  // ReadAll leaves the chunk framing in place: each piece is 4 bytes with its newline. It ends
  // because this request, unlike those before, says "Connection: close".
  EXPECT_EQ(c.ReadAll(), "4\r\none\n\r\n4\r\ntwo\n\r\n0\r\n\r\n");
  EXPECT_TRUE(c.AtEof());
}

TEST(RawClient, GivesUpAfterItsPatience) {
  Gate never(std::chrono::milliseconds(3000));
  LocalHttpServer server([&](const RecordedRequest&, Reply& reply) {
    reply.BeginChunked(200);
    reply.Write("x");
    never.Wait();
  });
  RawClient c(server.Port(), {.patience = std::chrono::milliseconds(200)});
  ASSERT_TRUE(c.Send(RawRequest("GET", "/")));
  auto start = std::chrono::steady_clock::now();
  Answer a = c.Read();
  // Well above the patience of 200 ms to allow for a slow machine, yet far below the default of 30
  // s, so a client that ignored its option would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "x");
  EXPECT_FALSE(a.complete);
  // Releases the handler before the server's destructor joins its thread.
  never.Open();
}

}  // namespace
}  // namespace tavrin::testsupport
