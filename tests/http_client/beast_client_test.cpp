#include "http_client/beast_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "http_client/pool.hpp"
#include "support/gate.hpp"
#include "support/local_http_server.hpp"

namespace tavrin::http_client {
namespace {

using ::testing::HasSubstr;
using testsupport::Fields;
using testsupport::LocalHttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;
using Clock = std::chrono::steady_clock;

// Bounds every wait of a scripted handler so a broken client cannot hang the
// test; never used to judge speed.
constexpr auto kWaitBound = std::chrono::seconds(10);

ClientRequest get(std::string url) { return {"GET", std::move(url), {}, ""}; }

struct Fetched {
  Result<ClientResponse> resp = Error("not run");
  std::string body;  // what reached the sink
  int pieces = 0;
};

Fetched fetch(HttpClient& client, const ClientRequest& req) {
  Fetched f;
  ClientHooks hooks;
  hooks.onBody = [&](std::string_view piece) {
    f.body += piece;
    ++f.pieces;
  };
  f.resp = client.Do(req, hooks);
  return f;
}

LocalHttpServer okServer(std::string body = "ok") {
  return LocalHttpServer([body](const RecordedRequest&, Reply& reply) { reply.Send(200, body); });
}

// Lets n handlers run at once: each waits until all n have arrived.
class Barrier {
 public:
  explicit Barrier(int n) : n_(n) {}
  void ArriveAndWait() {
    std::unique_lock lock(mu_);
    if (++arrived_ % n_ == 0) cv_.notify_all();
    int round = (arrived_ - 1) / n_;
    cv_.wait_for(lock, kWaitBound, [&] { return arrived_ >= (round + 1) * n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
  int arrived_ = 0;
};

TEST(BeastClient, SendsTheRequestAsGivenAndReusesTheConnection) {
  LocalHttpServer server([](const RecordedRequest& req, Reply& reply) {
    reply.Send(200, "got " + std::to_string(req.body.size()));
  });
  BeastClient client;
  // Far larger than what goes out in one write with the request head.
  std::string big(2 << 20, 'x');
  ClientRequest post{"POST",
                     server.Url("/gradio_api/call/chat_response"),
                     {{"Content-Type", "application/json"}, {"User-Agent", "tavrin-test"}},
                     big};
  Fetched first = fetch(client, post);
  ASSERT_TRUE(first.resp.ok()) << first.resp.error().Message();
  EXPECT_EQ(first.resp->status, 200);
  EXPECT_EQ(first.body, "got " + std::to_string(big.size()));

  Fetched second = fetch(client, {"POST", server.Url("/plain"), {}, "{}"});
  ASSERT_TRUE(second.resp.ok()) << second.resp.error().Message();
  Fetched third = fetch(client, get(server.Url("/gradio_api/call/chat_response/abc")));
  ASSERT_TRUE(third.resp.ok()) << third.resp.error().Message();

  EXPECT_EQ(server.Connections(), 1u);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/gradio_api/call/chat_response");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "tavrin-test");
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(big.size()));
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  EXPECT_FALSE(reqs[0].HasHeader("Transfer-Encoding"));
  EXPECT_EQ(reqs[0].body, big);
  EXPECT_THAT(reqs[0].Header("Accept-Encoding"), HasSubstr("gzip"));
  EXPECT_FALSE(reqs[1].HasHeader("Content-Type"));  // no form type is made up
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_EQ(reqs[2].body, "");
  for (const auto& r : reqs) EXPECT_EQ(r.connection, 1u);
}

TEST(BeastClient, CollectsNonOkBodiesWholeButCapped) {
  LocalHttpServer server([](const RecordedRequest& req, Reply& reply) {
    if (req.target == "/busy") return reply.Send(503, "busy");
    if (req.target == "/created") return reply.Send(201, "");
    if (req.target == "/moved") {
      return reply.Send(302, std::string(1000, 'm'), {{"Location", "/created"}});
    }
    reply.Send(500, std::string(1000, 'e'));
  });
  BeastClientOptions o;
  o.maxErrorBody = 16;
  BeastClient client(o);
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/busy", 503, "busy"},
      {"/created", 201, ""},
      {"/huge", 500, std::string(16, 'e')},  // cut at the cap
      {"/moved", 201, ""},                   // a redirect's body past the cap: still followed
  };
  for (const auto& c : cases) {
    Fetched f = fetch(client, get(server.Url(c.target)));
    ASSERT_TRUE(f.resp.ok()) << c.target << ": " << f.resp.error().Message();
    EXPECT_EQ(f.resp->status, c.status) << c.target;
    EXPECT_EQ(f.resp->body, c.body) << c.target;
    EXPECT_FALSE(f.resp->bodyError) << c.target;
    EXPECT_EQ(f.pieces, 0) << c.target << ": a non-200 body must not reach the sink";
  }
}

TEST(BeastClient, StreamsAnOkBodyToTheSinkAsItArrives) {
  std::promise<void> firstSeen;
  std::future<void> firstSeenF = firstSeen.get_future();
  std::atomic<bool> sawBeforeEnd{false};
  LocalHttpServer server([&](const RecordedRequest&, Reply& reply) {
    reply.BeginChunked(200, {{"Content-Type", "text/event-stream"}});
    reply.Write("data: one\n\n");
    // The second piece is only sent once the client has handed the first on.
    sawBeforeEnd = firstSeenF.wait_for(kWaitBound) == std::future_status::ready;
    reply.Write("data: two\n\n");
  });
  BeastClient client;
  std::string body;
  bool signalled = false;
  ClientHooks hooks;
  hooks.onBody = [&](std::string_view piece) {
    body += piece;
    if (!signalled && body.find("one") != std::string::npos) {
      signalled = true;
      firstSeen.set_value();
    }
  };
  auto resp = client.Do(get(server.Url("/stream")), hooks);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_TRUE(sawBeforeEnd);
  EXPECT_EQ(body, "data: one\n\ndata: two\n\n");
  EXPECT_FALSE(resp->bodyError);
}

// onCaughtUp comes when the client has handed on all that arrived and is
// about to wait: not between pieces that arrived together, and before the
// server's next write when the server waits.
TEST(BeastClient, TellsWhenTheBodyHasCaughtUpWithTheServer) {
  std::promise<void> caughtUp;
  std::future<void> caughtUpF = caughtUp.get_future();
  std::atomic<bool> toldBeforeMore{false};
  LocalHttpServer server([&](const RecordedRequest& req, Reply& reply) {
    if (req.target == "/burst") {
      // Two chunks and the end in one write.
      reply.Send(200, "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", {{"Transfer-Encoding", "chunked"}});
      return;
    }
    reply.BeginChunked(200);
    reply.Write("one");
    toldBeforeMore = caughtUpF.wait_for(kWaitBound) == std::future_status::ready;
    reply.Write("two");
  });
  BeastClient client;
  std::vector<std::string> seen;  // "b:<piece>" and "~" for each onCaughtUp
  bool signalled = false;
  ClientHooks hooks;
  hooks.onBody = [&](std::string_view piece) { seen.push_back("b:" + std::string(piece)); };
  hooks.onCaughtUp = [&] {
    seen.push_back("~");
    bool hasOne = std::find(seen.begin(), seen.end(), "b:one") != seen.end();
    if (hasOne && !signalled) {
      signalled = true;
      caughtUp.set_value();
    }
  };

  auto burst = client.Do(get(server.Url("/burst")), hooks);
  ASSERT_TRUE(burst.ok()) << burst.error().Message();
  std::erase(seen, "~");  // any wait for the head is not in question
  EXPECT_EQ(seen, (std::vector<std::string>{"b:hello", "b:world"}));

  seen.clear();
  auto paced = client.Do(get(server.Url("/paced")), hooks);
  ASSERT_TRUE(paced.ok()) << paced.error().Message();
  EXPECT_TRUE(toldBeforeMore);
  auto one = std::find(seen.begin(), seen.end(), "b:one");
  auto two = std::find(seen.begin(), seen.end(), "b:two");
  ASSERT_TRUE(one < two);
  EXPECT_NE(std::find(one, two, "~"), two) << "caught up between the two writes";
}

TEST(BeastClient, ABodyCutAfterAnOkStatusIsABodyError) {
  LocalHttpServer server([](const RecordedRequest& req, Reply& reply) {
    reply.BeginFixed(200, 100);
    if (req.target == "/partial") reply.Write("partial");
    reply.Cut();
  });
  BeastClient client;
  for (std::string target : {"/partial", "/empty"}) {
    Fetched f = fetch(client, get(server.Url(target)));
    ASSERT_TRUE(f.resp.ok()) << target << ": " << f.resp.error().Message();
    EXPECT_EQ(f.resp->status, 200) << target;
    ASSERT_TRUE(f.resp->bodyError) << target;
    EXPECT_EQ(f.resp->bodyError->Kind(), ErrorKind::kClosed) << f.resp->bodyError->Message();
    EXPECT_EQ(f.body, target == "/partial" ? "partial" : "") << target;
  }
}

TEST(BeastClient, TheTimeLimitCoversTheWholeAttemptBodyIncluded) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  LocalHttpServer server([&](const RecordedRequest& req, Reply& reply) {
    if (req.target == "/slow-body") {
      reply.BeginFixed(200, 100);
      reply.Write("slow");
    }
    released.wait_for(kWaitBound);  // stalls until the client has given up
    reply.Cut();
  });
  BeastClientOptions o;
  o.timeout = std::chrono::milliseconds(300);
  BeastClient client(o);
  Fetched body = fetch(client, get(server.Url("/slow-body")));
  Fetched head = fetch(client, get(server.Url("/slow-head")));
  release.set_value();

