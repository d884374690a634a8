// The load client of tavrin's benchmarks: keep-alive HTTP/1.1 connections on
// raw sockets, driven by epoll threads, each connection running one request
// after the other. It speaks both sides of the comparison:
//
//   --mode gradio   the Space's own two requests: POST {prefix}/gradio_api/
//                   call/chat_response, then GET .../{event_id} read to its end
//   --mode openai   one POST /v1/chat/completions (--stream for an event stream,
//                   --usage to ask for its token usage)
//   --mode responses one POST /v1/responses (--stream for its event stream)
//   --mode anthropic  one POST /v1/messages, Anthropic's Messages API (--stream
//                   for its event stream; its usage is always counted)
//
// Every request loop is bounded: by --requests in all, --per-conn per
// connection and --duration seconds; --timeout ends anything still open.
// Latency is measured per request with steady_clock, from the first byte sent
// to the last byte of the answer. Pieces sent by fast_space carry the time
// they were sent ("#T<ns>#"), so every streamed chunk also gives its own
// delay on the way, and the first one the time to first content chunk.
//
// With --pid it samples that process's VmRSS and CPU time (utime+stime);
// with --space-port it reads fast_space's byte counter before and after.
// Results go to stdout as key=value lines.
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
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds of steady_clock since its own epoch. fast_space stamps its pieces from the same
// clock, so on one machine the two values can be subtracted directly.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Options {
  bool gradio = true;
  bool responses = false;  // --mode responses: POST /v1/responses
  bool anthropic = false;  // /v1/messages instead of /v1/chat/completions
  bool stream = false;
  bool usage = false;  // stream_options.include_usage: tavrin counts the tokens
  uint16_t port = 0;
  std::string prefix;
  long conc = 1;
  long threads = 1;
  // The total over all connections. main adds the warm-up count to it, so --requests 1000 --warmup
  // 100 allows 1100 requests to start.
  long requests = 1000;
  long perConn = 0;  // 0: no limit per connection
  double duration = 10;
  double timeout = 120;
  long warmup = 0;
  double rampPerSec = 0;  // 0: all connections at once
  // The fewest chunks an answer needs to count as healthy; 0 turns that test off.
  long expectChunks = 0;
  double maxGapMs = 3000;
  int pid = 0;
  uint16_t spacePort = 0;
  std::string raw;
};

Options opt;
// Tickets handed out to requests by all workers together; next() takes one per request and stops
// at opt.requests.
std::atomic<long> gStarted{0};
// Streams that have delivered their first marked chunk and not yet ended. A stream still waiting
// for that chunk is not counted.
std::atomic<long> gOpenStreams{0};
std::atomic<bool> gStop{false};
// Both limits are set in main before the workers are created, so plain integers are enough.
int64_t gDeadlineNs = 0;  // no new requests after this
int64_t gHardNs = 0;      // everything ends here

// The measurements of one request, times in nanoseconds. ttfc stays -1 when no marked chunk came,
// and main then leaves it out of that distribution.
struct Sample {
  int64_t latency = 0;
  int64_t ttfc = -1;
  long chunks = 0;
  int64_t maxGap = 0;
  bool ok = false;
};

// One worker's results. The worker's own thread fills them without a lock, and main merges them
// after joining the pool.
struct Stats {
  std::vector<Sample> samples;
  std::vector<int64_t> chunkDelays;
  std::vector<int64_t> connects;
  long errors = 0;
  long connectErrors = 0;
  long unfinished = 0;
};

// A connection goes from kWaiting through kConnecting to kSending, kHead and kBody, then back to
// kSending for its next request on the same socket. kDone is final, and its descriptor is closed.
enum class St { kWaiting, kConnecting, kSending, kHead, kBody, kDone };
// Where the reader stands in a chunked body: the size line, the data, the line end after the data,
// then the trailer lines after the zero-size chunk.
enum class Ch { kSize, kData, kDataEnd, kTrailer };

