#include "http_server/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/poll_wait.hpp"
#include "support/gate.hpp"
#include "support/raw_client.hpp"

namespace tavrin::http_server {
namespace {

using namespace std::chrono_literals;

// How long a client read or a handler's wait may block before the test gives
// up: far beyond what any of these exchanges needs, short enough that a
// faulty server fails the test instead of hanging it.
constexpr auto kPatience = 20s;

using Gate = testsupport::Gate;

// The shared raw client, for which an answer that does not arrive whole,
// framed as it says, fails the test.
class client : public testsupport::RawClient {
 public:
  using RawClient::RawClient;
  testsupport::Answer Read(bool head = false) {
    testsupport::Answer a = RawClient::Read(head);
    EXPECT_TRUE(a.complete) << "an answer cut short or misframed: " << a.head << a.body;
    return a;
  }
  testsupport::Answer RoundTrip(std::string_view request, bool head = false) {
    EXPECT_TRUE(Send(request)) << "sending a request failed";
    return Read(head);
  }
};

std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// The default options with one part changed by set.
template <class Fn>
ServerOptions serverOptions(Fn set) {
  ServerOptions o;
  set(o);
  return o;
}

// A server on 127.0.0.1 with a port of the system's choosing, started by
// each test with its own routes and stopped when the test ends.
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(Router router, ServerOptions options = {}) {
    auto s = BackgroundServer::Start("127.0.0.1", 0, std::move(router), options);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::make_unique<BackgroundServer>(std::move(s).value());
  }
  uint16_t Port() const { return server_->Port(); }
  HttpServer& Server() { return server_->Server(); }

  // Waits (bounded) until the server counts n open connections.
  bool WaitOpen(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Server().OpenConnections() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::unique_ptr<BackgroundServer> server_;
};

TEST(HttpServerListen, FailsLikeGo) {
  struct Case {
    int64_t port;
    const char* want;
  } cases[] = {
      {-1, "listen tcp: address -1: invalid port"},
      {65536, "listen tcp: address 65536: invalid port"},
  };
  for (const auto& c : cases) {
    auto s = HttpServer::Listen("", c.port);
    ASSERT_FALSE(s.ok()) << c.port;
    EXPECT_EQ(s.error().Message(), c.want);
  }

  auto first = HttpServer::Listen("127.0.0.1", 0);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const std::string port = std::to_string(first->Port());
  auto sameHost = HttpServer::Listen("127.0.0.1", first->Port());
  ASSERT_FALSE(sameHost.ok());
  EXPECT_EQ(sameHost.error().Message(),
            "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
  auto allHosts = HttpServer::Listen("", first->Port());
  ASSERT_FALSE(allHosts.ok());
  EXPECT_EQ(allHosts.error().Message(), "listen tcp :" + port + ": bind: address already in use");
}

TEST(HttpServerListen, AllAddressesServeIPv4ClientsAndShutdownEndsServe) {
  auto s = HttpServer::Listen("", 0);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  HttpServer server = std::move(s).value();
  ASSERT_NE(server.Port(), 0);
  Router router;
  router.Handle("/", [](ResponseWriter& w, const Request&) { w.Write("up"); });
  Status served;
  std::thread t([&] { served = server.Serve(router); });

  client c(server.Port());
  ASSERT_TRUE(c.Connected());
  EXPECT_EQ(c.RoundTrip(get("/")).body, "up");

  server.Shutdown();
  t.join();
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().Message(), "http: Server closed");
}

TEST_F(HttpServerTest, RequestReachesTheHandlerAsReceived) {
  Router router;
  router.Handle("/echo", [](ResponseWriter& w, const Request& r) {
    std::string names;
    for (const auto& [k, v] : r.headers.Fields()) names += k + "=" + v + ";";
    w.Write(r.method + "|" + r.target + "|" + r.path + "|" + r.query + "|" + names + "|" + r.body);
  });
  Start(std::move(router));
  client c(Port());
  // The method keeps its letter case, headers keep their order.
  auto res = c.RoundTrip(
      "post /echo?a=1&b=2 HTTP/1.1\r\nHost: t\r\nX-B: 2\r\nx-a: 1\r\nContent-Length: 5\r\n\r\n"
      "hello");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            "post|/echo?a=1&b=2|/echo|a=1&b=2|Host=t;X-B=2;x-a=1;Content-Length=5;|hello");