  ASSERT_TRUE(body.resp.ok()) << body.resp.error().Message();
  EXPECT_EQ(body.resp->status, 200);
  EXPECT_EQ(body.body, "slow");
  ASSERT_TRUE(body.resp->bodyError);
  EXPECT_THAT(body.resp->bodyError->Message(), HasSubstr("timed out"));
  EXPECT_EQ(body.resp->bodyError->Kind(), ErrorKind::kTimeout);
  ASSERT_FALSE(head.resp.ok());
  EXPECT_THAT(head.resp.error().Message(), HasSubstr("timed out"));
  EXPECT_EQ(head.resp.error().Kind(), ErrorKind::kTimeout);
}

TEST(BeastClient, FailuresBeforeAnyStatusAreErrors) {
  LocalHttpServer server([](const RecordedRequest&, Reply& reply) { reply.Cut(); });
  BeastClient client;
  struct Case {
    std::string name;
    ClientRequest req;
    std::string want;  // a part of the error text
    ErrorKind kind;
  } cases[] = {
      {"refused", get("http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/"),
       "Connection refused", ErrorKind::kConnect},
      {"dropped before the reply", get(server.Url("/")), "closed", ErrorKind::kClosed},
      // A request that cannot be made as asked: kInvalid, never retried.
      {"malformed URL", get("http://[::1/"), "invalid URL", ErrorKind::kInvalid},
      {"unsupported scheme", get("ftp://127.0.0.1/"), "unsupported URL scheme \"ftp\"",
       ErrorKind::kInvalid},
      {"header injection",
       {"GET", server.Url("/"), {{"User-Agent", "a\r\nX-Evil: 1"}}, ""},
       "invalid header field value for \"User-Agent\"",
       ErrorKind::kInvalid},
      {"bad header name",
       {"GET", server.Url("/"), {{"Bad Name", "1"}}, ""},
       "invalid header field name",
       ErrorKind::kInvalid},
      {"bad method", {"GE T", server.Url("/"), {}, ""}, "invalid method", ErrorKind::kInvalid},
  };
  for (const auto& c : cases) {
    Fetched f = fetch(client, c.req);
    ASSERT_FALSE(f.resp.ok()) << c.name;
    EXPECT_THAT(f.resp.error().Message(), HasSubstr(c.want)) << c.name;
    EXPECT_EQ(f.resp.error().Kind(), c.kind) << c.name << ": " << f.resp.error().Message();
  }
  EXPECT_EQ(server.RequestCount(), 1u);  // only the dropped one: the others fail before sending
}

TEST(BeastClient, FollowsRedirectsOverHttpOnlyAndWithinTheLimit) {
  LocalHttpServer other([](const RecordedRequest& req, Reply& reply) {
    reply.Send(200, "other " + req.method + " " + req.body);
  });
  LocalHttpServer server([&](const RecordedRequest& req, Reply& reply) {
    if (req.target == "/a") return reply.Send(302, "moved", {{"Location", "/b"}});
    if (req.target == "/b") return reply.Send(200, "done");
    if (req.target == "/again") return reply.Send(307, "", {{"Location", "/y"}});
    if (req.target == "/y") return reply.Send(200, "y " + req.method + " " + req.body);
    if (req.target == "/away") return reply.Send(302, "", {{"Location", other.Url("/y")}});
    if (req.target == "/loop") return reply.Send(302, "", {{"Location", "/loop"}});
    if (req.target == "/ftp") return reply.Send(302, "", {{"Location", "ftp://127.0.0.1/"}});
    reply.Send(404, "");
  });
  BeastClientOptions o;
  o.maxRedirects = 3;
  BeastClient client(o);

  Fetched same = fetch(client, get(server.Url("/a")));
  ASSERT_TRUE(same.resp.ok()) << same.resp.error().Message();
  EXPECT_EQ(same.resp->status, 200);
  EXPECT_EQ(same.body, "done");  // the redirect's own body is not handed on

  // 307 keeps the method and the body.
  Fetched again = fetch(client, {"POST", server.Url("/again"), {}, "payload"});
  ASSERT_TRUE(again.resp.ok()) << again.resp.error().Message();
  EXPECT_EQ(again.body, "y POST payload");
  // To another host as well.
  Fetched away = fetch(client, get(server.Url("/away")));
  ASSERT_TRUE(away.resp.ok()) << away.resp.error().Message();
  EXPECT_EQ(away.body, "other GET ");

  size_t before = server.RequestCount();
  Fetched loop = fetch(client, get(server.Url("/loop")));
  ASSERT_FALSE(loop.resp.ok());
  EXPECT_THAT(loop.resp.error().Message(), HasSubstr("redirects"));
  EXPECT_EQ(server.RequestCount() - before, 4u);  // the first request and 3 redirects

  Fetched ftp = fetch(client, get(server.Url("/ftp")));
  EXPECT_FALSE(ftp.resp.ok());
}

TEST(BeastClient, UnpacksGzipReplies) {
  // "hello, gzip\n" compressed with gzip -9n.
  const unsigned char gz[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb,
                              0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0x48, 0xaf, 0xca, 0x2c, 0xe0,
                              0x02, 0x00, 0x86, 0x1f, 0x82, 0xa4, 0x0c, 0x00, 0x00, 0x00};
  LocalHttpServer server([&](const RecordedRequest& req, Reply& reply) {
    if (req.Header("Accept-Encoding").find("gzip") == std::string::npos) {
      return reply.Send(400, "gzip not offered");
    }
    reply.Send(200, std::string_view(reinterpret_cast<const char*>(gz), sizeof gz),
               {{"Content-Encoding", "gzip"}});
  });
  BeastClient client;
  Fetched f = fetch(client, get(server.Url("/")));
  ASSERT_TRUE(f.resp.ok()) << f.resp.error().Message();
  EXPECT_EQ(f.resp->status, 200);
  EXPECT_EQ(f.body, "hello, gzip\n");
}

// n bytes of line feeds, gzip-packed (about a thousand to one).
std::string gzipOfLineFeeds(size_t n) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string chunk(1 << 20, '\n');
  std::string out;
  char buf[1 << 16];
  for (size_t left = n; left > 0 || zs.avail_in > 0;) {
    size_t take = std::min(left, chunk.size());
    left -= take;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    zs.avail_in = static_cast<uInt>(take);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&zs);
  return out;
}

// 256 MiB unpacked from 256 KB on the wire: every cap counts the unpacked
// bytes, and unpacking stops at the cap instead of running to the end.
TEST(BeastClient, UnpackedBytesCountAgainstTheCaps) {
  const std::string bomb = gzipOfLineFeeds(size_t{256} << 20);
  LocalHttpServer server([&](const RecordedRequest& req, Reply& reply) {
    reply.Send(req.target == "/error" ? 500 : 200, bomb, {{"Content-Encoding", "gzip"}});
  });
  BeastClient client;
  // A 200 body past the request's own bound: kTooLarge, after at most the bound.
  ClientRequest capped = get(server.Url("/"));
  capped.maxBody = size_t{1} << 20;
  Fetched f = fetch(client, capped);
  ASSERT_TRUE(f.resp.ok()) << f.resp.error().Message();
  ASSERT_TRUE(f.resp->bodyError.has_value());
  EXPECT_EQ(f.resp->bodyError->Kind(), ErrorKind::kTooLarge);
  EXPECT_EQ(f.resp->bodyError->Message(), "the reply's body is larger than 1048576 bytes unpacked");
  EXPECT_LE(f.body.size(), capped.maxBody);

  // An error body: kept up to its cap, and no further unpacked.
  Fetched e = fetch(client, get(server.Url("/error")));
  ASSERT_TRUE(e.resp.ok()) << e.resp.error().Message();
  EXPECT_EQ(e.resp->status, 500);
  EXPECT_EQ(e.resp->body.size(), size_t{1} << 20);

  // A reader that has heard enough cancels: unpacking stops with the piece.
  runtime::CancelSource stop;
  ClientHooks hooks;
  hooks.cancel = stop.Token();
  size_t heard = 0;
  hooks.onBody = [&](std::string_view piece) {
    heard += piece.size();
    stop.Cancel();
  };
  auto r = client.Do(get(server.Url("/")), hooks);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->bodyError.has_value());
  EXPECT_EQ(r->bodyError->Kind(), ErrorKind::kCancelled);
  EXPECT_LE(heard, size_t{16} << 10);
}

