// Runs Debian's microsocks, a real SOCKS5 server, on 127.0.0.1 for one test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace tavrin::testsupport {

class Microsocks {
 public:
  static constexpr const char* kPath = "/usr/bin/microsocks";
  static bool Installed();

  // Starts it on a free port with extraArgs (e.g. {"-u", "user", "-P", "pass"}).
  explicit Microsocks(std::vector<std::string> extraArgs = {});
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;
  // Stopped by SIGTERM by PID (ChildProcess).
  ~Microsocks() = default;

  // Waits (at most 5 s) until it accepts connections.
  bool Ready() const;
  // "127.0.0.1:<port>".
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  uint16_t port_ = 0;
  ChildProcess process_;
};

}  // namespace tavrin::testsupport
