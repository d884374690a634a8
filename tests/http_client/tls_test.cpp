// The upstream client over TLS: a scripted server behind a TLS front whose
// certificates come from a CA made for the test.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/fd.hpp"
#include "http_client/beast_client.hpp"
#include "runtime/cancel.hpp"
#include "socks/socks5_dialer.hpp"
#include "support/local_http_server.hpp"
#include "support/microsocks.hpp"
#include "support/test_ca.hpp"
#include "support/tls_front.hpp"

namespace tavrin::http_client {
namespace {

using ::testing::HasSubstr;
using testsupport::LocalHttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::TestCa;
using testsupport::TlsFront;

class ClientTlsTest : public ::testing::Test {
 protected:
  LocalHttpServer backend_{[](const RecordedRequest& req, Reply& reply) {
    reply.Send(200, "over TLS to " + req.Header("Host"));
  }};
  TestCa ca_;
  TestCa stranger_;  // a CA the client does not trust

  struct Case {
    const char* name;
    TestCa::Leaf leaf;
    std::string host;  // in the URL
    std::string want;  // the body, or a part of the error text
  };
  std::vector<Case> cases() {
    return {
        {"a trusted certificate for the name", ca_.Issue({"localhost"}), "localhost",
         "over TLS to localhost:"},
        {"a trusted certificate for the address", ca_.Issue({"127.0.0.1"}), "127.0.0.1",
         "over TLS to 127.0.0.1:"},
        {"a certificate for another name", ca_.Issue({"space.test"}), "localhost",
         "certificate verify failed: hostname mismatch"},
        {"a certificate for another address", ca_.Issue({"127.0.0.2", "localhost"}), "127.0.0.1",
         "certificate verify failed: IP address mismatch"},
        {"an untrusted certificate", stranger_.Issue({"localhost", "127.0.0.1"}), "127.0.0.1",
         "certificate verify failed: self-signed certificate in certificate chain"},
        {"an expired certificate", ca_.Issue({"localhost", "127.0.0.1"}, true), "127.0.0.1",
         "certificate verify failed: certificate has expired"},
    };
  }

  void check(BeastClient& client, const Case& c) {
    TlsFront front(c.leaf, backend_.Port());
    size_t before = backend_.RequestCount();
    std::string url = "https://" + c.host + ":" + std::to_string(front.Port()) + "/x";
    std::string body;
    ClientHooks hooks;
    hooks.onBody = [&](std::string_view p) { body += p; };
    auto resp = client.Do({"GET", url, {}, ""}, hooks);
    if (HasPrefix(c.want, "over TLS")) {
      ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().Message();
      EXPECT_EQ(resp->status, 200) << c.name;
      EXPECT_THAT(body, HasSubstr(c.want)) << c.name;
      return;
    }
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_EQ(resp.error().Kind(), ErrorKind::kTls) << c.name << ": " << resp.error().Message();
    EXPECT_THAT(resp.error().Message(), HasSubstr("TLS handshake with " + c.host + " failed"))
        << c.name;
    EXPECT_THAT(resp.error().Message(), HasSubstr(c.want)) << c.name;
    EXPECT_EQ(backend_.RequestCount(), before) << c.name << ": nothing may be sent";
  }