TEST(BeastClient, ThreadsShareThePooledConnections) {
  LocalHttpServer server = okServer();
  BeastClient client;
  constexpr int kThreads = 8, kPerThread = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kPerThread; ++j) {
        Fetched f = fetch(client, get(server.Url("/")));
        if (f.resp.ok() && f.resp->status == 200 && f.body == "ok") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads * kPerThread);
  EXPECT_LE(server.Connections(), static_cast<size_t>(kThreads));
}

// All traffic goes to one host: the overall limit is the only one, so
// concurrent exchanges all find their connections again.
TEST(BeastClient, KeepsEveryConnectionToOneHostUpToTheOverallLimit) {
  constexpr int kAtOnce = 6;
  Barrier barrier(kAtOnce);
  LocalHttpServer server([&](const RecordedRequest&, Reply& reply) {
    barrier.ArriveAndWait();  // kAtOnce requests in flight at once
    reply.Send(200, "ok");
  });
  auto round = [&](BeastClient& client) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < kAtOnce; ++i) {
      threads.emplace_back([&] {
        if (fetch(client, get(server.Url("/"))).body == "ok") ++ok;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, kAtOnce);
  };
  BeastClient client;
  round(client);
  EXPECT_EQ(server.Connections(), size_t{kAtOnce});
  EXPECT_EQ(client.IdleConnections(), size_t{kAtOnce});
  round(client);
  EXPECT_EQ(server.Connections(), size_t{kAtOnce});  // every one reused

  BeastClientOptions o;
  o.maxIdle = 4;
  BeastClient small(o);
  round(small);
  EXPECT_EQ(small.IdleConnections(), 4u);
  round(small);
  EXPECT_EQ(server.Connections(), size_t{3 * kAtOnce - 4});  // four reused
}