  // A chunked request body arrives whole.
  res = c.RoundTrip(
      "PUT /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(res.body, "PUT|/echo|/echo||Host=t;Transfer-Encoding=chunked;|abcde");
}

TEST_F(HttpServerTest, WholeAnswersCarryContentLengthAndBigOnesStream) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, const Request& r) {
    const size_t size = std::stoul(r.query);
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Set("Content-Length", "1");  // wrong on purpose: the server frames bodies
    for (size_t i = 0; i < size; i += 1000)
      w.Write(std::string(std::min<size_t>(1000, size - i), 'x'));
  });
  Start(std::move(router));
  struct Case {
    size_t size;
    bool chunked;
  } cases[] = {
      {0, false},
      {10, false},
      {64 * 1024 - 1, false},
      {200 * 1000, true},  // past the writer's buffer: streamed
  };
  client c(Port());
  for (const auto& cs : cases) {
    auto res = c.RoundTrip(get("/?" + std::to_string(cs.size)));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, std::string(cs.size, 'x')) << cs.size;
    EXPECT_EQ(res.chunked, cs.chunked) << cs.size;
    if (cs.chunked) {
      EXPECT_EQ(res.HasHeader("Content-Length"), false) << cs.size;
    } else {
      EXPECT_EQ(res.Header("Content-Length"), std::to_string(cs.size));
    }
    EXPECT_EQ(res.Header("Content-Type"), "text/plain");
    EXPECT_FALSE(res.Header("Date").empty());
  }
}

TEST_F(HttpServerTest, KeepAliveServesHeadAndBodilessStatusesOnOneConnection) {
  std::atomic<int> calls{0};
  Router router;
  router.Handle("/small", [&](ResponseWriter& w, const Request&) {
    ++calls;
    w.Write("hello");
  });
  router.Handle("/nocontent", [&](ResponseWriter& w, const Request&) {
    ++calls;
    w.WriteHeader(204);
    w.Write("dropped");  // a 204 has no body
  });
  router.Handle("/flushed-head", [&](ResponseWriter& w, const Request&) {
    ++calls;
    w.Write("abc");
    w.GetFlusher()->Flush();
    w.Write("def");
  });
  Start(std::move(router));

  client c(Port());
  auto res = c.RoundTrip(get("/small"));
  EXPECT_EQ(res.body, "hello");

  res = c.RoundTrip("HEAD /small HTTP/1.1\r\nHost: t\r\n\r\n", /*head=*/true);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Length"), "5");  // the length a GET would get

  res = c.RoundTrip("HEAD /flushed-head HTTP/1.1\r\nHost: t\r\n\r\n", /*head=*/true);
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(res.chunked);

  res = c.RoundTrip(get("/nocontent"));
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.HasHeader("Content-Length"), false);

  // Had any of the answers above carried stray body bytes, this one would
  // not parse.
  res = c.RoundTrip(get("/small"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hello");
  EXPECT_EQ(calls.load(), 5);
}

// What a client sends while its answer is being made (the handler waits, so
// the loop hears of it with no read waiting) is seen once the answer is out:
// a request sent ahead is served, and a client that has half-closed gets its
// connection closed, both at once and not after the idle time-out.
TEST_F(HttpServerTest, WhatComesWhileAnAnswerIsMadeIsSeenAfterIt) {
  struct Case {
    const char* name;
    bool sendAhead;  // else: half-closes after its request
  };
  const Case cases[] = {{"a request sent ahead", true}, {"a half-close", false}};
  Router router;
  router.Handle("/slow", [](ResponseWriter& w, const Request&) {
    runtime::SleepFor(100ms);
    w.Write("slow");
  });
  router.Handle("/small", [](ResponseWriter& w, const Request&) { w.Write("small"); });
  Start(std::move(router), serverOptions([](ServerOptions& o) { o.timeouts.idle = 60s; }));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    client c(Port());
    ASSERT_TRUE(c.Send(get("/slow")));
    std::this_thread::sleep_for(30ms);  // the handler is asleep now
    if (k.sendAhead) {
      ASSERT_TRUE(c.Send(get("/small")));
    } else {
      ::shutdown(c.Fd(), SHUT_WR);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Read().body, "slow");
    if (k.sendAhead) {
      EXPECT_EQ(c.Read().body, "small");
    } else {
      EXPECT_TRUE(c.AtEof());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST_F(HttpServerTest, EveryFlushReachesTheClientAtOnce) {
  Gate second, done;
  Router router;
  router.Handle("/stream", [&](ResponseWriter& w, const Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Connection", "keep-alive");
    w.Write("data: 1\n\n");
    w.GetFlusher()->Flush();
    second.Wait();
    w.Write("data: 2\n\n");
    w.GetFlusher()->Flush();
    done.Wait();
  });
  Start(std::move(router));
  struct release {
    Gate& a;
    Gate& b;
    ~release() {
      a.Open();
      b.Open();
    }
  } guard{second, done};

  client c(Port());
  ASSERT_TRUE(c.Send(get("/stream")));
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // Each chunk arrives while the handler is still blocked behind it.
  EXPECT_EQ(c.ReadUntil("\n\n\r\n"), "9\r\ndata: 1\n\n\r\n");
  second.Open();
  EXPECT_EQ(c.ReadUntil("\n\n\r\n"), "9\r\ndata: 2\n\n\r\n");
  done.Open();
  EXPECT_EQ(c.ReadUntil("0\r\n\r\n"), "0\r\n\r\n");
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, const Request& r) { w.Write("got " + r.body); });
  Start(std::move(router));
  client c(Port());
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("hello"));
  auto res = c.Read();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "got hello");
}

