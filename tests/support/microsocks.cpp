#include "support/microsocks.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "support/local_http_server.hpp"

namespace tavrin::testsupport {

bool Microsocks::Installed() { return ::access(kPath, X_OK) == 0; }

Microsocks::Microsocks(std::vector<std::string> extraArgs) : port_(testsupport::UnusedPort()) {
  std::vector<std::string> args = {kPath, "-i", "127.0.0.1", "-p", std::to_string(port_)};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // It logs every client; keep the test output clean.
  process_ = ChildProcess(args, /*quietStderr=*/true, SIGTERM);
}

bool Microsocks::Ready() const {
  using namespace std::chrono_literals;
  if (!process_.Running()) return false;
  return WaitUntil([&] { return ConnectLoopback(port_).valid(); }, 20ms);
}

}  // namespace tavrin::testsupport