// Threads returning connections at once into a full pool: the count never
// passes the limit and ends exactly at it, and every kept one can be taken.
TEST(ConnectionPool, ConcurrentReturnsKeepExactlyTheLimit) {
  constexpr size_t kLimit = 10;
  constexpr int kThreads = 8, kEach = 50;
  boost::asio::io_context ioc;
  ConnectionPool pool(ConnectionPool::Options{kLimit, std::chrono::seconds(90), {}});
  std::atomic<bool> over{false};
  Barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.ArriveAndWait();
      for (int i = 0; i < kEach; ++i) {
        boost::asio::ip::tcp::socket sock(ioc);
        sock.open(boost::asio::ip::tcp::v4());
        pool.Put("http://space", std::make_unique<ClientConn>(std::move(sock)));
        if (pool.Idle() > kLimit) over = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over);
  EXPECT_EQ(pool.Idle(), kLimit);
  size_t taken = 0;
  while (pool.Take("http://space")) ++taken;
  EXPECT_EQ(taken, kLimit);
  EXPECT_EQ(pool.Idle(), 0u);
}

// The pool keeps as many idle connections as exchanges were busy at once in
// this window or the last (each idleTimeout long), at least kAlwaysKept and
// at most maxIdle; once the busy spell is two windows old the surplus goes
// as connections come back.
TEST(ConnectionPool, KeepsAsManyAsWereBusyAtOnceLately) {
  using std::chrono::seconds;
  auto offset = std::make_shared<std::atomic<Clock::duration::rep>>(0);
  const auto base = Clock::now();
  auto advance = [&](Clock::duration d) { *offset += d.count(); };
  boost::asio::io_context ioc;  // outlives the pool's sockets
  ConnectionPool pool(ConnectionPool::Options{
      50, seconds(90), [=] { return base + Clock::duration(offset->load()); }});
  auto put = [&](int n) {
    for (int i = 0; i < n; ++i) {
      boost::asio::ip::tcp::socket sock(ioc);
      sock.open(boost::asio::ip::tcp::v4());
      pool.Put("http://space", std::make_unique<ClientConn>(std::move(sock)));
    }
  };
  auto busyAtOnce = [&](int n) {
    std::vector<std::unique_ptr<ConnectionPool::Busy>> held;
    for (int i = 0; i < n; ++i) held.push_back(std::make_unique<ConnectionPool::Busy>(pool));
  };
  EXPECT_EQ(pool.Bound(), ConnectionPool::kAlwaysKept);
  busyAtOnce(30);
  EXPECT_EQ(pool.Bound(), 30u);
  put(40);
  EXPECT_EQ(pool.Idle(), 30u);
  busyAtOnce(60);
  EXPECT_EQ(pool.Bound(), 50u) << "never past maxIdle";
  advance(seconds(91));
  busyAtOnce(1);  // a new window: the last one's 60 still counts
  EXPECT_EQ(pool.Bound(), 50u);
  put(1);  // the 30 from before are 91 s idle: closed
  EXPECT_EQ(pool.Idle(), 1u);
  advance(seconds(60));
  put(40);
  EXPECT_EQ(pool.Idle(), 41u);
  advance(seconds(31));
  busyAtOnce(1);  // two windows on: one at once lately
  EXPECT_EQ(pool.Bound(), ConnectionPool::kAlwaysKept);
  put(1);  // the surplus goes though none is 90 s idle
  EXPECT_EQ(pool.Idle(), ConnectionPool::kAlwaysKept);
}