TEST_F(HttpServerTest, SizeLimitsAndMalformedRequests) {
  Router router;
  router.Handle(
      "/", [](ResponseWriter& w, const Request& r) { w.Write(std::to_string(r.body.size())); });
  Start(std::move(router));
  const std::string bigBody(8 << 20, 'b');
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool closes;
  } cases[] = {
      {"header under 1 MiB", get("/", "X-Big: " + std::string(512 << 10, 'a') + "\r\n"), 200, "0",
       false},
      {"header over 1 MiB", get("/", "X-Big: " + std::string(1 << 20, 'a') + "\r\n"), 431,
       "431 Request Header Fields Too Large", true},
      {"body of 8 MiB",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(bigBody.size()) +
           "\r\n\r\n" + bigBody,
       200, std::to_string(bigBody.size()), false},
      {"body over 64 MiB", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 67108865\r\n\r\n", 413,
       "413 Request Entity Too Large", true},
      {"field without colon", "GET / HTTP/1.1\r\nHost t\r\n\r\n", 400, "400 Bad Request", true},
      {"bad request line", "GET\r\n\r\n", 400, "400 Bad Request", true},
  };
  for (const auto& cs : cases) {
    client c(Port());
    auto res = c.RoundTrip(cs.request);
    EXPECT_EQ(res.status, cs.status) << cs.name;
    EXPECT_EQ(res.body, cs.body) << cs.name;
    if (cs.closes) {
      EXPECT_TRUE(c.AtEof()) << cs.name;
    } else {
      EXPECT_EQ(c.RoundTrip(get("/")).body, "0") << cs.name;
    }
    if (cs.status >= 400) {
      EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8") << cs.name;
    }
  }
}

TEST_F(HttpServerTest, ConnectionCloseEndsTheConnectionAfterTheAnswer) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, const Request& r) {
    if (r.query == "close") w.Header().Set("Connection", "close");
    w.Write("a");
    if (r.query == "flush") w.GetFlusher()->Flush();
    w.Write("b");
  });
  Start(std::move(router));
  struct Case {
    const char* name;
    std::string request;
    bool closes;
  } cases[] = {
      {"keep-alive", get("/"), false},
      {"client asks to close", get("/", "Connection: close\r\n"), true},
      {"handler asks to close", get("/?close"), true},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", true},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      // HTTP/1.0 has no chunks: a streamed body ends with the connection.
      {"HTTP/1.0 streamed", "GET /?flush HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& cs : cases) {
    client c(Port());
    auto res = c.RoundTrip(cs.request);
    EXPECT_EQ(res.body, "ab") << cs.name;
    EXPECT_FALSE(res.chunked) << cs.name;
    EXPECT_EQ(res.Header("Connection") == "close", cs.closes) << cs.name;
    if (cs.closes) {
      EXPECT_TRUE(c.AtEof()) << cs.name;
    } else {
      EXPECT_EQ(c.RoundTrip(cs.request).body, "ab") << cs.name;
    }
  }
}

