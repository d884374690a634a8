#include "support/redis_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "support/local_http_server.hpp"

extern char** environ;

namespace tavrin::testsupport {

bool RedisServer::Installed() { return ::access(kPath, X_OK) == 0; }

RedisServer::RedisServer() : port_(UnusedPort()) { Start(); }

bool RedisServer::Start() {
  if (pid_ > 0) return true;
  std::vector<std::string> args = {kPath,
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
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (::posix_spawn(&pid_, kPath, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  return Ready();
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool RedisServer::Ready() const {
  using namespace std::chrono_literals;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       pid_ > 0 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    timeval limit{1, 0};  // a server that accepted but does not answer is not ready
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Connected; the server answers PING once it has loaded (nothing, here).
    constexpr std::string_view kPing = "PING\r\n";
    if (::send(fd.get(), kPing.data(), kPing.size(), MSG_NOSIGNAL) != ssize_t(kPing.size()))
      continue;
    char buf[16] = {};
    if (::recv(fd.get(), buf, sizeof buf, 0) > 0 && buf[0] == '+') return true;
  }
  return false;
}

}  // namespace tavrin::testsupport
