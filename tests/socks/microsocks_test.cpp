// Through Debian's microsocks, a real SOCKS5 server, to a local echo server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/text.hpp"
#include "scripted_server.hpp"
#include "socks/socks5_dialer.hpp"

extern char** environ;

namespace tavrin::socks {
namespace {

using namespace testutil;  // the test servers
using Clock = std::chrono::steady_clock;

constexpr const char* kMicrosocks = "/usr/bin/microsocks";

// Runs microsocks on 127.0.0.1 and a free port until destroyed.
class Microsocks {
 public:
  explicit Microsocks(std::vector<std::string> extraArgs) {
    uint16_t port = 0;
    ListenLoopback(port);  // a port nobody uses now; closed again at once
    port_ = port;
    std::vector<std::string> args = {kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // It logs every client; keep the test output clean.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, kMicrosocks, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Microsocks() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Waits until it accepts connections.
  bool Ready() const {
    for (auto until = Clock::now() + 5s; pid_ > 0 && Clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    }
    return false;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

class MicrosocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kMicrosocks, X_OK) != 0) GTEST_SKIP() << kMicrosocks << " is not installed";
  }
  EchoServer echo_;
};

void expectEcho(Result<platform::UniqueFd>& conn) {
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_TRUE(SendAll(conn->get(), "through microsocks"));
  EXPECT_EQ(ReadSome(conn->get(), 18), "through microsocks");
}

TEST_F(MicrosocksTest, WithoutCredentials) {
  Microsocks proxy({});
  ASSERT_TRUE(proxy.Ready());
  for (const char* host : {"127.0.0.1", "localhost"}) {  // "localhost" is resolved by microsocks
    SCOPED_TRACE(host);
    auto conn = DialSOCKS5(DialContext{Clock::now() + 10s}, "socks5://" + proxy.address(),
                           std::string(host) + ":" + std::to_string(echo_.port()));
    expectEcho(conn);
  }
}

TEST_F(MicrosocksTest, WithCredentials) {
  Microsocks proxy({"-u", "user", "-P", "p:ss"});
  ASSERT_TRUE(proxy.Ready());
  const std::string target = "127.0.0.1:" + std::to_string(echo_.port());
  auto conn =
      DialSOCKS5(DialContext{Clock::now() + 10s}, "socks5h://user:p:ss@" + proxy.address(), target);
  expectEcho(conn);

  auto wrong =
      DialSOCKS5(DialContext{Clock::now() + 10s}, "socks5://user:nope@" + proxy.address(), target);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(
      platform::HasPrefix(wrong.error().Message(), "socks5 authentication failed with status 0x"))
      << wrong.error().Message();

  auto none = DialSOCKS5(DialContext{Clock::now() + 10s}, proxy.address(), target);
  ASSERT_FALSE(none.ok());
  // microsocks refuses a client that offers only "no authentication".
  EXPECT_EQ(none.error().Message(), "socks5 proxy rejected authentication methods: 0xff");
}

}  // namespace
}  // namespace tavrin::socks