  static bool HasPrefix(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }
};

TEST_F(ClientTlsTest, VerifiesTheChainTheNameAndTheDates) {
  BeastClientOptions o;
  o.caInfo = ca_.CaFile();
  BeastClient client(o);
  for (const auto& c : cases()) check(client, c);
}

TEST_F(ClientTlsTest, TrustsWhatSslCertFileNamesInPlaceOfTheSystemStore) {
  const char* old = std::getenv("SSL_CERT_FILE");
  std::string saved = old != nullptr ? old : "";
  ::setenv("SSL_CERT_FILE", ca_.CaFile().c_str(), 1);
  {
    BeastClient client;  // the system store, as the gateway uses it
    auto all = cases();
    check(client, all[0]);
    check(client, all[4]);  // the stranger stays untrusted
  }
  if (old != nullptr) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

TEST_F(ClientTlsTest, VerifiesInsideASocks5Tunnel) {
  if (!testsupport::Microsocks::Installed()) GTEST_SKIP() << "microsocks is not installed";
  testsupport::Microsocks proxy;
  ASSERT_TRUE(proxy.Ready());
  BeastClientOptions o;
  o.caInfo = ca_.CaFile();
  std::string proxyUrl = "socks5://" + proxy.Address();
  o.dial = socks::MakeSOCKS5DialHook(proxyUrl);
  o.dialKey = proxyUrl;
  BeastClient client(o);
  // microsocks resolves names itself; addresses keep the test off the resolver.
  for (const auto& c : cases()) {
    if (c.host == "127.0.0.1") check(client, c);
  }
}

// Every connection is new (no idle pool) and the dial hook takes it to the
// front the test points at, whatever the URL names: a.example, b.example and
// c.example are three peers (three SNI names) that the fronts serve alike.
class ClientTlsResumeTest : public ::testing::Test {
 protected:
  LocalHttpServer backend_{[](const RecordedRequest&, Reply& reply) { reply.Send(200, "ok"); }};
  TestCa ca_;
  TestCa stranger_;  // a CA the client does not trust
  TestCa::Leaf leaf_ = ca_.Issue({"a.example", "b.example", "c.example"});
  std::atomic<uint16_t> target_{0};

  static Result<base::UniqueFd> dialLoopback(uint16_t port) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return Error("loopback connect failed", ErrorKind::kConnect);
    }
    return fd;
  }
  BeastClientOptions options() {
    BeastClientOptions o;
    o.caInfo = ca_.CaFile();
    o.maxIdle = 0;
    o.dial = [this](std::string_view, uint16_t, std::chrono::steady_clock::time_point) {
      return dialLoopback(target_.load());
    };
    o.dialKey = "loopback";
    return o;
  }
  static Result<ClientResponse> get(BeastClient& client, const std::string& host) {
    return client.Do({"GET", "https://" + host + "/x", {}, ""}, {});
  }
};

// One client, one connection a row, in order: each row says whether the
// front saw a session offered, whether it resumed, and how the request ended.
TEST_F(ClientTlsResumeTest, ResumesOnlyWithTheSamePeerAndStillVerifies) {
  TlsFront good(leaf_, backend_.Port());
  TlsFront refusing(leaf_, backend_.Port(), {.resumes = false});
  TlsFront untrusted(stranger_.Issue({"a.example"}), backend_.Port());
  TlsFront tls12(leaf_, backend_.Port(), {.tls12 = true});
  struct Row {
    const char* what;
    std::string host;
    TlsFront* front;
    bool offered;
    bool resumed;
    std::string error;  // a part of the error text; empty: the answer comes
  };
  const std::vector<Row> rows = {
      {"a first connection", "a.example", &good, false, false, ""},
      {"the next resumes", "a.example", &good, true, true, ""},
      {"another name is never offered a's session", "b.example", &good, false, false, ""},
      {"a ticket from a resumed connection resumes", "a.example", &good, true, true, ""},
      // A server without the session's keys: a full handshake, which fails.
      {"a peer that fails verification", "a.example", &untrusted, true, false,
       "certificate verify failed"},
      {"a failed handshake took the session away", "a.example", &good, false, false, ""},
      {"a server that will not resume", "a.example", &refusing, true, false, ""},
      {"nor does it the next time", "a.example", &refusing, true, false, ""},
      {"TLS 1.2, first", "c.example", &tls12, false, false, ""},
      {"TLS 1.2 resumes with its ticket", "c.example", &tls12, true, true, ""},
  };
  BeastClient client(options());
  for (const Row& r : rows) {
    target_ = r.front->Port();
    size_t offered = r.front->Offered(), resumed = r.front->Resumed();
    auto resp = get(client, r.host);
    if (r.error.empty()) {
      ASSERT_TRUE(resp.ok()) << r.what << ": " << resp.error().Message();
      EXPECT_EQ(resp->status, 200) << r.what;
    } else {
      ASSERT_FALSE(resp.ok()) << r.what;
      EXPECT_EQ(resp.error().Kind(), ErrorKind::kTls) << r.what;
      EXPECT_THAT(resp.error().Message(), HasSubstr(r.error)) << r.what;
    }
    EXPECT_EQ(r.front->Offered() - offered, r.offered ? 1u : 0u) << r.what;
    EXPECT_EQ(r.front->Resumed() - resumed, r.resumed ? 1u : 0u) << r.what;
  }
}

// A handshake given up by this side (the caller cancelled) leaves the
// origin's session to the next connection.
TEST_F(ClientTlsResumeTest, AHandshakeCancelledKeepsTheSession) {
  TlsFront front(leaf_, backend_.Port());
  // A listener that never accepts: the handshake waits for a server hello.
  base::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(silent.get(), 4), 0);
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

  BeastClient client(options());
  target_ = front.Port();
  ASSERT_TRUE(get(client, "a.example").ok());
  target_ = ntohs(addr.sin_port);
  runtime::CancelSource source;
  ClientHooks hooks;
  hooks.cancel = source.Token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    source.Cancel();
  });
  auto given = client.Do({"GET", "https://a.example/x", {}, ""}, hooks);
  canceller.join();
  ASSERT_FALSE(given.ok());
  EXPECT_EQ(given.error().Kind(), ErrorKind::kCancelled) << given.error().Message();
  target_ = front.Port();
  ASSERT_TRUE(get(client, "a.example").ok());
  EXPECT_EQ(front.Resumed(), 1u);
}

// Threads handshaking at once offer the one session and file new tickets
// while others read it.
TEST_F(ClientTlsResumeTest, ConnectionsMadeAtOnceShareTheSession) {
  TlsFront front(leaf_, backend_.Port());
  target_ = front.Port();
  BeastClient client(options());
  ASSERT_TRUE(get(client, "a.example").ok());
  constexpr int kThreads = 8, kEach = 6;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        if (!get(client, "a.example").ok()) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(front.Resumed(), size_t{kThreads * kEach});
}

