#include "runtime/tcp_dial.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/clock.hpp"

namespace tavrin::runtime {
namespace {

// A socket bound to 127.0.0.1 on a port of the kernel's choosing; listening
// when asked, else a port nothing answers on.
struct LoopbackPort {
  base::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::string port;
  explicit LoopbackPort(bool listen) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = std::to_string(ntohs(a.sin_port));
    if (listen) {
      EXPECT_EQ(::listen(fd.get(), 4), 0);
    }
  }
};

TEST(DialTcp, GivesAConnectedNonBlockingSocket) {
  LoopbackPort server(true);
  auto r = DialTcp("127.0.0.1", server.port, base::kNoDeadline);
  ASSERT_TRUE(r.fd.valid());
  EXPECT_FALSE(r.first);
  EXPECT_NE(::fcntl(r.fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(r.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(DialTcp, ARefusedConnectNamesTheStepAndTheErrno) {
  LoopbackPort closed(false);  // bound, not listening: a connect is refused
  auto r =
      DialTcp("127.0.0.1", closed.port, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(r.fd.valid());
  ASSERT_TRUE(r.first && r.last);
  EXPECT_EQ(r.last->step, DialFailure::Step::kConnect);
  EXPECT_EQ(r.last->code, ECONNREFUSED);
}

}  // namespace
}  // namespace tavrin::runtime