// More origins than the pool keeps places for: each origin gets back only its
// own connections, the oldest go when the pool is full, and an origin whose
// place was given up is kept again on its next return.
TEST(ConnectionPool, ManyOriginsEachGetTheirOwnConnections) {
  constexpr size_t kLimit = 12, kOrigins = 20;
  boost::asio::io_context ioc;
  ConnectionPool pool(ConnectionPool::Options{kLimit, std::chrono::seconds(90), {}});
  auto origin = [](size_t i) { return "http://origin-" + std::to_string(i); };
  std::map<const ClientConn*, size_t> ownerOf;
  auto put = [&](size_t i) {
    boost::asio::ip::tcp::socket sock(ioc);
    sock.open(boost::asio::ip::tcp::v4());
    auto conn = std::make_unique<ClientConn>(std::move(sock));
    ownerOf[conn.get()] = i;
    pool.Put(origin(i), std::move(conn));
  };
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < kOrigins; ++i) put(i);
    EXPECT_EQ(pool.Idle(), kLimit);
    // Taken newest origin first the second time, so places come and go in
    // another order than they were made.
    for (size_t n = 0; n < kOrigins; ++n) {
      size_t i = round % 2 ? kOrigins - 1 - n : n;
      auto conn = pool.Take(origin(i));
      EXPECT_EQ(conn != nullptr, i >= kOrigins - kLimit) << "origin " << i << " round " << round;
      if (conn) {
        EXPECT_EQ(ownerOf[conn.get()], i);
      }
      EXPECT_EQ(pool.Take(origin(i)), nullptr);
    }
    EXPECT_EQ(pool.Idle(), 0u);
    ownerOf.clear();
  }
}

