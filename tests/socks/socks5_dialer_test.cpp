#include "socks/socks5_dialer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "scripted_server.hpp"

namespace tavrin::socks {
namespace {

using namespace testutil;  // the test servers
using Clock = std::chrono::steady_clock;
using Step = ScriptedProxy::Step;
using End = ScriptedProxy::End;

// These strings are built at start-up in the order they appear. kAllReplies and kAllSent further
// down are put together from them and so must stay below them.
const std::string kNoAuth = Bytes({0x05, 0x00});
// Version 5, then the method the proxy picked: 2 is user name and password, 0 above is no
// authentication.
const std::string kUserPass = Bytes({0x05, 0x02});
// The user name exchange has a version byte of its own, 1, followed by a status where 0 means
// success.
const std::string kAuthOk = Bytes({0x01, 0x00});
// Succeeded, bound to 127.0.0.1:1080.
const std::string kConnectOk = Bytes({0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x04, 0x38});
// Version, number of methods, then the methods themselves: here one, method 0.
const std::string kGreetNoAuth = Bytes({0x05, 0x01, 0x00});
// Two methods, 0 and 2: a client with credentials still lets the proxy do without them.
const std::string kGreetAuth = Bytes({0x05, 0x02, 0x00, 0x02});
// CONNECT 10.0.0.5:443, the example of RFC 1928's layout.
const std::string kConnectV4 = Bytes({0x05, 0x01, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x05, 0x01, 0xbb});

// CONNECT [2001:db8::1]:80.
const std::string kConnectV6 = Bytes({0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8}) +
                               std::string(11, '\0') + Bytes({0x01, 0x00, 0x50});

// Computed afresh at each call, so the time used by earlier rows of a table does not shorten the
// deadline of later ones.
DialContext soon() { return DialContext{Clock::now() + 10s}; }

// Builds the CONNECT request with address type 3: a length byte, the name, then the port with its
// high byte first, so 443 becomes 01 bb. The length has a single byte, so host must not exceed 255
// bytes; 256 would wrap to 0.
std::string connectDomain(const std::string& host, uint16_t port) {
  return Bytes({0x05, 0x01, 0x00, 0x03}) + static_cast<char>(host.size()) + host +
         static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
}

// One exchange: what the client must send, and what the proxy answers.
struct Exchange {
  // Its length is also how many bytes the proxy reads before it answers.
  std::string sent;
  // When empty, the proxy answers nothing and goes on to its next step or its end.
  std::string reply;
};

// Only the length of what is sent goes into the script: {kGreetNoAuth, kNoAuth} becomes a read of
// 3 bytes and a 2-byte reply. Wrong bytes of the right length are therefore still answered, and
// show up only when the record is compared with sentOf.
std::vector<Step> stepsOf(const std::vector<Exchange>& ex) {
  std::vector<Step> steps;
  for (const auto& e : ex) steps.push_back({e.sent.size(), e.reply});
  return steps;
}

// One joined string, because TCP keeps no message boundaries and the proxy records a single
// stream.
std::string sentOf(const std::vector<Exchange>& ex) {
  std::string all;
  for (const auto& e : ex) all += e.sent;
  return all;
}

// Reads n bytes from a blocking socket, giving up after the test servers' limit.
std::string readN(int fd, size_t n) { return ReadSome(fd, n); }

TEST(DialSOCKS5, SendsTheseBytes) {
  // 255 is the most a length byte can express, so this host is the longest that can be sent and
  // the 256-byte user name below is one too long.
  const std::string longHost(255, 'h');
  const std::string longUser(256, 'u');
  struct Case {
    const char* name;
    // Carries its own trailing @, so an empty value leaves a URL without userinfo.
    std::string userinfo;  // put before the proxy address in the URL
    std::string target;
    std::vector<Exchange> exchange;
  } cases[] = {
      {"no credentials, IPv4",
       "",
       "10.0.0.5:443",
       {{kGreetNoAuth, kNoAuth}, {kConnectV4, kConnectOk}}},
      {"credentials",
       "user:pass@",
       "10.0.0.5:443",
       {{kGreetAuth, kUserPass},
        {Bytes({0x01, 4}) + "user" + Bytes({4}) + "pass", kAuthOk},
        {kConnectV4, kConnectOk}}},
      {"empty password is PLEN 00",
       "user@",
       "10.0.0.5:443",
       {{kGreetAuth, kUserPass},
        {Bytes({0x01, 4}) + "user" + Bytes({0}), kAuthOk},
        {kConnectV4, kConnectOk}}},
      {"percent signs go as they are",
       "u%40x:p%3A@",
       "10.0.0.5:443",
       {{kGreetAuth, kUserPass},
        {Bytes({0x01, 5}) + "u%40x" + Bytes({4}) + "p%3A", kAuthOk},
        {kConnectV4, kConnectOk}}},
      {"the auth reply's version byte is not examined",
       "user:pass@",
       "10.0.0.5:443",
       {{kGreetAuth, kUserPass},
        {Bytes({0x01, 4}) + "user" + Bytes({4}) + "pass", Bytes({0xff, 0x00})},
        {kConnectV4, kConnectOk}}},
      {"credentials offered, proxy wants none",
       "user:pass@",
       "10.0.0.5:443",
       {{kGreetAuth, kNoAuth}, {kConnectV4, kConnectOk}}},
      {"a user name too long matters only when asked for",
       longUser + "@",
       "10.0.0.5:443",
       {{kGreetAuth, kNoAuth}, {kConnectV4, kConnectOk}}},
      {"empty user name offers nothing",
       ":pass@",
       "10.0.0.5:443",
       {{kGreetNoAuth, kNoAuth}, {kConnectV4, kConnectOk}}},
      {"IPv4-mapped IPv6 goes as IPv4",
       "",
       "[::ffff:10.0.0.5]:443",
       {{kGreetNoAuth, kNoAuth}, {kConnectV4, kConnectOk}}},
      {"IPv6", "", "[2001:db8::1]:80", {{kGreetNoAuth, kNoAuth}, {kConnectV6, kConnectOk}}},
      {"IPv6 with a zone goes as text",
       "",
       "[fe80::1%eth0]:80",
       {{kGreetNoAuth, kNoAuth}, {connectDomain("fe80::1%eth0", 80), kConnectOk}}},
      {"host name, resolved by the proxy",
       "",
       "example.com:443",
       {{kGreetNoAuth, kNoAuth}, {connectDomain("example.com", 443), kConnectOk}}},
      {"empty host", "", ":80", {{kGreetNoAuth, kNoAuth}, {connectDomain("", 80), kConnectOk}}},
      {"255-byte host",
       "",
       longHost + ":65535",
       {{kGreetNoAuth, kNoAuth}, {connectDomain(longHost, 65535), kConnectOk}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Draining after the script means that surplus bytes from the client are recorded too and
    // break the comparison below.
    ScriptedProxy proxy(stepsOf(c.exchange), End::kDrain);
    auto conn = DialSOCKS5(soon(), "socks5://" + c.userinfo + proxy.address(), c.target);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    // Closes the tunnel so that the proxy's drain ends; otherwise Join would block until the
    // proxy's wait limit.
    conn->reset();
    proxy.Join();
    EXPECT_EQ(Hex(proxy.received()), Hex(sentOf(c.exchange)));
  }
}

// Each row stops the dial at one point and expects the exact message. The general failure row
// sends just 4 bytes of the CONNECT reply and then stays silent, so the dialer has to report the
// reply code without waiting for a bound address.
TEST(DialSOCKS5, FailsAsTheProxyMakesIt) {
  // One byte more than a length byte can hold, used in turn as user name, password and target
  // host.
  const std::string longName(256, 'x');
  struct Case {
    const char* name;
    std::string userinfo;
    std::string target;
    // Ends with the last thing the dialer may send. With a draining proxy, a request sent after
    // the failure would appear in the record, such as a CONNECT after a refused login.
    std::vector<Exchange> exchange;
    // kClose makes the dialer run into the end of the stream. The wanted text depends on how much
    // of the reply came first: no byte gives EOF, 1 of the 2 greeting bytes gives unexpected EOF.
    End end;
    std::string want;
  } cases[] = {
      {"closed before the greeting reply",
       "",
       "10.0.0.5:443",
       {{kGreetNoAuth, ""}},
       End::kClose,
       "failed to read socks5 greeting response: EOF"},
      {"closed within the greeting reply",
       "",
       "10.0.0.5:443",
       {{kGreetNoAuth, Bytes({0x05})}},
       End::kClose,
       "failed to read socks5 greeting response: unexpected EOF"},
      {"SOCKS4 reply",
       "",
       "10.0.0.5:443",
       {{kGreetNoAuth, Bytes({0x04, 0x00})}},
       End::kDrain,
       "unsupported socks version: 0x04"},
      {"no acceptable method",
       "",
       "10.0.0.5:443",
       {{kGreetNoAuth, Bytes({0x05, 0xff})}},
       End::kDrain,
       "socks5 proxy rejected authentication methods: 0xff"},
      {"GSSAPI chosen",
       "",
       "10.0.0.5:443",
       {{kGreetNoAuth, Bytes({0x05, 0x01})}},
       End::kDrain,
       "socks5 proxy rejected authentication methods: 0x01"},
      {"auth demanded, none configured",
       "",
       "10.0.0.5:443",
       {{kGreetNoAuth, kUserPass}},
       End::kDrain,
       "socks5 proxy requires authentication, but no credentials provided"},
      {"auth demanded, empty user name",
       ":pass@",
       "10.0.0.5:443",
       {{kGreetNoAuth, kUserPass}},
       End::kDrain,
       "socks5 proxy requires authentication, but no credentials provided"},
      {"closed before the auth reply",
       "u:p@",
       "10.0.0.5:443",
       {{kGreetAuth, kUserPass}, {Bytes({0x01, 1}) + "u" + Bytes({1}) + "p", ""}},
       End::kClose,
       "failed to read socks5 auth response: EOF"},
      {"auth refused",
       "u:p@",
       "10.0.0.5:443",
       {{kGreetAuth, kUserPass}, {Bytes({0x01, 1}) + "u" + Bytes({1}) + "p", Bytes({0x01, 0x01})}},
       End::kDrain,
       "socks5 authentication failed with status 0x01"},
      {"user name too long",
       longName + ":p@",
       "10.0.0.5:443",
       {{kGreetAuth, kUserPass}},
       End::kDrain,
       "socks5 username too long (256 bytes, at most 255)"},
      {"password too long",
       "u:" + longName + "@",
       "10.0.0.5:443",
       {{kGreetAuth, kUserPass}},
       End::kDrain,
       "socks5 password too long (256 bytes, at most 255)"},
      {"closed within the CONNECT reply",
       "",
       "10.0.0.5:443",
       {{kGreetNoAuth, kNoAuth}, {kConnectV4, Bytes({0x05, 0x00})}},
       End::kClose,
       "failed to read socks5 connect response: unexpected EOF"},
      {"connection refused by the target",
       "",
       "10.0.0.5:443",
       {{kGreetNoAuth, kNoAuth}, {kConnectV4, Bytes({0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0})}},
       End::kDrain,
       "socks5 connect failed with reply code 0x05"},
      {"general failure",
       "",
       "10.0.0.5:443",
       {{kGreetNoAuth, kNoAuth}, {kConnectV4, Bytes({0x05, 0x01, 0x00, 0x01})}},
       End::kDrain,
       "socks5 connect failed with reply code 0x01"},
      // The target is checked after the greeting, so these still reach the proxy.
      {"target without port",
       "",
       "example.com",
       {{kGreetNoAuth, kNoAuth}},
       End::kDrain,
       "invalid target address example.com: address example.com: missing port in address"},
      {"port 0",
       "",
       "example.com:0",
       {{kGreetNoAuth, kNoAuth}},
       End::kDrain,
       "invalid port in target address example.com:0"},
      {"port 65536",
       "",
       "example.com:65536",
       {{kGreetNoAuth, kNoAuth}},
       End::kDrain,
       "invalid port in target address example.com:65536"},
      {"service name",
       "",
       "example.com:https",
       {{kGreetNoAuth, kNoAuth}},
       End::kDrain,
       "invalid port in target address example.com:https"},
      {"host too long",
       "",
       longName + ":443",
       {{kGreetNoAuth, kNoAuth}},
       End::kDrain,
       "socks5 target host too long (256 bytes, at most 255)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(stepsOf(c.exchange), c.end);
    auto conn = DialSOCKS5(soon(), "socks5://" + c.userinfo + proxy.address(), c.target);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Message(), c.want);
    // There is no connection to reset here: the dialer has to close its own socket on failure,
    // which is what lets a draining proxy finish.
    proxy.Join();
    EXPECT_EQ(Hex(proxy.received()), Hex(sentOf(c.exchange)));
    // Draining proxies see the dialer close the connection.
    if (c.end == End::kDrain) {
      // The dialer may close with part of a reply unread. The proxy then sees a reset instead of
      // an orderly end, and it counts both as closed.
      EXPECT_TRUE(proxy.clientClosed());
    }
  }
}

TEST(DialSOCKS5, GivesUpOnASilentProxyAtTheDeadline) {
  struct Case {
    const char* name;
    DialContext ctx;
    std::vector<Exchange> exchange;
    std::string wantPrefix;
  } cases[] = {
      {"no deadline: the exchange's own time limit",
       DialContext{base::kNoDeadline, 200ms},
       {{kGreetNoAuth, ""}},
       "failed to read socks5 greeting response: read tcp 127.0.0.1:"},
      {"the caller's deadline",
       DialContext{Clock::now() + 200ms},
       {{kGreetNoAuth, ""}},
       "failed to read socks5 greeting response: read tcp 127.0.0.1:"},
      {"silent after the greeting",
       DialContext{base::kNoDeadline, 200ms},
       {{kGreetNoAuth, kNoAuth}, {kConnectV4, ""}},
       "failed to read socks5 connect response: read tcp 127.0.0.1:"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(stepsOf(c.exchange), End::kDrain);
    if (c.ctx.deadline != base::kNoDeadline) c.ctx.deadline = Clock::now() + 200ms;
    auto start = Clock::now();
    auto conn = DialSOCKS5(c.ctx, "socks5://" + proxy.address(), "10.0.0.5:443");
    auto took = Clock::now() - start;
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(base::HasPrefix(conn.error().Message(), c.wantPrefix)) << conn.error().Message();
    EXPECT_TRUE(base::HasSuffix(conn.error().Message(),
                                "->127.0.0.1:" + std::to_string(proxy.port()) + ": i/o timeout"))
        << conn.error().Message();
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 5s);
    proxy.Join();
    EXPECT_TRUE(proxy.clientClosed());
  }
}

TEST(DialSOCKS5, ReportsAProxyThatCannotBeReached) {
  uint16_t port = 0;
  ListenLoopback(port);  // closed again at once: nothing listens there now
  const std::string closed = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string url, want;
  } cases[] = {
      {"socks5://" + closed, "failed to connect to socks5 proxy at " + closed + ": dial tcp " +
                                 closed + ": connect: connection refused"},
      // A scheme in capitals is not removed, so it is part of the address.
      {"SOCKS5://" + closed, "failed to connect to socks5 proxy at SOCKS5://" + closed +
                                 ": dial tcp: address SOCKS5://" + closed +
                                 ": too many colons in address"},
      {"socks5://[::1]",
       "failed to connect to socks5 proxy at [::1]: dial tcp: address [::1]: "
       "missing port in address"},
  };
  for (const auto& c : cases) {
    auto conn = DialSOCKS5(soon(), c.url, "example.com:443");
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Message(), c.want);
    ASSERT_NE(conn.error().Cause(), nullptr);
    EXPECT_TRUE(base::HasPrefix(conn.error().Cause()->Message(), "dial tcp"));
  }
}

// A successful CONNECT reply, then bytes from the target in the same write:
// the dialer must read exactly the reply and leave the target's bytes.
TEST(DialSOCKS5, ReadsTheBoundAddressByItsType) {
  struct Case {
    const char* name;
    // Everything up to the end of the bound port, which is 1f 90 (8080) where there is one. The
    // lengths differ by type: 10 bytes for IPv4, 16 for localhost, 7 for the empty domain and 22
    // for IPv6.
    std::string reply;
  } cases[] = {
      {"IPv4", Bytes({0x05, 0x00, 0x00, 0x01, 10, 0, 0, 1, 0x1f, 0x90})},
      {"domain", Bytes({0x05, 0x00, 0x00, 0x03, 9}) + "localhost" + Bytes({0x1f, 0x90})},
      {"empty domain", Bytes({0x05, 0x00, 0x00, 0x03, 0, 0x1f, 0x90})},
      {"IPv6", Bytes({0x05, 0x00, 0x00, 0x04}) + std::string(15, '\0') + Bytes({1, 0x1f, 0x90})},
      // An unknown type has no known length: nothing after the 4 bytes is read.
      {"unknown type", Bytes({0x05, 0x00, 0x00, 0x07})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 3 is the size of the greeting without credentials. Because hello travels with the reply,
    // reading one byte too many would leave ello, and one too few would put a byte of the port in
    // front.
    ScriptedProxy proxy({{3, kNoAuth}, {kConnectV4.size(), c.reply + "hello"}}, End::kDrain);
    // Declared after the proxy and so destroyed before it: the socket closes first, and the Join
    // in the proxy's destructor can finish.
    auto conn = DialSOCKS5(soon(), proxy.address(), "10.0.0.5:443");
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    EXPECT_EQ(readN(conn->get(), 5), "hello");
  }
}

// The reply code has already reported success when the stream ends, with 2 of the 4 address bytes
// and no port. The dial still counts as successful, so the loss shows only when the connection is
// used.
TEST(DialSOCKS5, SucceedsWhenTheProxyClosesWithinTheBoundAddress) {
  ScriptedProxy proxy({{3, kNoAuth}, {kConnectV4.size(), Bytes({0x05, 0x00, 0x00, 0x01, 127, 0})}},
                      End::kClose);
  auto conn = DialSOCKS5(soon(), proxy.address(), "10.0.0.5:443");
  EXPECT_TRUE(conn.ok()) << conn.error().Message();
}

// The proxy's replies with user-name authentication and a domain bound address,
// then the target's first bytes.
const std::string kAllReplies = kUserPass + kAuthOk + Bytes({0x05, 0x00, 0x00, 0x03, 4}) + "host" +
                                Bytes({0x01, 0xbb}) + "hello";
// What the client sends in full: a 4-byte greeting, 5 bytes of user name and password, and an
// 18-byte CONNECT for example.com.
const std::string kAllSent =
    kGreetAuth + Bytes({0x01, 1}) + "u" + Bytes({1}) + "p" + connectDomain("example.com", 443);

// Dials and checks both directions for a proxy whose replies add up to kAllReplies, however they
// are cut up. The proxy has to end with kDrain: the split test reads nothing during its script, so
// the whole request stream is recorded only while draining.
void expectDialThrough(ScriptedProxy& proxy) {
  auto conn = DialSOCKS5(soon(), "socks5://u:p@" + proxy.address(), "example.com:443");
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(readN(conn->get(), 5), "hello");
  // Must come before Join, which otherwise waits for the drain to time out.
  conn->reset();
  proxy.Join();
  EXPECT_EQ(Hex(proxy.received()), Hex(kAllSent));
}

TEST(DialSOCKS5, TakesRepliesOneByteAtATime) {
  // The first two steps send the method and login replies, 2 bytes each, so the last one starts at
  // offset 4 of kAllReplies. The 5 is the length of the login request: 01 01 u 01 p.
  ScriptedProxy proxy({{kGreetAuth.size(), kUserPass, true},
                       {5, kAuthOk, true},
                       {connectDomain("example.com", 443).size(), kAllReplies.substr(4), true}},
                      End::kDrain);
  expectDialThrough(proxy);
}

// The proxy writes every reply before reading anything, split in two at each
// position in turn: reads must take exactly what each step needs.
TEST(DialSOCKS5, TakesRepliesSplitAtEveryByte) {
  // The end is included: cuts at 0 and at the full length leave one part empty, which covers all
  // replies arriving in a single write. With 20 bytes of replies this makes 21 dials.
  for (size_t cut = 0; cut <= kAllReplies.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A step that reads 0 bytes writes at once, so replies can be waiting before the client has
    // asked. The 2 ms pause makes it likely that the second part arrives separately.
    ScriptedProxy proxy({{0, kAllReplies.substr(0, cut)}, {0, kAllReplies.substr(cut), false, 2ms}},
                        End::kDrain);
    expectDialThrough(proxy);
  }
}

// Checks that the time limits of the handshake do not stay on the socket handed to the caller. A
// leftover receive timeout would make a later read on an idle tunnel fail.
TEST(DialSOCKS5, GivesABlockingTunnelWithoutTimeout) {
  ScriptedProxy proxy({{3, kNoAuth}, {kConnectV4.size(), kConnectOk}}, End::kEcho);
  auto conn = DialSOCKS5(soon(), proxy.address(), "10.0.0.5:443");
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  int fd = conn->get();

  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  // Starts out non-zero, so the zeros expected below must have been written by getsockopt.
  timeval tv{1, 1};
  socklen_t len = sizeof tv;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  // Both fields are non-negative, so the sum is zero only if both are. A zero timeout means that
  // the socket waits without limit.
  EXPECT_EQ(tv.tv_sec + tv.tv_usec, 0);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec + tv.tv_usec, 0);

  // The proxy has finished its script and now echoes, so this text goes out and comes back over
  // the same connection.
  ASSERT_TRUE(SendAll(fd, "ping through the tunnel"));
  EXPECT_EQ(readN(fd, 23), "ping through the tunnel");
}

// Only the proxy's own name is resolved here ("localhost" may give ::1 first,
// where nothing listens: the next address is tried).
TEST(DialSOCKS5, ResolvesTheProxyHostLocally) {
  // The second step waits for the 18 bytes of a CONNECT by name. Had the client resolved
  // example.com itself and sent the 10 bytes of an IPv4 request, the proxy would not answer and
  // the dial would fail.
  ScriptedProxy proxy({{3, kNoAuth}, {connectDomain("example.com", 443).size(), kConnectOk}},
                      End::kDrain);
  auto conn =
      DialSOCKS5(soon(), "socks5://localhost:" + std::to_string(proxy.port()), "example.com:443");
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
}

// A setting that is empty or only white space means no proxy. The echo server makes a mistake
// visible: it would return a greeting 05 01 00 as it is, which the dialer would take for a choice
// of method 1 and reject.
TEST(DialSOCKS5, DialsDirectlyWhenTheSettingIsBlank) {
  EchoServer target;
  for (const char* setting : {"", " \t "}) {
    SCOPED_TRACE(setting);
    auto conn = DialSOCKS5(soon(), setting, "127.0.0.1:" + std::to_string(target.port()));
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    ASSERT_TRUE(SendAll(conn->get(), "direct"));
    EXPECT_EQ(readN(conn->get(), 6), "direct");
  }
}

// The hook gets host and port apart and the IPv6 host without brackets. It has to add them when
// joining, because 2001:db8::1:80 would be refused as a target; the expected request is the same
// one that "[2001:db8::1]:80" gives.
TEST(MakeSOCKS5DialHook, JoinsHostAndPort) {
  struct Case {
    const char* host;
    uint16_t port;
    std::string connect;
  } cases[] = {
      {"example.com", 443, connectDomain("example.com", 443)},
      {"10.0.0.5", 443, kConnectV4},
      {"2001:db8::1", 80, kConnectV6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ScriptedProxy proxy({{3, kNoAuth}, {c.connect.size(), kConnectOk}}, End::kDrain);
    DialHook hook = MakeSOCKS5DialHook("socks5://" + proxy.address());
    auto conn = hook(c.host, c.port, Clock::now() + 10s);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    // Ends the proxy's drain before the Join below.
    conn->reset();
    proxy.Join();
    EXPECT_EQ(Hex(proxy.received()), Hex(kGreetNoAuth + c.connect));
  }
}

TEST(MakeSOCKS5DialHook, CarriesTheProxyError) {
  // One step only: the proxy asks for a login that the bare address cannot supply, and the dial
  // ends there.
  ScriptedProxy proxy({{3, kUserPass}}, End::kDrain);
  auto conn = MakeSOCKS5DialHook(proxy.address())("example.com", 443, Clock::now() + 10s);
  ASSERT_FALSE(conn.ok());
  // This text contains no address, so it must come through the hook unchanged.
  EXPECT_EQ(conn.error().Message(),
            "socks5 proxy requires authentication, but no credentials provided");
}

}  // namespace
}  // namespace tavrin::socks

namespace tavrin::socks {
namespace {

// Two things are replaced: each occurrence of the configured address, twice in the first row, and
// a whole local->remote socket pair. The pair has to go even when it does not contain the
// configured text, as with proxy.internal:1080, where the message shows the resolved address.
TEST(HideProxyAddress, TakesTheProxysAddressOutOfMessages) {
  struct Case {
    std::string_view message, address, want;
  } cases[] = {
      {"failed to connect to socks5 proxy at 127.0.0.1:1080: dial tcp 127.0.0.1:1080: connect: "
       "connection refused",
       "127.0.0.1:1080",
       "failed to connect to socks5 proxy at <proxy>: dial tcp <proxy>: connect: connection "
       "refused"},
      // The socket pair names the resolved proxy and the gateway's own address.
      {"failed to read socks5 greeting response: read tcp 10.0.0.2:40000->10.0.0.9:1080: i/o "
       "timeout",
       "proxy.internal:1080",
       "failed to read socks5 greeting response: read tcp <proxy>: i/o timeout"},
      {"write tcp [::1]:5->[::1]:1080: broken pipe", "[::1]:1080",
       "write tcp <proxy>: broken pipe"},
      {"socks5 proxy rejected authentication methods: 0xff", "127.0.0.1:1080",
       "socks5 proxy rejected authentication methods: 0xff"},
      {"no address known", "", "no address known"},
  };
  for (const auto& c : cases) {
    // The message is printed on failure in place of a row name.
    EXPECT_EQ(HideProxyAddress(c.message, c.address), c.want) << c.message;
  }
}

TEST(MakeSOCKS5DialHook, HidesTheProxysAddressFromItsErrors) {
  uint16_t port = 0;
  ListenLoopback(port);  // closed again at once: nothing listens there now
  const std::string closed = "127.0.0.1:" + std::to_string(port);
  // The URL carries credentials as well, and the exact comparison below shows that neither they
  // nor the address reach the message.
  auto conn =
      MakeSOCKS5DialHook("socks5://user:secret@" + closed)("example.com", 443, Clock::now() + 10s);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(),
            "failed to connect to socks5 proxy at <proxy>: dial tcp <proxy>: connect: connection "
            "refused");
  // The same failure without the hook, to compare against: DialSOCKS5 itself keeps the address in
  // its text.
  auto direct = DialSOCKS5(soon(), "socks5://" + closed, "example.com:443");
  ASSERT_FALSE(direct.ok());
  // Replacing the text must not change how the error is classified.
  EXPECT_EQ(conn.error().Kind(), direct.error().Kind());
}

}  // namespace
}  // namespace tavrin::socks