// Long answers cross many TLS records and reads; the connection is kept and
// used again; a body the server cuts is a failure, not a short success.
TEST(ClientTlsStream, LongAnswersArriveWholeOnAKeptConnectionAndACutIsAFailure) {
  std::string big;
  for (size_t i = 0; big.size() < (1 << 20); ++i) big += "piece " + std::to_string(i) + "\n";
  LocalHttpServer backend([&big](const RecordedRequest& req, Reply& reply) {
    if (req.target == "/cut") {
      reply.BeginFixed(200, big.size());
      reply.Write(std::string_view(big).substr(0, big.size() / 2));
      reply.Cut();
      return;
    }
    reply.BeginChunked(200);
    for (size_t at = 0; at < big.size(); at += 50000) reply.Write(big.substr(at, 50000));
  });
  TestCa ca;
  TlsFront front(ca.Issue({"127.0.0.1"}), backend.Port());
  BeastClientOptions o;
  o.caInfo = ca.CaFile();
  BeastClient client(o);
  const std::string base = "https://127.0.0.1:" + std::to_string(front.Port());
  for (int round = 0; round < 2; ++round) {
    std::string body;
    ClientHooks hooks;
    hooks.onBody = [&](std::string_view p) { body += p; };
    auto resp = client.Do({"GET", base + "/big", {}, ""}, hooks);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_FALSE(resp->bodyError.has_value()) << resp->bodyError->Message();
    EXPECT_TRUE(body == big) << "round " << round << ": " << body.size() << " bytes";
  }
  EXPECT_EQ(front.Handshakes(), 1u) << "the second request reuses the connection";

  std::string body;
  ClientHooks hooks;
  hooks.onBody = [&](std::string_view p) { body += p; };
  auto cut = client.Do({"GET", base + "/cut", {}, ""}, hooks);
  ASSERT_TRUE(cut.ok()) << cut.error().Message();
  ASSERT_TRUE(cut->bodyError.has_value());
  EXPECT_EQ(cut->bodyError->Kind(), ErrorKind::kClosed) << cut->bodyError->Message();
  EXPECT_EQ(body, big.substr(0, big.size() / 2));
}

// A TCP relay on 127.0.0.1 that passes what the client sends on at once and
// hands what the server sends to the client a few bytes at a time (1 to 7 in
// turn, a pause after each), so that the client's reads wait in the middle
// of TLS records as well as between them. One connection at a time.
class DribbleRelay {
 public:
  explicit DribbleRelay(uint16_t serverPort) : serverPort_(serverPort) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listenFd_, 8) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "relay: cannot listen";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~DribbleRelay() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
  }
  DribbleRelay(const DribbleRelay&) = delete;
  DribbleRelay& operator=(const DribbleRelay&) = delete;
  uint16_t Port() const { return port_; }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  void run() {
    while (!stop_) {
      pollfd l{listenFd_, POLLIN, 0};
      if (::poll(&l, 1, 20) != 1) continue;
      int client = ::accept(listenFd_, nullptr, nullptr);
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(serverPort_);
      if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        relay(client, server);
      }
      ::close(server);
      if (client >= 0) ::close(client);
    }
  }
  void relay(int client, int server) {
    char buf[4096];
    size_t step = 0;
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents != 0) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0 || ::send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
      if (p[1].revents != 0) {
        ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
          ssize_t piece = std::min<ssize_t>(n - at, static_cast<ssize_t>(1 + step++ % 7));
          if (::send(client, buf + at, static_cast<size_t>(piece), MSG_NOSIGNAL) != piece) return;
          at += piece;
          std::this_thread::sleep_for(std::chrono::microseconds(30));
        }
      }
    }
  }

  uint16_t serverPort_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A read that waits gives OpenSSL's record buffer back when no record has
// begun and keeps it when one has: with records cut into a few bytes on
// the wire, answers on one kept connection arrive whole and in order.
TEST(ClientTlsStream, RecordsCutIntoFewBytesOnTheWireArriveWhole) {
  std::string text;
  for (size_t i = 0; text.size() < 3000; ++i) text += "line " + std::to_string(i) + "\n";
  LocalHttpServer backend([&text](const RecordedRequest&, Reply& reply) {
    reply.BeginChunked(200);
    for (size_t at = 0; at < text.size(); at += 700) reply.Write(text.substr(at, 700));
  });
  TestCa ca;
  TlsFront front(ca.Issue({"127.0.0.1"}), backend.Port());
  DribbleRelay relay(front.Port());
  BeastClientOptions o;
  o.caInfo = ca.CaFile();
  BeastClient client(o);
  const std::string url = "https://127.0.0.1:" + std::to_string(relay.Port()) + "/";
  for (int round = 0; round < 2; ++round) {
    std::string body;
    ClientHooks hooks;
    hooks.onBody = [&](std::string_view p) { body += p; };
    auto resp = client.Do({"GET", url, {}, ""}, hooks);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_FALSE(resp->bodyError.has_value()) << resp->bodyError->Message();
    EXPECT_TRUE(body == text) << "round " << round << ": " << body.size() << " bytes";
  }
  EXPECT_EQ(front.Handshakes(), 1u) << "the second request reuses the connection";
}

}  // namespace
}  // namespace tavrin::http_client