// One socket and the request running on it. in and inOff outlive a request, because bytes already
// read may belong to the next answer; next(), send() and parseHead() reset the fields of a single
// request or response.
struct Conn {
  int fd = -1;
  int64_t startAt = 0;
  int64_t connectStart = 0;
  St st = St::kWaiting;
  std::string out;
  size_t outOff = 0;
  std::string in;
  size_t inOff = 0;
  long done = 0;  // requests finished on this connection
  // The request in flight.
  bool active = false;
  bool recorded = false;
  int phase = 0;  // gradio: 0 join, 1 stream
  int64_t reqStart = 0;
  int status = 0;
  bool chunked = false;
  bool closeAfter = false;
  bool untilClose = false;
  // Bytes still to come: of the whole body under Content-Length, or of the current chunk when the
  // body is chunked.
  size_t remaining = 0;
  Ch ch = Ch::kSize;
  std::string body;  // the join reply
  std::string line;  // the event-stream line being read
  Sample s;
  // The stamp of the newest piece seen, used to recognise a repeated snapshot; lastArrival is when
  // that piece got here.
  int64_t lastTs = 0;
  int64_t lastArrival = 0;
  bool streamOpen = false;
  bool failed = false;
};

std::string joinBody() {
  // The 13 inputs of chat_response, much as tavrin builds them.
  return "{\"data\":[\"hi\",[],\"You are a helpful assistant.\",\"\",\"\",\"\",\"\",\"\","
         "false,\"qwen\",null,null,null]}";
}

std::string openaiBody() {
  return std::string(
             "{\"model\":\"qwen\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],"
             "\"stream\":") +
         (opt.stream ? "true" : "false") +
         (opt.usage ? ",\"stream_options\":{\"include_usage\":true}" : "") + "}";
}

std::string responsesBody() {
  return std::string("{\"model\":\"qwen\",\"input\":\"hi\",\"stream\":") +
         (opt.stream ? "true" : "false") + "}";
}

std::string messagesBody() {
  return std::string(
             "{\"model\":\"claude-x\",\"max_tokens\":1024,"
             "\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],\"stream\":") +
         (opt.stream ? "true" : "false") + "}";
}

class Worker {
 public:
  // The start times must be ascending, since Run walks them with a single index. Each Conn is held
  // by pointer, so the address handed to epoll stays fixed until the worker is destroyed.
  Worker(std::vector<int64_t> starts) {
    for (int64_t t : starts) {
      auto c = std::make_unique<Conn>();
      c->startAt = t;
      conns_.push_back(std::move(c));
    }
  }

  Stats& stats() { return stats_; }

