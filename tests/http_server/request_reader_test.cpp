#include "http_server/request_reader.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "http_server/stream_pair.hpp"

namespace tavrin::http_server {
namespace {

using Outcome = ReadResult::Outcome;

// The default options with one part changed by set.
template <class Fn>
ReaderOptions readerOptions(Fn set) {
  ReaderOptions o;
  set(o);
  return o;
}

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
const char* const kWant[] = {
    "POST /a?x=1 path=/a query=x=1 |Host=t;X-B=2;Transfer-Encoding=chunked;| abcde",
    "get /b path=/b query= |Host=t;Content-Length=5;| hello",
};

TEST(RequestReader, RequestsSplitAtEveryByteArriveWhole) {
  for (size_t cut = 1; cut < kPipelined.size(); ++cut) {
    StreamPair pair;
    RequestReader reader(pair.Server(), ReaderOptions{});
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
    RequestReader reader(pair.Server(), ReaderOptions{});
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
      {"header at the limit's edge",
       "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(200, 'a') + "\r\n\r\n", Outcome::kRequest,
       ""},
      {"header over the limit",
       "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(300, 'a') + "\r\n\r\n", Outcome::kRefused,
       "431 Request Header Fields Too Large"},
      {"body at the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789",
       Outcome::kRequest, ""},
      {"stated body over the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n",
       Outcome::kRefused, "413 Request Entity Too Large"},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n6\r\nabcdef\r\n5\r\nghijk\r\n0\r\n\r\n",
       Outcome::kRefused, "413 Request Entity Too Large"},
      {"field without colon", "GET / HTTP/1.1\r\nHost t\r\n\r\n", Outcome::kRefused,
       "400 Bad Request"},
      {"bad request line", "GET\r\n\r\n", Outcome::kRefused, "400 Bad Request"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", Outcome::kRefused, "400 Bad Request"},
      {"unknown expectation",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nExpect: x\r\n\r\na", Outcome::kRefused,
       "417 Expectation Failed"},
      {"HTTP/1.0 cannot expect",
       "POST / HTTP/1.0\r\nContent-Length: 1\r\nExpect: 100-continue\r\n\r\na", Outcome::kRefused,
       "417 Expectation Failed"},
      {"closed before a byte", "", Outcome::kClosed, ""},
      {"closed inside the header", "GET / HTTP/1.1\r\nHo", Outcome::kClosed, ""},
      {"closed inside the body", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nab",
       Outcome::kClosed, ""},
  };
  for (const auto& c : cases) {
    StreamPair pair;
    RequestReader reader(pair.Server(),
                         readerOptions([&](ReaderOptions& o) { o.limits = limits; }));
    ASSERT_TRUE(pair.Send(c.bytes));
    pair.CloseClient();
    ReadResult r = reader.Next();
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.refusal, c.refusal) << c.name;
  }
}

// Framings that a front proxy and this server could read differently
// (RFC 9112 §6): each one is refused whole, so the bytes after it can never be
// served as a request of their own.
TEST(RequestReader, SmugglingShapesAreRefused) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  auto post = [](std::string_view fields) {
    return "POST / HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n";
  };
  struct Case {
    std::string head;
    std::string refusal;  // "" means served
  } cases[] = {
      {post("Transfer-Encoding: gzip\r\n"), "501 Not Implemented"},
      {post("Transfer-Encoding: xchunked\r\n"), "501 Not Implemented"},
      {post("Transfer-Encoding: chunked, identity\r\n"), "501 Not Implemented"},
      {post("Transfer-Encoding: gzip, chunked\r\n"), "501 Not Implemented"},
      {post("Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"),
       "501 Not Implemented"},
      {post("Transfer-Encoding: chunked, chunked\r\n"), "400 Bad Request"},
      {post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), "400 Bad Request"},
      {post("Transfer-Encoding: ,\r\n"), "400 Bad Request"},
      {post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"), "400 Bad Request"},
      {post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"), "400 Bad Request"},
      {post("Transfer-Encoding: gzip\r\nContent-Length: 3\r\n"), "400 Bad Request"},
      {post("Content-Length: 3\r\nContent-Length: 4\r\n"), "400 Bad Request"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request"},                        // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request"},  // two
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", "400 Bad Request"},
      // served, for contrast
      {"GET / HTTP/1.0\r\n\r\n", ""},
      {post("Transfer-Encoding: Chunked\r\n"), ""},
      {post("Content-Length: 3, 3\r\n"), ""},
  };
  for (const auto& c : cases) {
    StreamPair pair;
    RequestReader reader(pair.Server(), ReaderOptions{});
    const bool chunked = c.head.find("hunked") != std::string::npos;
    ASSERT_TRUE(pair.Send(c.head + (chunked ? "3\r\nabc\r\n0\r\n\r\n" : "abc") + smuggled));
    pair.CloseClient();
    ReadResult r = reader.Next();
    EXPECT_EQ(r.refusal, c.refusal) << c.head;
    if (c.refusal.empty()) {
      EXPECT_EQ(r.outcome, Outcome::kRequest) << c.head;
    } else {
      EXPECT_EQ(r.outcome, Outcome::kRefused) << c.head;
    }
  }
}

// What a client may send beside a chunked body is bounded by the header
// limit, in sum: an endless chunk-size line, extensions on many small chunks,
// endless trailers. The reader refuses before it holds much more than that.
TEST(RequestReader, ChunkLinesExtensionsAndTrailersCountAgainstTheHeaderLimit) {
  const RequestLimits limits{.headerBytes = 4096, .bodyBytes = 1 << 20};
  const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string manyExtensions;
  for (int i = 0; i < 100; ++i) manyExtensions += "1;e=" + std::string(50, 'x') + "\r\na\r\n";
  std::string manyTrailers = "0\r\n";
  for (int i = 0; i < 100; ++i)
    manyTrailers += "T" + std::to_string(i) + ": " + std::string(50, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::string refusal;
  } cases[] = {
      {"endless chunk-size line", "4;e=" + std::string(1 << 20, 'a'), "400 Bad Request"},
      {"endless size digits", std::string(1 << 20, '1'), "400 Bad Request"},
      {"extensions in sum", manyExtensions, "400 Bad Request"},
      {"endless trailer field", "0\r\nT: " + std::string(1 << 20, 'v'), "400 Bad Request"},
      {"trailers in sum", manyTrailers + "\r\n", "431 Request Header Fields Too Large"},
      {"a few of each are fine", "1;e=1\r\na\r\n0\r\nT: v\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    StreamPair pair;
    RequestReader reader(pair.Server(),
                         readerOptions([&](ReaderOptions& o) { o.limits = limits; }));
    std::thread client([&] {
      pair.Send(head + c.body);  // fails once the reader has refused and gone
      pair.CloseClient();
    });
    ReadResult r = reader.Next();
    pair.Server().Close();  // unblocks a client still sending
    client.join();
    EXPECT_EQ(r.refusal, c.refusal) << c.name;
  }
}

// Time limits in milliseconds, so the test shows each one biting quickly.
constexpr ReadTimeouts kQuick{.header = std::chrono::milliseconds(300),
                              .body = std::chrono::milliseconds(300),
                              .idle = std::chrono::milliseconds(300)};

TEST(RequestReader, EveryWaitOnTheClientIsBounded) {
  using namespace std::chrono_literals;
  struct Step {
    std::string bytes;
    std::chrono::milliseconds pause;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Outcome outcome;
    std::string refusal;
  } cases[] = {
      {"silent from the start: closed without a word", {}, Outcome::kClosed, ""},
      {"headers never finish",
       {{"GET / HTTP/1.1\r\nHost: t\r\n", 0ms}},
       Outcome::kRefused,
       "408 Request Timeout"},
      // every byte comes well within any silence limit, yet the headers as a
      // whole take too long
      {"headers trickle",
       {{"GET / HTTP/1.1\r\n", 100ms},
        {"A: 1\r\n", 100ms},
        {"B: 2\r\n", 100ms},
        {"C: 3\r\n", 100ms},
        {"D: 4\r\n", 100ms}},
       Outcome::kRefused,
       "408 Request Timeout"},
      {"body falls silent",
       {{"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", 0ms}},
       Outcome::kRefused,
       "408 Request Timeout"},
      // each piece comes within the silence limit: a slow body is no fault
      {"body keeps moving",
       {{"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\n", 200ms},
        {"a", 200ms},
        {"b", 200ms},
        {"c", 200ms},
        {"d", 0ms}},
       Outcome::kRequest,
       ""},
  };
  for (const auto& c : cases) {
    StreamPair pair;
    RequestReader reader(pair.Server(),
                         readerOptions([&](ReaderOptions& o) { o.timeouts = kQuick; }));
    std::thread client([&] {
      for (const auto& step : c.steps) {
        pair.Send(step.bytes);
        std::this_thread::sleep_for(step.pause);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    ReadResult r = reader.Next();
    const auto took = std::chrono::steady_clock::now() - start;
    client.join();
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.refusal, c.refusal) << c.name;
    EXPECT_LT(took, 5s) << c.name;  // bounded; the limits are far shorter
  }
}

TEST(RequestReader, AKeptAliveConnectionWaitsTheIdleTimeThenCloses) {
  StreamPair pair;
  RequestReader reader(pair.Server(),
                       readerOptions([&](ReaderOptions& o) { o.timeouts = kQuick; }));
  ASSERT_TRUE(pair.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_EQ(reader.Next().outcome, Outcome::kRequest);
  // A request inside the idle time is served, and its headers get their own time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(pair.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_EQ(reader.Next().outcome, Outcome::kRequest);
  EXPECT_EQ(reader.Next().outcome, Outcome::kClosed);
}

TEST(RequestReader, ADrainEndsTheWaitBetweenRequestsAfterAShortGrace) {
  base::UniqueFd wake(::eventfd(1, EFD_CLOEXEC));  // readable: draining
  {
    // a request on its way when the drain began is still read
    StreamPair pair;
    RequestReader reader(pair.Server(),
                         readerOptions([&](ReaderOptions& o) { o.drainWake = wake.get(); }));
    std::thread client([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pair.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    });
    EXPECT_EQ(reader.Next().outcome, Outcome::kRequest);
    client.join();
    // none follows: the connection closes after the grace, not after 75 s
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.Next().outcome, Outcome::kClosed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST(RequestReader, BodiesShareABudgetAndGiveItBack) {
  BodyBudget budget(10);
  auto post = [](size_t n) {
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           std::string(n, 'b');
  };
  StreamPair a, b;
  RequestReader readerA(a.Server(), readerOptions([&](ReaderOptions& o) { o.budget = &budget; }));
  RequestReader readerB(b.Server(), readerOptions([&](ReaderOptions& o) { o.budget = &budget; }));
  ASSERT_TRUE(a.Send(post(6)));
  ReadResult first = readerA.Next();
  ASSERT_EQ(first.outcome, Outcome::kRequest);
  EXPECT_EQ(budget.Left(), 4u);
  ASSERT_TRUE(b.Send(post(6)));
  ReadResult second = readerB.Next();
  EXPECT_EQ(second.outcome, Outcome::kRefused);
  EXPECT_EQ(second.refusal, "503 Service Unavailable");
  EXPECT_EQ(budget.Left(), 4u);  // the refused body's part came back
  first = ReadResult{};          // the request is done
  EXPECT_EQ(budget.Left(), 10u);
  ASSERT_TRUE(a.Send(post(10)));
  EXPECT_EQ(readerA.Next().outcome, Outcome::kRequest);
}

// The budget counts what a body costs to serve, not its bytes: here each
// byte is worth 10, so a body of 6 takes 60 of 100 and a second one does
// not fit.
TEST(RequestReader, TheBudgetCountsWhatABodyCosts) {
  BodyBudget budget(100, [](std::string_view piece) { return 10 * piece.size(); });
  auto post = [](size_t n) {
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           std::string(n, 'b');
  };
  StreamPair a, b;
  RequestReader readerA(a.Server(), readerOptions([&](ReaderOptions& o) { o.budget = &budget; }));
  RequestReader readerB(b.Server(), readerOptions([&](ReaderOptions& o) { o.budget = &budget; }));
  ASSERT_TRUE(a.Send(post(6)));
  ReadResult first = readerA.Next();
  ASSERT_EQ(first.outcome, Outcome::kRequest);
  EXPECT_EQ(first.request.body, "bbbbbb");
  EXPECT_EQ(budget.Left(), 40u);
  ASSERT_TRUE(b.Send(post(6)));
  EXPECT_EQ(readerB.Next().refusal, "503 Service Unavailable");
  first = ReadResult{};
  EXPECT_EQ(budget.Left(), 100u);
}

TEST(RequestReader, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  StreamPair pair;
  RequestReader reader(pair.Server(), ReaderOptions{});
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
}  // namespace tavrin::http_server
