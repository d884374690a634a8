// The floor under tavrin's CPU per upstream MiB: a client that makes the
// Space's two requests of a chat (the call, then its event stream) and only
// receives the stream's bytes and drops them, reading as a client that
// waits for its socket does (non-blocking reads, a poll when the socket is
// empty). What it spends is what receiving the bytes costs, kernel and all.
//
//   stream_drain --port N [--prefix /r/64/16/0/16384] [--requests 100] [--read 16384]
//
// Prints key=value lines: cpu_s (its own user and system time), bytes (of
// the streams' bodies, chunk framing included), reads (that gave bytes),
// waits (polls of an empty socket), streams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Totals {
  long long bytes = 0;
  long long reads = 0;
  long long waits = 0;
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "stream_drain: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) die("socket");
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 && errno != EINPROGRESS) {
    die("connect");
  }
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 10000) != 1) die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n > 0) {
      s.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 10000);
    } else {
      die("send");
    }
  }
}

// Reads into buf until done(bytes so far) says the reply is whole.
template <class Done>
void receive(int fd, std::vector<char>& buf, Totals& t, Done&& done) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      ++t.reads;
      if (done(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    } else if (n < 0 && errno == EAGAIN) {
      ++t.waits;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) die("poll");
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      die("recv (closed)");
    }
  }
}

// One chat: the call, whose small reply names the event, then its stream,
// received to the chunked body's end and dropped.
void chat(int fd, const std::string& prefix, std::vector<char>& buf, Totals& t) {
  const std::string call = prefix + "/gradio_api/call/chat_response";
  const std::string body = R"({"data":["What is the answer?"]})";
  sendAll(fd, "POST " + call +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string reply;
  Totals ignored;
  receive(fd, buf, ignored, [&](std::string_view got) {
    reply.append(got);
    return reply.find('}') != std::string::npos;
  });
  const size_t id = reply.find("\"event_id\":\"");
  if (id == std::string::npos) die("no event_id");
  const std::string event = reply.substr(id + 12, reply.find('"', id + 12) - id - 12);
  sendAll(fd, "GET " + call + "/" + event + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The last bytes seen, for the chunked body's terminator across reads.
  std::string tail;
  receive(fd, buf, t, [&](std::string_view got) {
    t.bytes += static_cast<long long>(got.size());
    tail.append(got.substr(got.size() > 5 ? got.size() - 5 : 0));
    if (tail.size() > 5) tail.erase(0, tail.size() - 5);
    return tail == "0\r\n\r\n";
  });
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::string prefix = "/r/64/16/0/16384";
  long requests = 100;
  size_t readSize = 16384;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--port")
      port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    else if (a == "--prefix")
      prefix = argv[i + 1];
    else if (a == "--requests")
      requests = std::atol(argv[i + 1]);
    else if (a == "--read")
      readSize = std::strtoul(argv[i + 1], nullptr, 10);
    else {
      std::fprintf(stderr, "usage: stream_drain --port N [--prefix P] [--requests N] [--read B]\n");
      return 2;
    }
  }
  if (port == 0 || readSize == 0) return 2;
  std::vector<char> buf(readSize);
  Totals t;
  int fd = dial(port);
  const double start = cpuSeconds();
  for (long r = 0; r < requests; ++r) chat(fd, prefix, buf, t);
  const double cpu = cpuSeconds() - start;
  ::close(fd);
  std::printf("cpu_s=%.3f\nbytes=%lld\nreads=%lld\nwaits=%lld\nstreams=%ld\n", cpu, t.bytes,
              t.reads, t.waits, requests);
}