  void Run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    std::vector<epoll_event> events(512);
    size_t nextStart = 0;  // conns_ is sorted by start time
    // Connections not yet over. Each path to kDone must lower this exactly once, or the loop would
    // end early or not at all.
    long live = static_cast<long>(conns_.size());
    while (live > 0) {
      int64_t t = nowNs();
      while (nextStart < conns_.size() && conns_[nextStart]->startAt <= t) {
        Conn& c = *conns_[nextStart++];
        // A connection whose turn comes after the deadline is dropped unopened and counts as no
        // error.
        if (t > gDeadlineNs || gStop) {
          c.st = St::kDone;
          --live;
          continue;
        }
        if (!connect(c)) --live;
      }
      // The wait is capped at 100 ms so that the hard limit below is checked even when no socket
      // has an event. A nearer start time shortens it: 30 ms to the next start gives a timeout of
      // 30.
      int timeout = 100;
      if (nextStart < conns_.size()) {
        int64_t left = (conns_[nextStart]->startAt - t) / 1000000;
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 100));
      }
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
      for (int i = 0; i < n; ++i) {
        Conn& c = *static_cast<Conn*>(events[i].data.ptr);
        // Skipping finished connections keeps live from being lowered twice for the same one.
        if (c.st == St::kDone) continue;
        handle(c, events[i].events);
        if (c.st == St::kDone) --live;
      }
      // Past the hard limit, whatever is open is closed, and a request in flight counts as
      // unfinished, not as an error. Connections still waiting for their start are taken off live
      // by the loop after this one, which brings it to zero and ends Run.
      if (nowNs() > gHardNs) {
        for (auto& c : conns_) {
          if (c->st != St::kDone && c->st != St::kWaiting) {
            if (c->active) ++stats_.unfinished;
            finish(*c);
            --live;
          }
        }
        for (; nextStart < conns_.size(); ++nextStart) --live;
      }
    }
  }

 private:
  bool connect(Conn& c) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(opt.port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c.connectStart = nowNs();
    int rc = ::connect(c.fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    // A non-blocking connect normally reports EINPROGRESS; its outcome arrives later as an event
    // and is read in handle().
    if (rc != 0 && errno != EINPROGRESS) {
      ++stats_.connectErrors;
      ::close(c.fd);
      c.st = St::kDone;
      return false;
    }
    epoll_event ev{};
    // Edge-triggered for both directions, registered once and not changed again. In return, reads
    // and writes must go on until EAGAIN, because an event is not repeated for data left behind.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
    ev.data.ptr = &c;
    epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    c.st = St::kConnecting;
    return true;
  }

  void finish(Conn& c) {
    // Clearing the flag with the count keeps a stream from being subtracted twice, as responseDone
    // also lowers it.
    if (c.streamOpen) {
      --gOpenStreams;
      c.streamOpen = false;
    }
    // Closing the descriptor also takes it out of the epoll set, as nothing here duplicates it.
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.st = St::kDone;
  }

  // Starts the next request, or ends the connection when the budget is spent.
  void next(Conn& c) {
    if (gStop || nowNs() > gDeadlineNs || (opt.perConn > 0 && c.done >= opt.perConn) ||
        gStarted.fetch_add(1) >= opt.requests) {
      finish(c);
      return;
    }
    c.active = true;
    c.recorded = gStarted.load() > opt.warmup;
    c.phase = 0;
    c.s = Sample{};
    c.lastTs = 0;
    c.reqStart = nowNs();
    send(c, opt.gradio ? request("POST", opt.prefix + "/gradio_api/call/chat_response", joinBody())
            : opt.responses ? request("POST", "/v1/responses", responsesBody())
            : opt.anthropic ? request("POST", "/v1/messages", messagesBody())
                            : request("POST", "/v1/chat/completions", openaiBody()));
  }

  static std::string request(std::string_view method, const std::string& path,
                             const std::string& body) {
    std::string r(method);
    r += " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (method == "POST") {
      r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n";
    } else {
      r += "Accept: text/event-stream\r\n";
    }
    r += "\r\n" + body;
    return r;
  }

  // Replaces the previous request and tries to write at once. c.in is left alone, because parse()
  // may be running over it when it leads here through responseDone().
  void send(Conn& c, std::string req) {
    c.out = std::move(req);
    c.outOff = 0;
    c.st = St::kSending;
    c.status = 0;
    c.body.clear();
    c.line.clear();
    flushOut(c);
  }

  // Writes until all is sent or the socket is full. On EAGAIN the offset is kept and the state
  // stays kSending, so handle() resumes on the next EPOLLOUT.
  void flushOut(Conn& c) {
    while (c.outOff < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
      if (n > 0) {
        c.outOff += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;
      } else {
        fail(c);
        return;
      }
    }
    // Reached only with the whole request written; parse() does not touch the input before this
    // state.
    c.st = St::kHead;
  }

  // Ends the connection as well as the request; there is no retry, so the remaining connections
  // carry the rest of the budget.
  void fail(Conn& c) {
    if (c.active) ++stats_.errors;
    c.active = false;
    finish(c);
  }

  void handle(Conn& c, uint32_t ev) {
    if (c.st == St::kConnecting) {
      if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      int err = 0;
      socklen_t len = sizeof err;
      // The result of a non-blocking connect is fetched through SO_ERROR: 0 means connected,
      // anything else is the errno of the failure.
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        ++stats_.connectErrors;
        finish(c);
        return;
      }
      stats_.connects.push_back(nowNs() - c.connectStart);
      // Sends the first request straight away. It may also finish the connection, when the budget
      // is spent or the write fails, hence the check that follows.
      next(c);
      if (c.st == St::kDone) return;
    }
    if (c.st == St::kSending && (ev & EPOLLOUT)) flushOut(c);
    if (c.st == St::kDone) return;
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readIn(c);
  }

  // Reads until EAGAIN, as edge triggering requires, and parses after each read. Parsing can
  // complete an answer, start the next request and even close the socket, so the state is checked
  // before reading again.
  void readIn(Conn& c) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        parse(c);
        if (c.st == St::kDone) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      // Closed: an answer framed by the close ends here, anything else failed.
      if (c.st == St::kBody && c.untilClose) {
        // The socket is gone, so responseDone must not reuse it. For a join reply this means
        // failure, since the stream request needs the same connection.
        c.closeAfter = true;
        responseDone(c);
        return;
      }
      fail(c);
      return;
    }
  }

  // Consumes as much of c.in as is complete and leaves the rest for the next read. If responseDone
  // sends a new request in full, the state is kHead again and the loop goes on with bytes already
  // buffered.
  void parse(Conn& c) {
    while (c.st == St::kHead || c.st == St::kBody) {
      // A view into c.in: nothing may change that string inside the loop. Consuming moves inOff,
      // and the erase waits until the loop has ended.
      std::string_view avail(c.in.data() + c.inOff, c.in.size() - c.inOff);
      if (c.st == St::kHead) {
        size_t end = avail.find("\r\n\r\n");
        if (end == std::string_view::npos) break;
        parseHead(c, avail.substr(0, end));
        c.inOff += end + 4;
        // The state must be set before responseDone, which may already move it on to the next
        // request.
        c.st = St::kBody;
        // An answer with Content-Length: 0 has no body bytes to wait for and is complete here.
        if (!c.chunked && !c.untilClose && c.remaining == 0) {
          responseDone(c);
        }
        continue;
      }
      if (avail.empty()) break;
      if (!c.chunked) {
        size_t take = c.untilClose ? avail.size() : std::min(avail.size(), c.remaining);
        onBody(c, avail.substr(0, take));
        c.inOff += take;
        if (!c.untilClose) {
          c.remaining -= take;
          if (c.remaining == 0) responseDone(c);
        }
        continue;
      }
      if (c.ch == Ch::kData) {
        size_t take = std::min(avail.size(), c.remaining);
        onBody(c, avail.substr(0, take));
        c.inOff += take;
        c.remaining -= take;
        if (c.remaining == 0) c.ch = Ch::kDataEnd;
        continue;
      }
      size_t eol = avail.find("\r\n");
      // An incomplete size or trailer line stays in the buffer until its line end arrives.
      if (eol == std::string_view::npos) break;
      std::string_view l = avail.substr(0, eol);
      c.inOff += eol + 2;
      if (c.ch == Ch::kDataEnd) {
        c.ch = Ch::kSize;
      } else if (c.ch == Ch::kSize) {
        // The size is hexadecimal, so a line "1a" announces 26 bytes; strtoul stops at an
        // extension after it. Size 0 means that only trailer lines follow, and an empty one ends
        // the answer.
        c.remaining = std::strtoul(std::string(l).c_str(), nullptr, 16);
        c.ch = c.remaining == 0 ? Ch::kTrailer : Ch::kData;
      } else if (l.empty()) {
        responseDone(c);
      }
    }
    // Used input is dropped when all of it is used, or once more than 1 MiB has gathered, which
    // avoids moving the remainder after each small piece.
    if (c.inOff > 0 && (c.inOff == c.in.size() || c.inOff > (1 << 20))) {
      c.in.erase(0, c.inOff);
      c.inOff = 0;
    }
  }

  static void parseHead(Conn& c, std::string_view head) {
    // In "HTTP/1.1 200 OK" the code is the three characters from offset 9. A shorter status line
    // gives 0, which responseDone treats as a failure.
    c.status = head.size() > 12 ? std::atoi(std::string(head.substr(9, 3)).c_str()) : 0;
    c.chunked = false;
    c.closeAfter = false;
    c.remaining = 0;
    bool haveLength = false;
    for (size_t pos = head.find("\r\n"); pos != std::string_view::npos;
         pos = head.find("\r\n", pos + 2)) {
      std::string_view l = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
      auto is = [&](const char* name) {
        size_t n = std::strlen(name);
        // The length test comes first so that the comparison stays inside the line; header names
        // match in any case.
        return l.size() > n && strncasecmp(l.data(), name, n) == 0;
      };
      if (is("content-length:")) {
        c.remaining = std::strtoul(std::string(l.substr(15)).c_str(), nullptr, 10);
        haveLength = true;
      } else if (is("transfer-encoding:") && l.find("chunked") != std::string_view::npos) {
        c.chunked = true;
      } else if (is("connection:") && l.find("close") != std::string_view::npos) {
        c.closeAfter = true;
      }
    }
    // With neither chunks nor a length, the body runs until the server closes the connection.
    c.untilClose = !c.chunked && !haveLength;
    c.ch = Ch::kSize;
  }

  // Keeps the join reply whole, ignores a plain openai answer, and cuts a stream into lines. A
  // line that lies within one piece is passed on uncopied; one split across reads is gathered in
  // c.line first.
  void onBody(Conn& c, std::string_view data) {
    if (opt.gradio && c.phase == 0) {
      c.body.append(data);
      return;
    }
    if (!opt.gradio && !opt.stream) return;
    while (!data.empty()) {
      size_t lf = data.find('\n');
      if (lf == std::string_view::npos) {
        c.line.append(data);
        return;
      }
      if (c.line.empty()) {
        onLine(c, data.substr(0, lf));
      } else {
        c.line.append(data.substr(0, lf));
        onLine(c, c.line);
        c.line.clear();
      }
      data.remove_prefix(lf + 1);
    }
  }

  void onLine(Conn& c, std::string_view l) {
    if (l.substr(0, 6) != "data: ") return;
    // Each event repeats the whole text so far, so the last marker in the line belongs to the
    // newest piece. The number ends at the following '#', where strtoll stops.
    size_t t = l.rfind("#T");
    if (t == std::string_view::npos) return;
    int64_t ts = std::strtoll(std::string(l.substr(t + 2, 20)).c_str(), nullptr, 10);
    if (ts == c.lastTs) return;  // "complete" repeats the last piece
    int64_t now = nowNs();
    c.lastTs = ts;
    if (c.s.chunks == 0) {
      c.s.ttfc = now - c.reqStart;
      if (!c.streamOpen) {
        c.streamOpen = true;
        ++gOpenStreams;
      }
    } else {
      // The longest pause between two chunks; the wait for the first one is in ttfc instead.
      c.s.maxGap = std::max(c.s.maxGap, now - c.lastArrival);
    }
    c.lastArrival = now;
    ++c.s.chunks;
    if (c.recorded) stats_.chunkDelays.push_back(now - ts);
  }

  void responseDone(Conn& c) {
    c.st = St::kSending;  // nothing pending to send until the next request
    if (c.status != 200) {
      fail(c);
      return;
    }
    if (opt.gradio && c.phase == 0) {
      constexpr std::string_view kKey = "\"event_id\":\"";
      size_t k = c.body.find(kKey);
      // A missing key and a missing closing quote both leave e at npos, so one check covers them.
      size_t e = k == std::string::npos ? k : c.body.find('"', k + kKey.size());
      if (e == std::string::npos) {
        fail(c);
        return;
      }
      std::string id = c.body.substr(k + kKey.size(), e - k - kKey.size());
      c.phase = 1;
      if (c.closeAfter) {
        fail(c);  // the stream request would need a new connection
        return;
      }
      send(c, request("GET", opt.prefix + "/gradio_api/call/chat_response/" + id, ""));
      return;
    }
    c.s.latency = nowNs() - c.reqStart;
    c.s.ok = true;
    if (c.recorded) stats_.samples.push_back(c.s);
    c.active = false;
    // Warm-up requests count towards --per-conn too.
    ++c.done;
    if (c.streamOpen) {
      --gOpenStreams;
      c.streamOpen = false;
    }
    if (c.closeAfter) {
      finish(c);
      return;
    }
    next(c);
  }

  int ep_ = -1;
  std::vector<std::unique_ptr<Conn>> conns_;
  Stats stats_;
};

