// A fast stand-in for the Gradio Space, for benchmarks only: the two call
// endpoints of chat_response with fixed scripted replies, served by a few
// epoll threads so that it is never what limits a measurement.
//
//   fast_space [--port 0] [--threads 2] [--pieces 8] [--piece-bytes 16]
//              [--delay-ms 0] [--initial-bytes 0] [--refuse-quota] [--api-inputs 13]
//
// prints "listening PORT\n" once it accepts connections on 127.0.0.1 and runs
// until it is killed. A request path may start with "/r/P/B/D/I" to choose
// the reply per request instead: P pieces of B bytes, D ms apart, after an
// assistant text that starts with I bytes (so every snapshot is at least I
// bytes long).
//
//   POST {prefix}/gradio_api/call/chat_response       -> {"event_id":"..."}
//   GET  {prefix}/gradio_api/call/chat_response/{id}  -> the event stream
//   GET  {prefix}/gradio_api/info                     -> the API description
//   GET  /__stats  -> {"streams":N,"stream_bytes":N} since start
//
// With --refuse-quota every stream is a ZeroGPU quota refusal (one error
// event, as a Space on shared GPUs sends when its quota ran out), for the
// failover benchmark. --api-inputs gives /chat_response another count of
// parameters in the API description (a Space whose app changed).
//
// The stream is chunked, one "event: generating" per piece, each carrying the
// whole chat so far as Gradio does, then "event: complete" with the last one;
// the bytes of each event come from the fake Space's wire code
// (tests/support/gradio_wire.hpp), so both stand-ins speak the same Gradio.
// Every piece starts with "#T<ns>#", the CLOCK_MONOTONIC time at which it was
// sent, so a client on this machine can tell how long each piece took to
// reach it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/gradio_wire.hpp"