TEST_F(HttpServerTest, ClientGoneMidStreamLeavesOthersServed) {
  Gate started, finished;
  std::atomic<bool> threw{false};
  Router router;
  router.Handle("/big", [&](ResponseWriter& w, const Request&) {
    const std::string piece(64 * 1024, 'z');
    // Far more than the socket buffers hold, so writes fail once the client
    // is gone; the handler runs on to its end all the same.
    for (int i = 0; i < 1000; ++i) {
      w.Write(piece);
      w.GetFlusher()->Flush();
      if (i == 0) started.Open();
    }
    finished.Open();
  });
  router.Handle("/throw", [&](ResponseWriter&, const Request&) {
    threw = true;
    throw std::runtime_error("handler fault");
  });
  router.Handle("/", [](ResponseWriter& w, const Request&) { w.Write("fine"); });
  Start(std::move(router));

  client other(Port());
  ASSERT_EQ(other.RoundTrip(get("/")).body, "fine");

  {
    client leaving(Port());
    ASSERT_TRUE(leaving.Send(get("/big")));
    EXPECT_NE(leaving.ReadUntil("zzzz").find("HTTP/1.1 200 OK"), std::string::npos);
    ASSERT_TRUE(started.Wait());
    leaving.Abort();
  }
  ASSERT_TRUE(finished.Wait());

  {
    // A handler that throws loses its own connection and nothing else.
    client faulty(Port());
    ASSERT_TRUE(faulty.Send(get("/throw")));
    EXPECT_TRUE(faulty.AtEof());
    EXPECT_TRUE(threw);
  }

  EXPECT_EQ(other.RoundTrip(get("/")).body, "fine");
  client fresh(Port());
  EXPECT_EQ(fresh.RoundTrip(get("/")).body, "fine");
}

TEST_F(HttpServerTest, ServesManyConnectionsAtOnce) {
  constexpr int kClients = 200;
  std::atomic<int> arrived = 0;
  Gate allArrived(kPatience);
  Router router;
  router.Handle("/", [&](ResponseWriter& w, const Request&) {
    if (++arrived == kClients) allArrived.Open();
    // Every handler waits for all the others: only a server that runs them
    // all at the same time answers "together".
    w.Write(allArrived.Wait() ? "together" : "alone");
  });
  Start(std::move(router));

  std::vector<std::unique_ptr<client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<client>(Port()));
    ASSERT_TRUE(clients.back()->Connected());
    ASSERT_TRUE(clients.back()->Send(get("/")));
  }
  int together = 0;
  for (auto& c : clients) together += c->Read().body == "together";
  EXPECT_EQ(together, kClients);
}

TEST_F(HttpServerTest, AtTheCapTheConnectionWaitingLongestMakesRoom) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, const Request&) { w.Write("served"); });
  Start(std::move(router), serverOptions([&](ServerOptions& o) { o.maxConnections = 3; }));
  // Three connections that never send a request; the first is the oldest.
  std::vector<std::unique_ptr<client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<client>(Port()));
    ASSERT_TRUE(WaitOpen(idle.size()));
    std::this_thread::sleep_for(5ms);
  }
  client wellBehaved(Port());
  EXPECT_EQ(wellBehaved.RoundTrip(get("/")).body, "served");
  EXPECT_TRUE(idle[0]->AtEof());  // dropped to make room
  EXPECT_EQ(idle[1]->RoundTrip(get("/")).body, "served");
}

TEST_F(HttpServerTest, AConnectionNoFiberCanBeMadeForGetsAQuick503) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, const Request&) { w.Write("served"); });
  // A stack larger than any address space: no fiber can be made.
  Start(std::move(router), serverOptions([](ServerOptions& o) { o.fiberStack = size_t{1} << 50; }));
  client refused(Port());
  auto res = refused.RoundTrip(get("/"));
  EXPECT_EQ(res.status, 503);
  EXPECT_TRUE(refused.AtEof());
  EXPECT_TRUE(WaitOpen(0)) << "the refused connection is no longer counted";
}

