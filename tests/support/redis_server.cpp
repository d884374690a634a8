#include "support/redis_server.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "support/local_http_server.hpp"

namespace tavrin::testsupport {

bool RedisServer::Installed() { return ::access(kPath, X_OK) == 0; }

RedisServer::RedisServer(std::string password)
    : port_(UnusedPort()), password_(std::move(password)) {
  Start();
}

bool RedisServer::Start() {
  if (process_.Running()) return true;
  std::vector<std::string> argv = {kPath,
                                   "--bind",
                                   "127.0.0.1",
                                   "--port",
                                   std::to_string(port_),
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--daemonize",
                                   "no",
                                   "--logfile",
                                   "",
                                   "--loglevel",
                                   "warning"};
  if (!password_.empty()) {
    argv.emplace_back("--requirepass");
    argv.emplace_back(password_);
  }
  process_ = ChildProcess(std::move(argv), /*quietStderr=*/false, SIGKILL);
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
        // Connected; the server answers PING once it has loaded (nothing,
        // here), or refuses it (-NOAUTH) when it wants a password: either says it is up.
        constexpr std::string_view kPing = "PING\r\n";
        if (::send(fd.get(), kPing.data(), kPing.size(), MSG_NOSIGNAL) != ssize_t(kPing.size()))
          return false;
        char buf[16] = {};
        if (::recv(fd.get(), buf, sizeof buf - 1, 0) <= 0) return false;
        return buf[0] == '+' || std::string_view(buf).starts_with("-NOAUTH");
      },
      10ms);
}

}  // namespace tavrin::testsupport
