// A helper server program (redis-server, microsocks) run by a test: started
// with posix_spawn, its stdout (and, if asked, its stderr) on /dev/null,
// signalled and reaped by PID when it is stopped or destroyed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/fd.hpp"

namespace tavrin::testsupport {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts args[0] with args; Running() is false when it could not be
  // started. stopSignal is what the destructor sends.
  ChildProcess(const std::vector<std::string>& args, bool quietStderr, int stopSignal);
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ~ChildProcess() { Stop(stopSignal_); }

  bool Running() const { return pid_ > 0; }
  // Sends signal by PID and waits for the process to end.
  void Stop(int signal);

 private:
  pid_t pid_ = -1;
  int stopSignal_ = 0;
};

// A TCP connection to 127.0.0.1:port, or an invalid descriptor.
base::UniqueFd ConnectLoopback(uint16_t port);

// Asks ready() every interval until it says yes (true) or 5 s have passed
// (false): time enough for a helper server on a busy machine to come up.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds interval);

}  // namespace tavrin::testsupport
