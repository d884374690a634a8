// Any bytes sent to the HTTP server as one connection, through the router to a
// handler that echoes the body: the server answers or closes, never crashes
// and never leaves the connection hanging.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/fd.hpp"
#include "fuzz_check.hpp"
#include "http_server/server.hpp"

namespace {

using namespace tavrin::http_server;

// Far beyond what one small request takes even with the sanitizers, and below
// the 10 s per input after which libFuzzer calls the input a hang.
constexpr timeval kReadPatience{8, 0};

// One server for the whole run; "?flush" makes the echo go out chunked.
uint16_t serverPort() {
  static BackgroundServer* server = [] {
    Router router;
    router.Handle("/", [](ResponseWriter& w, const Request& r) {
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Write(r.body.substr(0, r.body.size() / 2));
      if (Flusher* f = w.GetFlusher(); f != nullptr && r.query == "flush") f->Flush();
      w.Write(r.body.substr(r.body.size() / 2));
    });
    auto started = BackgroundServer::Start("127.0.0.1", 0, std::move(router));
    tavrin::fuzz::Require(started.ok(), "the server did not start");
    return new BackgroundServer(std::move(started).value());  // lives as long as the process
  }();
  return server->Port();
}

// connect(2) that rides out libFuzzer's timeout alarm: an interrupted connect
// goes on in the background and is waited for.
bool connectTo(int fd, const sockaddr_in& a) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  errno = err;
  return err == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kReadPatience, sizeof kReadPatience);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(serverPort());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!connectTo(fd.get(), a)) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    tavrin::fuzz::Require(false, "cannot connect to the server");
  }
  // The server may answer and close before it has read everything.
  for (size_t sent = 0; sent < size;) {
    ssize_t n = ::send(fd.get(), data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  char buf[4096];
  ssize_t n;
  // libFuzzer's timeout alarm interrupts blocking calls now and then.
  while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)) {
  }
  if (n < 0 && errno != ECONNRESET) {
    std::fprintf(stderr, "recv: %s\n", std::strerror(errno));
    tavrin::fuzz::Require(false, "the server neither closed nor reset the connection");
  }
  // Close with a reset: this side closed first, and thousands of connections
  // a second left in TIME_WAIT would use up the local ports.
  linger reset{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  return 0;
}