// Resident memory as /proc reports it, in KiB, or -1 if the process or the line is not there.
long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string l;
  while (std::getline(f, l)) {
    if (l.rfind("VmRSS:", 0) == 0) return std::atol(l.c_str() + 6);
  }
  return -1;
}

double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or brackets, so splitting starts after
  // the last ')'. The first field taken is then number 3, which puts fields 14 and 15 at indexes
  // 11 and 12.
  size_t p = s.rfind(')');
  if (p == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t i = p + 2;
  while (i < s.size() && fields.size() < 13) {
    size_t sp = s.find(' ', i);
    fields.push_back(s.substr(i, sp - i));
    if (sp == std::string::npos) break;
    i = sp + 1;
  }
  if (fields.size() < 13) return -1;
  // Fields 14 and 15 of stat: utime and stime, in clock ticks.
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// fast_space's count of event-stream bytes sent, or -1.
long long spaceBytes() {
  if (opt.spacePort == 0) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(opt.spacePort);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "GET /__stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return -1;
  }
  std::string resp;
  char buf[4096];
  // Gives up on a read after 5 seconds without data.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
    // Stops at the end of the JSON object and does not wait for a close, since fast_space keeps
    // the connection open.
    if (resp.find('}') != std::string::npos) break;
  }
  ::close(fd);
  size_t k = resp.find("\"stream_bytes\":");
  return k == std::string::npos ? -1 : std::atoll(resp.c_str() + k + 15);
}