TEST_F(HttpServerTest, WhenEveryConnectionIsBusyANewClientGetsAQuick503) {
  Gate release;
  Router router;
  router.Handle("/", [&](ResponseWriter& w, const Request& r) {
    if (r.query == "hold") release.Wait();
    w.Write("served");
  });
  Start(std::move(router), serverOptions([&](ServerOptions& o) { o.maxConnections = 2; }));
  struct opener {
    Gate& g;
    ~opener() { g.Open(); }
  } guard{release};
  client a(Port()), b(Port());
  ASSERT_TRUE(a.Send(get("/?hold")));
  ASSERT_TRUE(b.Send(get("/?hold")));
  ASSERT_TRUE(WaitOpen(2));
  std::this_thread::sleep_for(50ms);  // both are inside their handler

  const auto start = std::chrono::steady_clock::now();
  client refused(Port());
  auto res = refused.RoundTrip(get("/"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "503 Service Unavailable: too many connections; try again later\n");
  EXPECT_EQ(res.Header("Connection"), "close");
  EXPECT_TRUE(refused.AtEof());

  release.Open();
  EXPECT_EQ(a.Read().body, "served");
  EXPECT_EQ(b.Read().body, "served");
  client later(Port());
  EXPECT_EQ(later.RoundTrip(get("/")).body, "served");
}

TEST_F(HttpServerTest, ConnectionsShareTheLoopThreads) {
  std::mutex mu;
  std::set<pid_t> threads;
  std::atomic<int> holding = 0;
  Gate release;
  Router router;
  router.Handle("/", [&](ResponseWriter& w, const Request& r) {
    {
      std::lock_guard lock(mu);
      threads.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
    }
    if (r.query == "hold") {
      ++holding;
      release.Wait();
    }
    w.Write("served");
  });
  Start(std::move(router), serverOptions([](ServerOptions& o) { o.loopThreads = 2; }));
  struct opener {
    Gate& g;
    ~opener() { g.Open(); }
  } guard{release};
  // Connections one after another, and many held in their handlers at once:
  // none of them gets a thread of its own.
  for (int i = 0; i < 20; ++i) {
    client c(Port());
    ASSERT_EQ(c.RoundTrip(get("/", "Connection: close\r\n")).body, "served");
  }
  constexpr int kHeld = 40;
  std::vector<std::unique_ptr<client>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<client>(Port()));
    ASSERT_TRUE(held.back()->Send(get("/?hold")));
  }
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (holding < kHeld && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(holding, kHeld);
  client other(Port());
  EXPECT_EQ(other.RoundTrip(get("/")).body, "served") << "a held handler stalls its loop";
  release.Open();
  for (auto& c : held) EXPECT_EQ(c->Read().body, "served");
  std::lock_guard lock(mu);
  EXPECT_LE(threads.size(), 2u);
}

TEST_F(HttpServerTest, AClientThatTakesNoBytesIsDroppedAfterTheSendTimeout) {
  Gate finished;
  Router router;
  router.Handle("/big", [&](ResponseWriter& w, const Request&) {
    // Far more than the socket buffers hold: once they are full, only the
    // send timeout ends the writes.
    const std::string piece(64 * 1024, 'z');
    for (int i = 0; i < 1000; ++i) {
      w.Write(piece);
      w.GetFlusher()->Flush();
    }
    finished.Open();
  });
  router.Handle("/", [](ResponseWriter& w, const Request&) { w.Write("fine"); });
  Start(std::move(router), serverOptions([&](ServerOptions& o) { o.sendTimeout = 300ms; }));

  client stuck(Port(), testsupport::RawClientOptions{4096});
  ASSERT_TRUE(stuck.Send(get("/big")));  // and never reads
  EXPECT_TRUE(finished.Wait());
  client other(Port());
  EXPECT_EQ(other.RoundTrip(get("/")).body, "fine");
  EXPECT_TRUE(WaitOpen(1));  // the stuck one is gone
}

