// Runs tests/support/fake_space.js, the fake Gradio Space, as a child process
// for one test (or fixture) and talks to its control endpoints:
//
//   auto space = FakeSpace::Start();
//   ASSERT_TRUE(space.ok()) << space.error().Message();
//   ASSERT_TRUE(space->Script(R"({"pieces": ["He", "llo"], "joinStatuses": [503]})").ok());
//   ... point the gateway at space->BaseUrl() and run a chat ...
//   auto requests = space->Requests();  // JSON list of what the Space received
//
// The script format is documented at the top of fake_space.js. The process is
// stopped by its PID when the FakeSpace is destroyed, and dies with the test
// process if that one crashes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace tavrin::testsupport {

class FakeSpace {
 public:
  // Starts `node fake_space.js --port 0` plus extraArgs (for example
  // {"--heartbeat-ms", "200"}) and waits until it listens.
  static Result<FakeSpace> Start(const std::vector<std::string>& extraArgs = {});

  FakeSpace(FakeSpace&& o) noexcept;
  FakeSpace& operator=(FakeSpace&& o) noexcept;
  FakeSpace(const FakeSpace&) = delete;
  FakeSpace& operator=(const FakeSpace&) = delete;
  // SIGTERM, then waits for the process (SIGKILL if it lingers).
  ~FakeSpace();

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // "http://127.0.0.1:<port>": the Space endpoint, to which the gateway adds
  // "/gradio_api/call/chat_response".
  std::string BaseUrl() const;

  // Replaces the script (JSON text) for the calls that follow.
  Status Script(std::string_view scriptJson);
  // The requests received so far, as the JSON text of a list of
  // {"method", "path", "headers", "rawHeaders", "body"}.
  Result<std::string> Requests();
  // Forgets script, requests and pending events; drops open streams.
  Status Reset();

 private:
  FakeSpace(pid_t pid, platform::UniqueFd out, int port)
      : pid_(pid), out_(std::move(out)), port_(port) {}
  Result<std::string> control(const char* method, std::string_view path, std::string_view body);
  void stop();

  pid_t pid_ = -1;
  platform::UniqueFd out_;  // the child's stdout, kept open so its writes never fail
  int port_ = 0;
};

}  // namespace tavrin::testsupport
