#include "support/microsocks.hpp"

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

#include "base/fd.hpp"
#include "support/local_http_server.hpp"

extern char** environ;

namespace tavrin::testsupport {

bool Microsocks::Installed() { return ::access(kPath, X_OK) == 0; }

Microsocks::Microsocks(std::vector<std::string> extraArgs) {
  port_ = testsupport::UnusedPort();
  std::vector<std::string> args = {kPath, "-i", "127.0.0.1", "-p", std::to_string(port_)};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // It logs every client; keep the test output clean.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (::posix_spawn(&pid_, kPath, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Microsocks::~Microsocks() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

bool Microsocks::Ready() const {
  using namespace std::chrono_literals;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       pid_ > 0 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  }
  return false;
}

}  // namespace tavrin::testsupport
