// Through Debian's microsocks, a real SOCKS5 server, to a local echo server.
#include "support/microsocks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "scripted_server.hpp"
#include "socks/socks5_dialer.hpp"

namespace tavrin::socks {
namespace {

using namespace testutil;  // the test servers
using testsupport::Microsocks;
using Clock = std::chrono::steady_clock;

class MicrosocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so no proxy is started when the
    // program is absent.
    if (!Microsocks::Installed()) GTEST_SKIP() << Microsocks::kPath << " is not installed";
  }
  EchoServer echo_;
};

void expectEcho(Result<base::UniqueFd>& conn) {
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_TRUE(SendAll(conn->get(), "through microsocks"));
  EXPECT_EQ(ReadSome(conn->get(), 18), "through microsocks");
}

TEST_F(MicrosocksTest, WithoutCredentials) {
  Microsocks proxy;
  ASSERT_TRUE(proxy.Ready());
  for (const char* host : {"127.0.0.1", "localhost"}) {  // "localhost" is resolved by microsocks
    SCOPED_TRACE(host);
    auto conn = DialSOCKS5(DialContext{Clock::now() + 10s}, "socks5://" + proxy.Address(),
                           std::string(host) + ":" + std::to_string(echo_.port()));
    expectEcho(conn);
  }
}

TEST_F(MicrosocksTest, WithCredentials) {
  Microsocks proxy({"-u", "user", "-P", "p:ss"});
  ASSERT_TRUE(proxy.Ready());
  const std::string target = "127.0.0.1:" + std::to_string(echo_.port());
  auto conn =
      DialSOCKS5(DialContext{Clock::now() + 10s}, "socks5h://user:p:ss@" + proxy.Address(), target);
  expectEcho(conn);

  auto wrong =
      DialSOCKS5(DialContext{Clock::now() + 10s}, "socks5://user:nope@" + proxy.Address(), target);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(
      base::HasPrefix(wrong.error().Message(), "socks5 authentication failed with status 0x"))
      << wrong.error().Message();

  auto none = DialSOCKS5(DialContext{Clock::now() + 10s}, proxy.Address(), target);
  ASSERT_FALSE(none.ok());
  // microsocks refuses a client that offers only "no authentication".
  EXPECT_EQ(none.error().Message(), "socks5 proxy rejected authentication methods: 0xff");
}

}  // namespace
}  // namespace tavrin::socks