TEST(BeastClient, ClosesConnectionsIdleLongerThanTheIdleTimeout) {
  LocalHttpServer server = okServer();
  auto offset = std::make_shared<std::atomic<Clock::duration::rep>>(0);
  auto base = Clock::now();
  BeastClientOptions o;
  o.now = [=] { return base + Clock::duration(offset->load()); };
  BeastClient client(o);
  auto advance = [&](Clock::duration d) { *offset += d.count(); };

  ASSERT_EQ(fetch(client, get(server.Url("/"))).body, "ok");
  advance(std::chrono::seconds(90));  // idle exactly 90 s: still kept
  ASSERT_EQ(fetch(client, get(server.Url("/"))).body, "ok");
  EXPECT_EQ(server.Connections(), 1u);
  advance(std::chrono::seconds(90) + std::chrono::milliseconds(1));
  EXPECT_EQ(client.IdleConnections(), 1u);  // expiry is checked lazily, on use
  ASSERT_EQ(fetch(client, get(server.Url("/"))).body, "ok");
  EXPECT_EQ(server.Connections(), 2u);
}

TEST(BeastClient, DropsTheOldestIdleConnectionWhenThePoolIsFull) {
  LocalHttpServer a = okServer(), b = okServer(), c = okServer();
  BeastClientOptions o;
  o.maxIdle = 2;
  BeastClient client(o);
  for (auto* s : {&a, &b, &c}) ASSERT_EQ(fetch(client, get(s->Url("/"))).body, "ok");
  EXPECT_EQ(client.IdleConnections(), 2u);
  ASSERT_EQ(fetch(client, get(c.Url("/"))).body, "ok");
  EXPECT_EQ(c.Connections(), 1u);  // kept
  ASSERT_EQ(fetch(client, get(a.Url("/"))).body, "ok");
  EXPECT_EQ(a.Connections(), 2u);  // a's handle went first
}

// A dial operation like the SOCKS5 one, but straight to 127.0.0.1; records
// every call.
struct LoopbackDialer {
  struct Call {
    std::string host;
    uint16_t port;
    Clock::time_point deadline;
  };
  std::mutex mu;
  std::vector<Call> calls;

  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  DialFunc Func() {
    return [this](std::string_view host, uint16_t port,
                  Clock::time_point deadline) -> Result<base::UniqueFd> {
      {
        std::lock_guard lock(mu);
        calls.push_back({std::string(host), port, deadline});
      }
      base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return Error("loopback connect failed");
        pollfd p{fd.get(), POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, 10000) != 1 ||
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
          return Error("loopback connect failed");
        }
      }
      return fd;
    };
  }
};