namespace {

namespace gradio = tavrin::testsupport::gradio;

using Clock = std::chrono::steady_clock;

struct Reply {
  long pieces = 8;
  long pieceBytes = 16;
  long delayMs = 0;
  long initialBytes = 0;
};

Reply gDefault;
bool gRefuseQuota = false;
long gApiInputs = 13;
std::atomic<uint64_t> gStreams{0};
std::atomic<uint64_t> gStreamBytes{0};

// Stop producing events while this much is still unsent, so a fast stream to
// a slow reader does not pile up in memory.
constexpr size_t kOutHighWater = 256 << 10;

// A data line's text before and after the assistant content, which is
// plain ASCII here and so goes between them unescaped.
std::string gLineHead;
std::string gLineTail;

void makeLineTemplate() {
  constexpr std::string_view kMarker = "@@content@@";
  boost::json::array chat{gradio::ChatMessage("user", "hi"),
                          gradio::ChatMessage("assistant", boost::json::string(kMarker))};
  std::string line = gradio::Outputs(chat, {"", nullptr});
  size_t at = line.find(kMarker);
  gLineHead = line.substr(0, at);
  gLineTail = line.substr(at + kMarker.size());
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Conn {
  int fd = -1;
  uint64_t gen = 0;
  std::string in;
  std::string out;
  size_t outOff = 0;
  bool streaming = false;
  Reply reply;
  long sent = 0;  // pieces sent so far
  std::string text;
  bool waitingTimer = false;
};

struct Timer {
  int64_t due;
  int fd;
  uint64_t gen;
  bool operator>(const Timer& o) const { return due > o.due; }
};

class Worker {
 public:
  explicit Worker(int listenFd) : listen_(listenFd) {}

  void Run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.fd = listen_;
    epoll_ctl(ep_, EPOLL_CTL_ADD, listen_, &ev);
    std::vector<epoll_event> events(1024);
    for (;;) {
      int timeout = -1;
      if (!timers_.empty()) {
        int64_t left = timers_.top().due - nowNs();
        timeout = left <= 0 ? 0 : static_cast<int>(left / 1000000 + 1);
      }
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listen_) {
          acceptAll();
          continue;
        }
        auto it = conns_.find(fd);
        if (it == conns_.end()) continue;
        Conn& c = *it->second;
        if (events[i].events & (EPOLLHUP | EPOLLERR)) {
          closeConn(c);
          continue;
        }
        if (events[i].events & EPOLLIN) {
          readIn(c);  // may close c; it also writes what is pending
        } else if (events[i].events & EPOLLOUT) {
          pump(c);
        }
      }
      int64_t t = nowNs();
      while (!timers_.empty() && timers_.top().due <= t) {
        Timer tm = timers_.top();
        timers_.pop();
        auto it = conns_.find(tm.fd);
        if (it == conns_.end() || it->second->gen != tm.gen) continue;
        it->second->waitingTimer = false;
        pump(*it->second);
      }
    }
  }

 private:
  void acceptAll() {
    for (;;) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->gen = ++gen_;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
      ev.data.fd = fd;
      epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
      conns_[fd] = std::move(c);
    }
  }

  void closeConn(Conn& c) {
    int fd = c.fd;
    ::close(fd);
    conns_.erase(fd);
  }

  // Reads what is there and answers complete requests.
  void readIn(Conn& c) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      closeConn(c);
      return;
    }
    pump(c);
  }

  // Answers the complete requests in c.in, up to a stream; true if any.
  bool parseRequests(Conn& c) {
    bool any = false;
    while (!c.streaming) {
      size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) break;
      std::string_view head(c.in.data(), end);
      size_t bodyLen = 0;
      for (size_t pos = head.find("\r\n"); pos != std::string_view::npos;
           pos = head.find("\r\n", pos + 2)) {
        std::string_view line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
        if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
          bodyLen = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
        }
      }
      if (c.in.size() < end + 4 + bodyLen) break;
      std::string_view reqLine = head.substr(0, head.find("\r\n"));
      size_t sp1 = reqLine.find(' ');
      size_t sp2 = reqLine.find(' ', sp1 + 1);
      std::string method(reqLine.substr(0, sp1));
      std::string path(reqLine.substr(sp1 + 1, sp2 - sp1 - 1));
      c.in.erase(0, end + 4 + bodyLen);
      answer(c, method, path);
      any = true;
    }
    return any;
  }

  static Reply replyFor(std::string_view& path) {
    Reply r = gDefault;
    if (path.substr(0, 3) != "/r/") return r;
    long* fields[] = {&r.pieces, &r.pieceBytes, &r.delayMs, &r.initialBytes};
    size_t pos = 3;
    for (long* f : fields) {
      char* end = nullptr;
      std::string rest(path.substr(pos));
      *f = std::strtol(rest.c_str(), &end, 10);
      pos += static_cast<size_t>(end - rest.c_str());
      if (pos < path.size() && path[pos] == '/') ++pos;
    }
    path.remove_prefix(pos - 1);
    return r;
  }

  void answer(Conn& c, const std::string& method, const std::string& fullPath) {
    std::string_view path(fullPath);
    if (path == "/__stats") {
      std::string body = "{\"streams\":" + std::to_string(gStreams.load()) +
                         ",\"stream_bytes\":" + std::to_string(gStreamBytes.load()) + "}";
      c.out += "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
      return;
    }
    Reply r = replyFor(path);
    constexpr std::string_view kCall = "/gradio_api/call/chat_response";
    if (method == "POST" && path == kCall) {
      std::string body = "{\"event_id\":\"" + std::to_string(++events_) + "ev\"}";
      c.out += "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
      return;
    }
    if (method == "GET" && path == "/gradio_api/info") {
      std::string body = gradio::ApiInfo(static_cast<size_t>(std::max(gApiInputs, 0L)));
      c.out += "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
      return;
    }
    if (gRefuseQuota && method == "GET" &&
        path.substr(0, kCall.size() + 1) == std::string(kCall) + "/") {
      std::string event = gradio::Event("error", "\"ZeroGPU quota exceeded\"");
      c.out += "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(gradio::kEventStreamType) +
               "\r\nContent-Length: " + std::to_string(event.size()) + "\r\n\r\n" + event;
      return;
    }
    if (method == "GET" && path.substr(0, kCall.size() + 1) == std::string(kCall) + "/") {
      c.out += "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(gradio::kEventStreamType) +
               "\r\nCache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n";
      c.streaming = true;
      c.reply = r;
      c.sent = 0;
      c.text.assign(static_cast<size_t>(r.initialBytes), 'x');
      ++gStreams;
      if (r.delayMs > 0) schedule(c);
      return;
    }
    c.out += "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  }

  void schedule(Conn& c) {
    c.waitingTimer = true;
    timers_.push(Timer{nowNs() + c.reply.delayMs * 1000000, c.fd, c.gen});
  }

  void appendEvent(Conn& c, std::string_view name) {
    std::string event = gradio::Event(name, gLineHead + c.text + gLineTail);
    char size[32];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", event.size());
    c.out.append(size, static_cast<size_t>(n));
    c.out += event;
    c.out += "\r\n";
    gStreamBytes += event.size();
  }

  // Answers requests, produces the events that are due and writes what the
  // socket takes; may close c.
  void pump(Conn& c) {
    for (;;) {
      parseRequests(c);
      while (c.streaming && !c.waitingTimer && c.out.size() - c.outOff < kOutHighWater) {
        if (c.sent == c.reply.pieces) {
          appendEvent(c, "complete");
          c.out += "0\r\n\r\n";
          c.streaming = false;
          break;
        }
        std::string piece = "#T" + std::to_string(nowNs()) + "#";
        if (static_cast<long>(piece.size()) < c.reply.pieceBytes) {
          piece.append(static_cast<size_t>(c.reply.pieceBytes) - piece.size(), 'a');
        }
        c.text += piece;
        ++c.sent;
        appendEvent(c, "generating");
        if (c.reply.delayMs > 0 && c.sent < c.reply.pieces) schedule(c);
      }
      while (c.outOff < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
        if (n > 0) {
          c.outOff += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        closeConn(c);
        return;
      }
      if (c.outOff < c.out.size()) {
        if (c.outOff > (1 << 20)) {
          c.out.erase(0, c.outOff);
          c.outOff = 0;
        }
        return;  // EPOLLOUT brings us back
      }
      c.out.clear();
      c.outOff = 0;
      bool more = c.streaming ? !c.waitingTimer : c.in.find("\r\n\r\n") != std::string::npos;
      if (!more) return;
    }
  }

  int listen_;
  int ep_ = -1;
  uint64_t gen_ = 0;
  uint64_t events_ = 0;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
};

long argValue(int argc, char** argv, int& i) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "fast_space: %s needs a value\n", argv[i]);
    std::exit(2);
  }
  return std::strtol(argv[++i], nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0, threads = 2;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--port") {
      port = argValue(argc, argv, i);
    } else if (a == "--threads") {
      threads = argValue(argc, argv, i);
    } else if (a == "--pieces") {
      gDefault.pieces = argValue(argc, argv, i);
    } else if (a == "--piece-bytes") {
      gDefault.pieceBytes = argValue(argc, argv, i);
    } else if (a == "--delay-ms") {
      gDefault.delayMs = argValue(argc, argv, i);
    } else if (a == "--initial-bytes") {
      gDefault.initialBytes = argValue(argc, argv, i);
    } else if (a == "--refuse-quota") {
      gRefuseQuota = true;
    } else if (a == "--api-inputs") {
      gApiInputs = argValue(argc, argv, i);
    } else {
      std::fprintf(stderr,
                   "usage: fast_space [--port N] [--threads N] [--pieces N] [--piece-bytes N] "
                   "[--delay-ms N] [--initial-bytes N] [--refuse-quota] [--api-inputs N]\n");
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  makeLineTemplate();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 65535) != 0) {
    std::perror("fast_space: listen");
    return 1;
  }
  socklen_t len = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  std::printf("listening %d\n", ntohs(sin.sin_port));
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (long t = 0; t < threads; ++t) {
    pool.emplace_back([fd] { Worker(fd).Run(); });
  }
  for (auto& t : pool) t.join();
}
