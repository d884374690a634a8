#include "http_server/response_writer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "http_server/stream_pair.hpp"

namespace tavrin::http_server {
namespace {

// The bytes a writer puts on the wire, with the Date value masked.
std::string wire(StreamPair& pair) {
  pair.Server().ShutdownSend();
  return std::regex_replace(pair.ReadAll(), std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
}

TEST(ConnectionResponseWriter, FramesWhatTheHandlerWrites) {
  struct Case {
    const char* name;
    bool head;
    int version;
    bool keepAlive;
    std::function<void(ConnectionResponseWriter&)> handler;
    std::string wire;
    bool reusable;  // Finish lets the connection serve another request
  } cases[] = {
      {"nothing written", false, 11, true, [](auto&) {},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n", true},
      {"whole answer", false, 11, true,
       [](auto& w) {
         w.Header().Set("Content-Type", "text/plain");
         w.Header().Set("Content-Length", "1");  // wrong on purpose: the writer frames
         w.Write("hello ");
         w.Write("world");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nDate: *\r\n\r\n"
       "hello world",
       true},
      {"flushed answer turns to chunks", false, 11, true,
       [](auto& w) {
         w.Write("abc");
         w.Flush();
         w.Flush();  // nothing new: no empty chunk, which would end the body
         w.Write("de");
       },
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: *\r\n\r\n3\r\nabc\r\n"
       "2\r\nde\r\n0\r\n\r\n",
       true},
      {"HTTP/1.0 streams until the close", false, 10, true,
       [](auto& w) {
         w.Write("abc");
         w.Flush();
       },
       "HTTP/1.0 200 OK\r\nConnection: close\r\nDate: *\r\n\r\nabc", false},
      {"HTTP/1.0 keep-alive", false, 10, true, [](auto& w) { w.Write("abc"); },
       "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\nDate: *\r\n\r\nabc",
       true},
      {"HEAD states the GET's length", true, 11, true, [](auto& w) { w.Write("hello"); },
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: *\r\n\r\n", true},
      {"204 drops its body", false, 11, true,
       [](auto& w) {
         w.Header().Set("Content-Length", "7");
         w.WriteHeader(204);
         w.Write("dropped");
       },
       "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n", true},
      {"client asked to close", false, 11, false, [](auto& w) { w.Write("x"); },
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\nDate: *\r\n\r\nx", false},
      {"handler asks to close", false, 11, true,
       [](auto& w) {
         w.Header().Set("Connection", "keep-alive, Close");
         w.Write("x");
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\nDate: *\r\n\r\nx", false},
      {"no header of the handler's own in a value or a name", false, 11, true,
       [](auto& w) {
         w.Header().Set("X-A", "1\r\nX-Injected: 2");
         w.Header().Set("Bad Name", "dropped");
         w.Header().Set("X(y)", "dropped");
         w.Header().Set("Z!#$%&'*+-.^_`|~9", "kept");
         w.WriteHeader(418);
       },
       "HTTP/1.1 418 I'm a teapot\r\nX-A: 1  X-Injected: 2\r\nZ!#$%&'*+-.^_`|~9: kept\r\n"
       "Content-Length: 0\r\nDate: *\r\n\r\n",
       true},
      {"status without a text; a second status is ignored", false, 11, true,
       [](auto& w) {
         w.WriteHeader(299);
         w.WriteHeader(500);
       },
       "HTTP/1.1 299 status code 299\r\nContent-Length: 0\r\nDate: *\r\n\r\n", true},
      {"status out of range becomes 500", false, 11, true, [](auto& w) { w.WriteHeader(1000); },
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nDate: *\r\n\r\n", true},
  };
  for (auto& c : cases) {
    StreamPair pair;
    ConnectionResponseWriter w(pair.Server(), c.head, c.version, c.keepAlive);
    c.handler(w);
    EXPECT_EQ(w.Finish(), c.reusable) << c.name;
    EXPECT_EQ(wire(pair), c.wire) << c.name;
  }
}

TEST(ConnectionResponseWriter, ABigAnswerStreamsOnceItOutgrowsTheBuffer) {
  StreamPair pair;
  ConnectionResponseWriter w(pair.Server(), false, 11, true);
  const std::string piece(1000, 'x');
  for (int i = 0; i < 66; ++i) w.Write(piece);  // 66,000 bytes: past 64 KiB
  // Out before the handler has finished, as one chunk.
  EXPECT_EQ(pair.ReadUntil("\r\n\r\n").find("Transfer-Encoding: chunked"), 17u);
  EXPECT_TRUE(pair.ReadUntil("x\r\n") == "101d0\r\n" + std::string(66000, 'x') + "\r\n");
  EXPECT_TRUE(w.Finish());
  EXPECT_EQ(wire(pair), "0\r\n\r\n");
}

TEST(ConnectionResponseWriter, AClientGoneFailsTheAnswerQuietlyAndCancelsItsWork) {
  StreamPair pair;
  runtime::CancelSource cancel;
  ConnectionResponseWriter w(pair.Server(), false, 11, true, &cancel);
  EXPECT_FALSE(w.Cancellation().Cancelled());
  w.Write("a");
  w.Flush();
  pair.CloseClient();
  for (int i = 0; i < 100; ++i) {  // the first writes may still land in the socket buffer
    w.Write(std::string(64 << 10, 'z'));
    w.Flush();
  }
  EXPECT_FALSE(w.Finish());
  EXPECT_TRUE(w.Cancellation().Cancelled());
}

TEST(HttpDate, ReadsLikeRfc9110) {
  EXPECT_TRUE(std::regex_match(
      HttpDate(), std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                             "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                             "\\d\\d:\\d\\d:\\d\\d GMT")));
}

}  // namespace
}  // namespace tavrin::http_server