TEST(BeastClient, DialHookMakesEveryNewConnectionWithTheRealHost) {
  LocalHttpServer other([](const RecordedRequest& req, Reply& reply) {
    reply.Send(200, "other " + req.Header("Host"));
  });
  LocalHttpServer server([&](const RecordedRequest& req, Reply& reply) {
    if (req.target == "/away") {
      return reply.Send(302, "",
                        {{"Location", "http://other.test:" + std::to_string(other.Port()) + "/"}});
    }
    reply.Send(200, "host " + req.Header("Host"));
  });
  LoopbackDialer dialer;
  BeastClientOptions o;
  o.dial = dialer.Func();
  o.dialKey = "socks5://proxy.test:1080";
  BeastClient client(o);
  // .test names resolve nowhere: only the hook can reach these servers.
  std::string hostPort = "upstream.test:" + std::to_string(server.Port());

  auto before = Clock::now();
  for (int i = 0; i < 2; ++i) {
    Fetched f = fetch(client, get("http://" + hostPort + "/x"));
    ASSERT_TRUE(f.resp.ok()) << f.resp.error().Message();
    EXPECT_EQ(f.body, "host " + hostPort);
  }
  auto after = Clock::now();
  auto calls = dialer.Calls();
  ASSERT_EQ(calls.size(), 1u);  // the second request reused the connection
  EXPECT_EQ(calls[0].host, "upstream.test");
  EXPECT_EQ(calls[0].port, server.Port());
  EXPECT_GT(calls[0].deadline, before);
  EXPECT_LE(calls[0].deadline, after + o.connectTimeout);
  EXPECT_EQ(server.Connections(), 1u);

  // A redirect to another host gets a connection of its own, to that host.
  Fetched away = fetch(client, get("http://" + hostPort + "/away"));
  ASSERT_TRUE(away.resp.ok()) << away.resp.error().Message();
  EXPECT_EQ(away.body, "other other.test:" + std::to_string(other.Port()));
  calls = dialer.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].host, "other.test");
  EXPECT_EQ(calls[1].port, other.Port());
}

TEST(BeastClient, TheDialHooksErrorTextSurvives) {
  BeastClientOptions o;
  o.dial = [](std::string_view, uint16_t, Clock::time_point) -> Result<base::UniqueFd> {
    return Error("socks5 authentication failed with status 0x01");
  };
  o.dialKey = "socks5://u:p@proxy.test:1080";
  BeastClient client(o);
  Fetched f = fetch(client, get("https://space.test/gradio_api/call/chat_response"));
  ASSERT_FALSE(f.resp.ok());
  EXPECT_EQ(f.resp.error().Message(), "socks5 authentication failed with status 0x01");
  EXPECT_EQ(f.resp.error().Kind(), ErrorKind::kConnect);
}

TEST(BeastClient, TellsTheFinalStatusOnceBeforeTheBody) {
  LocalHttpServer server([](const RecordedRequest& req, Reply& reply) {
    if (req.target == "/a") return reply.Send(302, "moved", {{"Location", "/b"}});
    reply.Send(req.target == "/b" ? 200 : 503, "body");
  });
  BeastClient client;
  for (std::string target : {"/a", "/busy"}) {
    std::vector<std::string> seen;
    ClientHooks hooks;
    hooks.onHeaders = [&](int status) { seen.push_back("status " + std::to_string(status)); };
    hooks.onBody = [&](std::string_view piece) { seen.push_back(std::string(piece)); };
    auto resp = client.Do(get(server.Url(target)), hooks);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    if (target == "/a") {
      EXPECT_EQ(seen, (std::vector<std::string>{"status 200", "body"}));
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"status 503"}));  // the body is collected
      EXPECT_EQ(resp->body, "body");
    }
  }
}

// Cancelling ends the exchange in every phase it can wait in, and the
// connection is closed rather than pooled.
TEST(BeastClient, CancellationEndsTheExchangeWhereverItWaits) {
  testsupport::Gate held;
  LocalHttpServer server([&](const RecordedRequest& req, Reply& reply) {
    if (req.target == "/body") {
      reply.BeginChunked(200, {{"Content-Type", "text/event-stream"}});
      reply.Write("data: one\n\n");
    }
    held.Wait();  // silent until the test ends
  });
  BeastClient client;
  for (std::string target : {"/head", "/body"}) {
    runtime::CancelSource source;
    ClientHooks hooks;
    hooks.cancel = source.Token();
    std::string body;
    hooks.onBody = [&](std::string_view piece) { body += piece; };
    std::thread canceller;
    if (target == "/head") {
      canceller = std::thread([&] {
        while (server.RequestCount() == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        source.Cancel();
      });
    } else {
      auto onBody = hooks.onBody;
      hooks.onBody = [&, onBody](std::string_view piece) {
        onBody(piece);
        source.Cancel();  // the Space then stays silent: only cancellation ends the wait
      };
    }
    auto resp = client.Do(get(server.Url(target)), hooks);
    if (canceller.joinable()) canceller.join();
    if (target == "/head") {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().Kind(), ErrorKind::kCancelled) << resp.error().Message();
    } else {
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      EXPECT_EQ(body, "data: one\n\n");
      ASSERT_TRUE(resp->bodyError);
      EXPECT_EQ(resp->bodyError->Kind(), ErrorKind::kCancelled) << resp->bodyError->Message();
    }
    EXPECT_EQ(client.IdleConnections(), 0u) << target;
  }
  runtime::CancelSource done;
  done.Cancel();
  ClientHooks hooks;
  hooks.cancel = done.Token();
  size_t before = server.RequestCount();
  auto resp = client.Do(get(server.Url("/head")), hooks);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Kind(), ErrorKind::kCancelled);
  EXPECT_EQ(server.RequestCount(), before);  // nothing is sent for a cancelled request
  held.Open();
}

