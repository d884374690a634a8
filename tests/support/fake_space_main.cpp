// The fake Gradio Space as a program of its own, for the end-to-end tests,
// the scale-out test and for trying tavrin without the real Space:
//
//   fake_space [--port 0] [--heartbeat-ms 15000]
//
// prints "listening PORT\n" on stdout once it accepts connections on
// 127.0.0.1, and runs until SIGTERM or SIGINT. What it serves and how it is
// scripted is told in fake_space.hpp.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/fake_space.hpp"

namespace {

bool readNumber(const char* text, long& out) {
  std::string_view s = text;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::testsupport::FakeSpaceOptions options;
  for (int i = 1; i < argc; i += 2) {
    std::string_view flag = argv[i];
    long value = 0;
    bool ok = i + 1 < argc && readNumber(argv[i + 1], value);
    if (ok && flag == "--port" && value <= 65535) {
      options.port = static_cast<uint16_t>(value);
    } else if (ok && flag == "--heartbeat-ms") {
      options.heartbeat = std::chrono::milliseconds(value);
    } else {
      std::fprintf(stderr, "usage: fake_space [--port N] [--heartbeat-ms N]\n");
      return 2;
    }
  }
  // Blocked before any thread starts, so that every thread inherits the mask
  // and sigwait below is the one to take them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto space = tavrin::testsupport::FakeSpace::Start(options);
  if (!space.ok()) {
    std::fprintf(stderr, "%s\n", space.error().Message().c_str());
    return 1;
  }
  std::printf("listening %u\n", static_cast<unsigned>(space->Port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  // Like a killed Node server: open streams simply drop.
  std::_Exit(0);
}