// Nearest-rank percentile in milliseconds; v must be sorted. For 5 values and p = 50, ceil(2.5) -
// 1 gives index 2, the middle one.
double pct(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
  i = std::min(i, v.size() - 1);
  return static_cast<double>(v[i]) / 1e6;
}

// Takes a copy to sort, so the caller's order is kept; the --raw file relies on this for its
// latencies.
void printDist(const char* name, std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (int64_t x : v) sum += static_cast<double>(x);
  std::printf("%s_n=%zu\n%s_p50_ms=%.4f\n%s_p90_ms=%.4f\n%s_p99_ms=%.4f\n%s_mean_ms=%.4f\n", name,
              v.size(), name, pct(v, 50), name, pct(v, 90), name, pct(v, 99), name,
              v.empty() ? 0 : sum / static_cast<double>(v.size()) / 1e6);
}

void usage() {
  std::fprintf(stderr,
               "usage: loadgen --port N [--mode gradio|openai|responses|anthropic] [--stream] "
               "[--usage] [--prefix P]\n"
               "  [--conc N] [--threads N] [--requests N] [--per-conn N] [--duration S]\n"
               "  [--timeout S] [--warmup N] [--ramp N/s] [--expect-chunks N]\n"
               "  [--max-gap-ms N] [--pid PID] [--space-port N] [--raw FILE]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto val = [&]() -> const char* {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--mode") {
      std::string_view m = val();
      if (m != "gradio" && m != "openai" && m != "responses" && m != "anthropic") usage();
      opt.gradio = m == "gradio";
      opt.responses = m == "responses";
      opt.anthropic = m == "anthropic";
    } else if (a == "--stream") {
      opt.stream = true;
    } else if (a == "--usage") {
      opt.usage = true;
    } else if (a == "--port") {
      opt.port = static_cast<uint16_t>(std::atoi(val()));
    } else if (a == "--prefix") {
      opt.prefix = val();
    } else if (a == "--conc") {
      opt.conc = std::atol(val());
    } else if (a == "--threads") {
      opt.threads = std::atol(val());
    } else if (a == "--requests") {
      opt.requests = std::atol(val());
    } else if (a == "--per-conn") {
      opt.perConn = std::atol(val());
    } else if (a == "--duration") {
      opt.duration = std::atof(val());
    } else if (a == "--timeout") {
      opt.timeout = std::atof(val());
    } else if (a == "--warmup") {
      opt.warmup = std::atol(val());
    } else if (a == "--ramp") {
      opt.rampPerSec = std::atof(val());
    } else if (a == "--expect-chunks") {
      opt.expectChunks = std::atol(val());
    } else if (a == "--max-gap-ms") {
      opt.maxGapMs = std::atof(val());
    } else if (a == "--pid") {
      opt.pid = std::atoi(val());
    } else if (a == "--space-port") {
      opt.spacePort = static_cast<uint16_t>(std::atoi(val()));
    } else if (a == "--raw") {
      opt.raw = val();
    } else {
      usage();
    }
  }
  if (opt.port == 0 || opt.conc < 1 || opt.threads < 1) usage();
  std::signal(SIGPIPE, SIG_IGN);
  opt.requests += opt.warmup;

  const long rssBefore = opt.pid ? rssKiB(opt.pid) : -1;
  const double cpuBefore = opt.pid ? cpuSeconds(opt.pid) : -1;
  const long long bytesBefore = spaceBytes();

  const int64_t t0 = nowNs();
  gDeadlineNs = t0 + static_cast<int64_t>(opt.duration * 1e9);
  gHardNs = gDeadlineNs + static_cast<int64_t>(opt.timeout * 1e9);
  const long threads = std::min(opt.threads, opt.conc);
  std::vector<std::vector<int64_t>> starts(static_cast<size_t>(threads));
  for (long i = 0; i < opt.conc; ++i) {
    int64_t at = opt.rampPerSec > 0
                     ? t0 + static_cast<int64_t>(static_cast<double>(i) * 1e9 / opt.rampPerSec)
                     : t0;
    starts[static_cast<size_t>(i % threads)].push_back(at);
  }
  std::vector<std::unique_ptr<Worker>> workers;
  for (auto& s : starts) workers.push_back(std::make_unique<Worker>(s));
  std::vector<std::thread> pool;
  for (auto& w : workers) pool.emplace_back([&w] { w->Run(); });

  // Sample the open streams and the watched process until the workers end.
  std::atomic<bool> running{true};
  long peakOpen = 0, rssAtPeak = -1, rssMax = -1;
  std::string series;
  std::thread sampler([&] {
    while (running) {
      long open = gOpenStreams.load();
      long rss = opt.pid ? rssKiB(opt.pid) : -1;
      rssMax = std::max(rssMax, rss);
      if (open > peakOpen || (open == peakOpen && rss > rssAtPeak)) {
        peakOpen = open;
        rssAtPeak = rss;
      }
      series += std::to_string((nowNs() - t0) / 1000000) + " " + std::to_string(open) + " " +
                std::to_string(rss) + "\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (auto& t : pool) t.join();
  const double wall = static_cast<double>(nowNs() - t0) / 1e9;
  running = false;
  sampler.join();

  const double cpuAfter = opt.pid ? cpuSeconds(opt.pid) : -1;
  const long long bytesAfter = spaceBytes();

  Stats all;
  for (auto& w : workers) {
    Stats& s = w->stats();
    all.samples.insert(all.samples.end(), s.samples.begin(), s.samples.end());
    all.chunkDelays.insert(all.chunkDelays.end(), s.chunkDelays.begin(), s.chunkDelays.end());
    all.connects.insert(all.connects.end(), s.connects.begin(), s.connects.end());
    all.errors += s.errors;
    all.connectErrors += s.connectErrors;
    all.unfinished += s.unfinished;
  }
  std::vector<int64_t> lat, ttfc;
  long healthy = 0;
  for (const Sample& s : all.samples) {
    lat.push_back(s.latency);
    if (s.ttfc >= 0) ttfc.push_back(s.ttfc);
    bool allChunks = opt.expectChunks == 0 || s.chunks >= opt.expectChunks;
    if (s.ok && allChunks && static_cast<double>(s.maxGap) / 1e6 <= opt.maxGapMs) ++healthy;
  }
  std::printf("ok=%zu\nerrors=%ld\nconnect_errors=%ld\nunfinished=%ld\nwall_s=%.3f\n",
              all.samples.size(), all.errors, all.connectErrors, all.unfinished, wall);
  std::printf("rps=%.1f\n", static_cast<double>(all.samples.size()) / wall);
  printDist("lat", lat);
  printDist("ttfc", ttfc);
  printDist("chunk", all.chunkDelays);
  printDist("connect", all.connects);
  std::printf(
      "connect_max_ms=%.3f\n",
      all.connects.empty()
          ? 0.0
          : static_cast<double>(*std::max_element(all.connects.begin(), all.connects.end())) / 1e6);
  std::printf("streams_healthy=%ld\npeak_open=%ld\n", healthy, peakOpen);
  if (opt.pid) {
    std::printf("rss_before_kib=%ld\nrss_at_peak_kib=%ld\nrss_max_kib=%ld\ncpu_s=%.3f\n", rssBefore,
                rssAtPeak, rssMax, cpuAfter - cpuBefore);
  }
  if (bytesBefore >= 0 && bytesAfter >= 0) {
    std::printf("space_bytes=%lld\n", bytesAfter - bytesBefore);
  }
  if (!opt.raw.empty()) {
    std::ofstream f(opt.raw);
    for (int64_t x : lat) f << x / 1000 << "\n";
    std::ofstream g(opt.raw + ".series");
    g << series;
  }
  return 0;
}
