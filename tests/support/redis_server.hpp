// Runs Debian's redis-server on 127.0.0.1 for one test: no persistence, a
// free port, stopped by PID. Stop() and Start() again (on the same port)
// play a Redis that goes away mid-run and comes back empty.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/child_process.hpp"

namespace tavrin::testsupport {

class RedisServer {
 public:
  static constexpr const char* kPath = "/usr/bin/redis-server";
  static bool Installed();

  // Starts it on a free port; Ready() tells whether it came up. With a
  // password, it refuses every command until AUTH gives it (--requirepass).
  explicit RedisServer(std::string password = {});
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;
  ~RedisServer() { Stop(); }

  // Waits (at most 5 s) until it answers.
  bool Ready() const;
  // SIGKILL by PID (a crash, not a clean shutdown), then waits for it.
  void Stop();
  // Starts it again on the same port, empty.
  bool Start();

  uint16_t Port() const { return port_; }
  // "redis://127.0.0.1:<port>/0", with ":<password>@" before the host when it has one.
  std::string URL() const {
    return "redis://" + (password_.empty() ? "" : ":" + password_ + "@") +
           "127.0.0.1:" + std::to_string(port_) + "/0";
  }

 private:
  uint16_t port_ = 0;
  std::string password_;
  ChildProcess process_;
};

}  // namespace tavrin::testsupport
