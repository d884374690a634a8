#include "support/redis_server.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/fd.hpp"
#include "support/local_http_server.hpp"

namespace tavrin::testsupport {

bool RedisServer::Installed() { return ::access(kPath, X_OK) == 0; }

RedisServer::RedisServer() : port_(UnusedPort()) { Start(); }

bool RedisServer::Start() {
  if (process_.Running()) return true;
  process_ = ChildProcess(
      {kPath, "--bind", "127.0.0.1", "--port", std::to_string(port_), "--save", "", "--appendonly",
       "no", "--daemonize", "no", "--logfile", "", "--loglevel", "warning"},
      /*quietStderr=*/false, SIGKILL);
  return Ready();
}

void RedisServer::Stop() { process_.Stop(SIGKILL); }

bool RedisServer::Ready() const {
  using namespace std::chrono_literals;
  if (!process_.Running()) return false;
  return WaitUntil(
      [&] {
        base::UniqueFd fd = ConnectLoopback(port_);
        if (!fd.valid()) return false;
        timeval limit{1, 0};  // a server that accepted but does not answer is not ready
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Connected; the server answers PING once it has loaded (nothing, here).
        constexpr std::string_view kPing = "PING\r\n";
        if (::send(fd.get(), kPing.data(), kPing.size(), MSG_NOSIGNAL) != ssize_t(kPing.size()))
          return false;
        char buf[16] = {};
        return ::recv(fd.get(), buf, sizeof buf, 0) > 0 && buf[0] == '+';
      },
      10ms);
}

}  // namespace tavrin::testsupport