TEST_F(HttpServerTest, AClientThatGoesAwayCancelsItsRequest) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> outcomes;
  Router router;
  router.Handle("/wait", [&](ResponseWriter& w, const Request& r) {
    const auto start = std::chrono::steady_clock::now();
    // The whole wait unless cancelled; a client that stays waits 300 ms.
    bool waited = w.Cancellation().WaitFor(r.query == "short" ? 300ms : kPatience);
    auto took = std::chrono::steady_clock::now() - start;
    std::lock_guard lock(mu);
    outcomes.push_back(waited ? "waited" : took < 5s ? "cancelled" : "cancelled late");
    cv.notify_all();
    w.Write("kept");
  });
  Start(std::move(router));
  auto nextOutcome = [&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kPatience, [&] { return !outcomes.empty(); });
    std::string o = outcomes.empty() ? "none" : outcomes.front();
    if (!outcomes.empty()) outcomes.erase(outcomes.begin());
    return o;
  };
  {
    client closes(Port());
    ASSERT_TRUE(closes.Send(get("/wait")));
    ASSERT_TRUE(WaitOpen(1));
    std::this_thread::sleep_for(50ms);  // inside the handler
  }                                     // closed
  EXPECT_EQ(nextOutcome(), "cancelled");
  {
    client resets(Port());
    ASSERT_TRUE(resets.Send(get("/wait")));
    std::this_thread::sleep_for(50ms);
    resets.Abort();
  }
  EXPECT_EQ(nextOutcome(), "cancelled");
  // A client that waits for its answer is not taken for gone, nor is the
  // next request on its connection.
  client stays(Port());
  EXPECT_EQ(stays.RoundTrip(get("/wait?short")).body, "kept");
  EXPECT_EQ(nextOutcome(), "waited");
  EXPECT_EQ(stays.RoundTrip(get("/wait?short")).body, "kept");
  EXPECT_EQ(nextOutcome(), "waited");
}

TEST(HttpServerDrain, RequestsInFlightFinishWhileNewClientsAreTurnedAway) {
  auto s = HttpServer::Listen("127.0.0.1", 0);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  HttpServer server = std::move(s).value();
  Gate streaming;
  std::atomic<int> started{0};
  Router router;
  router.Handle("/stream", [&](ResponseWriter& w, const Request&) {
    for (int i = 0; i < 5; ++i) {
      w.Write("piece " + std::to_string(i) + "\n");
      w.GetFlusher()->Flush();
      if (i == 0 && ++started == 3) streaming.Open();
      runtime::SleepFor(100ms);
    }
  });
  router.Handle("/", [](ResponseWriter& w, const Request&) { w.Write("up"); });
  Status served;
  std::thread serving([&] { served = server.Serve(router); });
  struct joiner {
    HttpServer& s;
    std::thread& t;
    ~joiner() {
      s.Shutdown();
      if (t.joinable()) t.join();
    }
  } guard{server, serving};

  client kept(server.Port());
  ASSERT_EQ(kept.RoundTrip(get("/")).body, "up");  // now idle between requests
  std::vector<std::unique_ptr<client>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<client>(server.Port()));
    ASSERT_TRUE(streams.back()->Send(get("/stream")));
  }
  ASSERT_TRUE(streaming.Wait());

  EXPECT_FALSE(server.Draining());
  server.Drain();
  EXPECT_TRUE(server.Draining());
  serving.join();
  EXPECT_EQ(served.error().Message(), "http: Server closed");
  client late(server.Port());
  EXPECT_FALSE(late.Connected()) << "the listener is closed";

  const auto drainStart = std::chrono::steady_clock::now();
  EXPECT_TRUE(kept.AtEof());  // closed after the short grace
  EXPECT_LT(std::chrono::steady_clock::now() - drainStart, 5s);
  for (size_t i = 0; i < streams.size(); ++i) {
    auto& c = streams[i];
    auto res = c->Read();
    EXPECT_EQ(res.body, "piece 0\npiece 1\npiece 2\npiece 3\npiece 4\n");
    if (i == 0) {
      // The answer's headers left before the drain, without "Connection:
      // close": a client (a proxy reusing the connection) may send at once.
      // That request is served, and its answer ends the connection.
      auto next = c->RoundTrip(get("/"));
      EXPECT_EQ(next.status, 200);
      EXPECT_EQ(next.body, "up");
      EXPECT_EQ(next.Header("Connection"), "close");
    }
    EXPECT_TRUE(c->AtEof());  // no further request on a draining server
  }
  EXPECT_TRUE(server.WaitConnections(std::chrono::steady_clock::now() + kPatience));
  EXPECT_EQ(server.OpenConnections(), 0u);
}

TEST(ConnectionCapFor, HalfTheDescriptorsBeyondAReserve) {
  EXPECT_EQ(ConnectionCapFor(1024), 480u);
  EXPECT_EQ(ConnectionCapFor(20000), 9968u);
  EXPECT_EQ(ConnectionCapFor(64), 16u);  // tiny limits still serve a few
  EXPECT_GT(ConnectionCapFor(~uint64_t{0}), 1000000u);
}

}  // namespace
}  // namespace tavrin::http_server