TEST(BeastClient, AConnectionTheServerDroppedWhileIdleIsNotUsedAgain) {
  LocalHttpServer server([](const RecordedRequest&, Reply& reply) {
    reply.Send(200, "ok");
    reply.Cut();  // closes without saying so in the reply
  });
  BeastClient client;
  for (int i = 0; i < 5; ++i) {
    Fetched f = fetch(client, {"POST", server.Url("/"), {}, "{}"});
    ASSERT_TRUE(f.resp.ok()) << i << ": " << f.resp.error().Message();
    EXPECT_EQ(f.body, "ok");
  }
  EXPECT_EQ(server.RequestCount(), 5u);  // each sent once, on a fresh connection
  EXPECT_EQ(server.Connections(), 5u);
}

TEST(BeastClient, RedirectsChangeTheMethodAndKeepCredentialsHome) {
  LocalHttpServer other([](const RecordedRequest& req, Reply& reply) {
    reply.Send(200, req.method + " auth=" + req.Header("Authorization") + " body=" + req.body);
  });
  LocalHttpServer server([&](const RecordedRequest& req, Reply& reply) {
    const std::string& t = req.target;
    if (t.size() == 4 && t[0] == '/' && t[1] == '3') {  // "/30x": to /here
      return reply.Send(std::stoi(t.substr(1)), "", {{"Location", "/here"}});
    }
    if (t.rfind("/away", 0) == 0) {  // "/away30x": to the other origin
      return reply.Send(std::stoi(t.substr(5)), "", {{"Location", other.Url("/x")}});
    }
    reply.Send(200, req.method + " auth=" + req.Header("Authorization") + " body=" + req.body);
  });
  BeastClient client;
  const std::vector<std::pair<std::string, std::string>> token = {{"Authorization", "Bearer hf_x"}};
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body, want;  // want: the answer, or "refused" for the 307/308 error
    bool shared = false;     // the body given as a shared one
  } cases[] = {
      {"POST", "/302", token, "payload", "GET auth=Bearer hf_x body="},  // a POST's 302: a GET
      {"POST", "/303", token, "payload", "GET auth=Bearer hf_x body="},
      {"POST", "/307", token, "payload", "POST auth=Bearer hf_x body=payload"},  // same origin
      {"POST", "/308", token, "payload", "POST auth=Bearer hf_x body=payload"},
      {"POST", "/away302", token, "payload", "GET auth= body="},  // no token, no body elsewhere
      {"POST", "/away303", token, "payload", "GET auth= body="},
      // Repeated whole elsewhere, the token or the body (keys) would go along.
      {"POST", "/away307", token, "payload", "refused 307"},
      {"POST", "/away308", {}, "payload", "refused 308"},
      {"GET", "/away307", token, "", "refused 307"},
      {"GET", "/away308", {}, "", "GET auth= body="},  // nothing to keep home
      // A shared body is the same body: sent along, and kept home.
      {"POST", "/308", {}, "payload", "POST auth= body=payload", true},
      {"POST", "/away308", {}, "payload", "refused 308", true},
  };
  for (const auto& c : cases) {
    const std::string note = c.method + " " + c.target;
    ClientRequest req{c.method, server.Url(c.target), c.headers, c.body};
    if (c.shared) req.sharedBody = std::make_shared<const std::string>(std::move(req.body));
    Fetched f = fetch(client, req);
    if (c.want.rfind("refused", 0) == 0) {
      ASSERT_FALSE(f.resp.ok()) << note;
      EXPECT_EQ(f.resp.error().Kind(), ErrorKind::kInvalid) << note;  // not worth a retry
      EXPECT_EQ(f.resp.error().Message(),
                "redirect refused: the server answered " + c.want.substr(8) +
                    " to another origin (http://" + other.HostPort() +
                    "), which would resend the request's credentials there")
          << note;
      continue;
    }
    ASSERT_TRUE(f.resp.ok()) << note << ": " << f.resp.error().Message();
    EXPECT_EQ(f.body, c.want) << note;
  }
  EXPECT_EQ(other.RequestCount(), 3u);  // the refused ones never reached it
}

}  // namespace
}  // namespace tavrin::http_client
