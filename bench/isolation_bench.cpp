// What one request costs its neighbours: runs tavrin as a child process in
// front of a Space stand-in of its own that answers with the attacks an
// attacker would try, and prints
//
//   - for each attack, on -loop-threads 1 and on the default: the latency of
//     /healthz (p50, p99, max; a fresh connection each, so the checks land
//     on every loop) while the attack runs, and whether the attack itself was
//     answered as it should be;
//   - for each shape of request body, whole and streamed, with and without
//     include_usage: tavrin's peak RSS growth during that one request over
//     the body's size, and the request's time from first byte sent to last
//     byte read; and a whole answer's over its snapshot's size.
//
//   isolation_bench --tavrin PATH [--quick] [--only NAME] [--tavrin-arg ARG]...
//
// --only runs one attack, or "memory" the RSS figures, or "snapshot" only
// the whole answer's.
//
// Peak RSS is the kernel's high-water mark (VmHWM), reset for the child
// before each request by writing 5 to its /proc/PID/clear_refs; each shape
// gets a fresh tavrin, warmed up by one small counted request, so what is set
// up once (the tokenizer) is not counted. Everything listens on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/gradio_wire.hpp"

extern char** environ;

namespace {

namespace gradio = tavrin::testsupport::gradio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;

// ---- gzip of long repeated texts, made in milliseconds ------------------
//
// Each part is packed once after a full flush (which resets the window), so
// its packed bytes are the same wherever it stands and can be repeated; the
// trailer's CRC and length are then patched for the whole.
struct Part {
  std::string text;
  size_t times = 1;
};

std::string packed(z_stream& zs, std::string_view in, int flush) {
  std::string out;
  char buf[1 << 16];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    deflate(&zs, flush);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (zs.avail_out == 0 || zs.avail_in > 0);
  return out;
}

std::string gzipOf(const std::vector<Part>& parts, uint64_t* unpacked = nullptr) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out = packed(zs, "", Z_FULL_FLUSH);
  uLong crc = crc32(0, nullptr, 0);
  uint64_t total = 0;
  for (const Part& p : parts) {
    std::string once = packed(zs, p.text, Z_FULL_FLUSH);
    uLong c =
        crc32(0, reinterpret_cast<const Bytef*>(p.text.data()), static_cast<uInt>(p.text.size()));
    for (size_t i = 0; i < p.times; ++i) {
      out += once;
      crc = crc32_combine(crc, c, static_cast<z_off_t>(p.text.size()));
      total += p.text.size();
    }
  }
  out += packed(zs, "", Z_FINISH);
  deflateEnd(&zs);
  for (int i = 0; i < 4; ++i) {
    out[out.size() - 8 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
    out[out.size() - 4 + i] = static_cast<char>((total >> (8 * i)) & 0xff);
  }
  if (unpacked != nullptr) *unpacked = total;
  return out;
}

// ---- plain sockets -------------------------------------------------------

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Answer {
  int status = 0;
  std::string head;
  std::string body;  // as it came (chunk framing included)
};

// One request on a connection of its own ("Connection: close"); the answer
// read to the end of the connection. keepBody false: only its size counts.
Answer roundTrip(uint16_t port, const std::string& request, size_t* bodySize = nullptr) {
  Answer a;
  int fd = connectTo(port);
  if (fd < 0) return a;
  if (sendAll(fd, request)) {
    std::string in;
    char buf[1 << 16];
    size_t total = 0;
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      // Of a long answer, its first and last 64 KiB tell enough.
      if (bodySize == nullptr || in.size() < (64 << 10)) {
        in.append(buf, static_cast<size_t>(n));
      } else {
        in.append(buf, static_cast<size_t>(n));
        if (in.size() > (256 << 10)) in.erase(64 << 10, in.size() - (128 << 10));
      }
    }
    if (bodySize != nullptr) *bodySize = total;
    size_t end = in.find("\r\n\r\n");
    if (in.size() > 12 && end != std::string::npos) {
      a.status = std::atoi(in.c_str() + 9);
      a.head = in.substr(0, end);
      a.body = in.substr(end + 4);
    }
  }
  ::close(fd);
  return a;
}

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// ---- the Space stand-in --------------------------------------------------
//
// The join body names the attack ("attack=NAME;" in the user's message);
// the event id is that name, and the stream request serves its stream.
class AttackSpace {
 public:
  AttackSpace() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 512);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~AttackSpace() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

  // The stream body (and its content encoding) for an attack name.
  void Stream(const std::string& name, std::string body, bool gzip) {
    std::lock_guard lock(mu_);
    streams_[name] = {std::move(body), gzip};
  }
  void Join(const std::string& name, std::string body, bool gzip) {
    std::lock_guard lock(mu_);
    joins_[name] = {std::move(body), gzip};
  }

 private:
  struct Reply {
    std::string body;
    bool gzip = false;
  };

  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }

  void serve(int fd) {
    std::string in;
    char buf[1 << 16];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return (void)::close(fd);
        in.append(buf, static_cast<size_t>(n));
      }
      std::string head = in.substr(0, end);
      size_t length = 0;
      for (std::string_view key : {"Content-Length: ", "content-length: "}) {
        if (size_t at = head.find(key); at != std::string::npos) {
          length = std::strtoull(head.c_str() + at + key.size(), nullptr, 10);
        }
      }
      while (in.size() < end + 4 + length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return (void)::close(fd);
        in.append(buf, static_cast<size_t>(n));
      }
      std::string body = in.substr(end + 4, length);
      in.erase(0, end + 4 + length);
      Reply r;
      std::string path = head.substr(head.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      {
        std::lock_guard lock(mu_);
        if (head.rfind("POST", 0) == 0) {
          std::string name = "plain";
          if (size_t at = body.find("attack="); at != std::string::npos) {
            name = body.substr(at + 7, body.find(';', at) - at - 7);
          }
          auto it = joins_.find(name);
          r = it != joins_.end()
                  ? it->second
                  : Reply{gradio::Compact(boost::json::object{{"event_id", name}}), false};
        } else {
          std::string name = path.substr(path.rfind('/') + 1);
          auto it = streams_.find(name);
          r = it != streams_.end() ? it->second : streams_["plain"];
        }
      }
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(r.body.size()) + "\r\n" +
                        (r.gzip ? "Content-Encoding: gzip\r\n" : "") + "\r\n";
      if (!sendAll(fd, out) || !sendAll(fd, r.body)) return (void)::close(fd);
    }
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Reply> streams_, joins_;
};

// ---- tavrin as a child ---------------------------------------------------

class Tavrin {
 public:
  Tavrin(const std::string& bin, uint16_t spacePort, std::vector<std::string> extra) {
    port_ = freePort();
    std::vector<std::string> args = {bin,
                                     "-port",
                                     std::to_string(port_),
                                     "-endpoint",
                                     "http://127.0.0.1:" + std::to_string(spacePort),
                                     "-header-timeout",
                                     "600",
                                     "-body-timeout",
                                     "600",
                                     "-send-timeout",
                                     "600"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ends with the benchmark, however that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      int fd = connectTo(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Tavrin() {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  uint16_t Port() const { return port_; }

  // kB from /proc/PID/status.
  long Status(const char* key) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
  }
  // Resets the high-water mark of RSS to the RSS of now.
  void ResetPeak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

 private:
  static uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// ---- requests and Space replies ------------------------------------------

// A chat body whose user message names the attack.
std::string chatBody(const std::string& attack, bool stream, bool usage = false) {
  std::string b = R"({"model":"qwen","stream":)" + std::string(stream ? "true" : "false");
  if (usage) b += R"(,"stream_options":{"include_usage":true})";
  b += R"(,"messages":[{"role":"user","content":"attack=)" + attack + R"(;"}]})";
  return b;
}

// The data of one event whose assistant text is head + fill x times + tail.
std::vector<Part> snapshotEvent(std::string_view event, const std::string& fill, size_t times) {
  constexpr std::string_view kMarker = "@@text@@";
  boost::json::array chat{gradio::ChatMessage("user", "hi"),
                          gradio::ChatMessage("assistant", boost::json::string(kMarker))};
  std::string line = gradio::Event(event, gradio::Outputs(chat, {"", nullptr}));
  size_t at = line.find(kMarker);
  return {{line.substr(0, at), 1}, {fill, times}, {line.substr(at + kMarker.size()), 1}};
}

std::string completeEvent(std::string_view text) {
  boost::json::array chat{gradio::ChatMessage("user", "hi"),
                          gradio::ChatMessage("assistant", boost::json::string(text))};
  return gradio::Event("complete", gradio::Outputs(chat, {"", nullptr}));
}

struct Quantiles {
  double p50 = 0, p99 = 0, max = 0;
  size_t n = 0;
};

Quantiles quantiles(std::vector<double> v) {
  Quantiles q;
  q.n = v.size();
  if (v.empty()) return q;
  std::sort(v.begin(), v.end());
  q.p50 = v[v.size() / 2];
  q.p99 = v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * 0.99))];
  q.max = v.back();
  return q;
}

// /healthz on a fresh connection every 5 ms until stop; latencies in ms.
// Only checks that begin once counting is set are kept.
std::vector<double> probe(uint16_t port, const std::atomic<bool>& counting,
                          const std::atomic<bool>& stop) {
  std::vector<double> ms;
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  while (!stop) {
    bool counted = counting;
    auto t0 = Clock::now();
    Answer a = roundTrip(port, req);
    double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (counted && a.status == 200) ms.push_back(took);
    std::this_thread::sleep_for(5ms);
  }
  return ms;
}

struct Attack {
  std::string name;
  std::string note;
  // Makes one attack request and says whether its answer was right.
  std::function<bool(uint16_t port, std::string& why)> run;
};

}  // namespace

int main(int argc, char** argv) {
  std::string bin;
  bool quick = false;
  std::string only;
  std::vector<std::string> tavrinArgs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tavrin" && i + 1 < argc)
      bin = argv[++i];
    else if (a == "--quick")
      quick = true;
    else if (a == "--only" && i + 1 < argc)
      only = argv[++i];
    else if (a == "--tavrin-arg" && i + 1 < argc)
      tavrinArgs.push_back(argv[++i]);
  }
  if (bin.empty()) {
    std::fprintf(stderr, "usage: isolation_bench --tavrin PATH [--quick] [--only NAME]\n");
    return 2;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  // --quick scales the attacks down by 4 (still long past any real reply).
  const size_t scale = quick ? 4 : 1;
  const int attackers = 2;

  AttackSpace space;
  const std::string ok = completeEvent("ok");
  space.Stream("plain", ok, false);
  // 2 GiB of blank lines (2 MB packed), then the answer.
  space.Stream("blanks", gzipOf({{std::string(kMiB, '\n'), 2048 / scale}, {ok, 1}}), true);
  // One event holding a valid 100 MiB snapshot (100 KB packed).
  const size_t snapshotMiB = 100 / scale;
  space.Stream("snapshot", gzipOf(snapshotEvent("complete", std::string(kMiB, 'a'), snapshotMiB)),
               true);
  // A join reply of 2 GiB unpacked: the event id, then blank lines.
  space.Join("bigjoin",
             gzipOf({{gradio::Compact(boost::json::object{{"event_id", "plain"}}), 1},
                     {std::string(kMiB, '\n'), 2048 / scale}}),
             true);
  // A million heartbeats, then the answer.
  {
    std::string beats;
    const std::string beat = gradio::Event("heartbeat", "null");
    for (size_t i = 0; i < 1000000 / scale; ++i) beats += beat;
    space.Stream("heartbeats", beats + ok, false);
  }

  auto chatOK = [](const Answer& a, std::string& why, std::string_view want) {
    if (a.status != 200) {
      why = "status " + std::to_string(a.status);
      return false;
    }
    if (a.body.find(want) == std::string::npos) {
      why = "no " + std::string(want);
      return false;
    }
    return true;
  };

  std::vector<Attack> attacks;
  attacks.push_back({"cors", "OPTIONS with 140,000 names in Access-Control-Request-Headers",
                     [&](uint16_t port, std::string& why) {
                       std::string names;
                       // Distinct names (base 36), as an attacker picks them.
                       for (int i = 0; i < 140000 / static_cast<int>(scale); ++i) {
                         std::string n;
                         for (int v = i; v > 0 || n.empty(); v /= 36)
                           n += "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
                         names += (i ? "," : "") + n;
                       }
                       Answer a = roundTrip(port,
                                            "OPTIONS /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
                                            "Access-Control-Request-Method: POST\r\n"
                                            "Access-Control-Request-Headers: " +
                                                names + "\r\nConnection: close\r\n\r\n");
                       if (a.status != 204) why = "status " + std::to_string(a.status);
                       return a.status == 204;
                     }});
  attacks.push_back({"gzip-blanks", "a stream of 2 GiB blank lines, 2 MB gzip-packed",
                     [&](uint16_t port, std::string& why) {
                       return chatOK(
                           roundTrip(port, post("/v1/chat/completions", chatBody("blanks", false))),
                           why, "\"content\":\"ok\"");
                     }});
  attacks.push_back(
      {"gzip-snapshot",
       "one gzip event holding a " + std::to_string(snapshotMiB) + " MiB snapshot, whole answer",
       [&](uint16_t port, std::string& why) {
         size_t size = 0;
         Answer a =
             roundTrip(port, post("/v1/chat/completions", chatBody("snapshot", false)), &size);
         if (!chatOK(a, why, "\"content\":\"aaaa")) return false;
         if (size < snapshotMiB * kMiB) {
           why = "answer of " + std::to_string(size) + " bytes";
           return false;
         }
         return true;
       }});
  attacks.push_back({"gzip-join", "a join reply of 2 GiB unpacked (502 expected)",
                     [&](uint16_t port, std::string& why) {
                       Answer a = roundTrip(
                           port, post("/v1/chat/completions", chatBody("bigjoin", false)));
                       if (a.status != 502) why = "status " + std::to_string(a.status);
                       return a.status == 502;
                     }});
  attacks.push_back(
      {"heartbeats", "one million heartbeats, then the answer",
       [&](uint16_t port, std::string& why) {
         return chatOK(roundTrip(port, post("/v1/chat/completions", chatBody("heartbeats", false))),
                       why, "\"content\":\"ok\"");
       }});
  for (std::string shape : {"letters", "lt"}) {
    const size_t size = 63 * kMiB / scale;
    attacks.push_back({"body-" + shape,
                       std::to_string(size >> 20) + " MiB request body of " +
                           (shape == "lt" ? "<" : "letters") + ", with include_usage",
                       [shape, size](uint16_t port, std::string& why) {
                         std::string text(size, shape == "lt" ? '<' : 'a');
                         std::string body =
                             R"({"stream":true,"stream_options":{"include_usage":true},)"
                             R"("messages":[{"role":"user","content":")" +
                             text + R"("}]})";
                         Answer a = roundTrip(port, post("/v1/chat/completions", body));
                         if (a.status != 200 || a.body.find("[DONE]") == std::string::npos) {
                           why = "status " + std::to_string(a.status);
                           return false;
                         }
                         return true;
                       }});
  }

  std::printf("isolation_bench: %u cores; %d attackers at once; scale 1/%zu\n", cores, attackers,
              scale);
  std::printf("\n(a) /healthz while each attack runs (ms; fresh connection every 5 ms)\n");
  std::printf("%-15s %-12s %8s %8s %8s %6s %8s %6s  %s\n", "attack", "loops", "p50", "p99", "max",
              "n", "run_s", "runs", "answered");
  for (const std::string loops : {"1", "0"}) {
    std::vector<std::string> args = tavrinArgs;
    args.push_back("-loop-threads");
    args.push_back(loops);
    for (const Attack& at : attacks) {
      if (!only.empty() && at.name != only) continue;
      Tavrin t(bin, space.Port(), args);
      std::atomic<bool> stop{false}, counting{false};
      std::vector<double> lat;
      std::thread prober([&] { lat = probe(t.Port(), counting, stop); });
      std::this_thread::sleep_for(100ms);
      counting = true;
      std::atomic<int> right{0}, wrong{0};
      std::string why;
      std::mutex whyMu;
      auto t0 = Clock::now();
      // Each attacker goes on until the attack has run for a while, so that
      // the health checks have enough samples even when it is quickly done.
      const auto minimum = quick ? 1s : 3s;
      std::vector<std::thread> threads;
      for (int i = 0; i < attackers; ++i) {
        threads.emplace_back([&] {
          do {
            std::string w;
            if (at.run(t.Port(), w)) {
              ++right;
            } else {
              ++wrong;
              std::lock_guard lock(whyMu);
              why = w;
            }
          } while (Clock::now() - t0 < minimum);
        });
      }
      for (auto& th : threads) th.join();
      double took = std::chrono::duration<double>(Clock::now() - t0).count();
      counting = false;
      stop = true;
      prober.join();
      Quantiles q = quantiles(lat);
      std::printf("%-15s %-12s %8.2f %8.2f %8.2f %6zu %8.2f %6d  %s\n", at.name.c_str(),
                  loops == "1" ? "1" : ("default(" + std::to_string(cores) + ")").c_str(), q.p50,
                  q.p99, q.max, q.n, took, right + wrong,
                  wrong == 0 ? "yes" : ("NO: " + why).c_str());
      std::fflush(stdout);
    }
  }

  // (b) Peak RSS growth of one request over its body, per body shape.
  const size_t bodySize = (quick ? 4 : 16) * kMiB;
  struct Shape {
    std::string name;
    std::function<std::string(size_t)> messages;  // the "messages" value of about n bytes
  } shapes[] = {
      {"letters",
       [](size_t n) { return R"([{"role":"user","content":")" + std::string(n, 'a') + R"("}])"; }},
      {"<",
       [](size_t n) { return R"([{"role":"user","content":")" + std::string(n, '<') + R"("}])"; }},
      {"tiny parts",
       [](size_t n) {
         const std::string part = R"({"type":"text","text":"a"},)";
         std::string parts;
         parts.reserve(n + 64);
         while (parts.size() + part.size() < n) parts += part;
         parts.pop_back();
         return R"([{"role":"user","content":[)" + parts + "]}]";
       }},
      {"tiny messages",
       [](size_t n) {
         const std::string msg = R"({"role":"user","content":"a"},)";
         std::string msgs = "[";
         msgs.reserve(n + 64);
         while (msgs.size() + msg.size() < n) msgs += msg;
         msgs.back() = ']';
         return msgs;
       }},
  };
  struct Mode {
    const char* name;
    const char* fields;
  } modes[] = {
      {"whole", R"("stream":false)"},
      {"streamed", R"("stream":true)"},
      {"streamed+usage", R"("stream":true,"stream_options":{"include_usage":true})"},
  };
  std::printf("\n(b) peak RSS growth of one request / its body (%zu MiB bodies)\n", bodySize >> 20);
  std::printf("%-15s %-15s %10s %8s %8s  %s\n", "shape", "answer", "growth_MiB", "ratio", "ms",
              "status");
  auto measure = [&](const std::string& body, double over, const char* shape, const char* mode,
                     const char* path = "/v1/chat/completions") {
    Tavrin t(bin, space.Port(), tavrinArgs);
    // What is set up once (the tokenizer, code pages) is not counted.
    roundTrip(t.Port(), post("/v1/chat/completions", chatBody("plain", false)));
    roundTrip(t.Port(), post("/v1/chat/completions", chatBody("plain", true, true)));
    std::this_thread::sleep_for(100ms);
    t.ResetPeak();
    long before = t.Status("VmHWM:");
    size_t size = 0;
    const auto t0 = Clock::now();
    Answer a = roundTrip(t.Port(), post(path, body), &size);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    long peak = t.Status("VmHWM:");
    double growth = static_cast<double>(peak - before) * 1024;
    std::printf("%-15s %-15s %10.1f %8.2f %8.0f  %d\n", shape, mode, growth / kMiB, growth / over,
                ms, a.status);
    std::fflush(stdout);
  };
  for (const Shape& sh : shapes) {
    if (!only.empty() && only != "memory") break;
    for (const Mode& m : modes) {
      std::string body =
          std::string("{") + m.fields + R"(,"messages":)" + sh.messages(bodySize) + "}";
      measure(body, static_cast<double>(body.size()), sh.name.c_str(), m.name);
    }
  }
  if (only.empty() || only == "memory") {
    // Tiny messages on the other routes that read chat messages, whole.
    const std::string tiny = shapes[3].messages(bodySize);
    const std::string responses = R"({"store":false,"input":)" + tiny + "}";
    measure(responses, static_cast<double>(responses.size()), "tiny items", "Responses",
            "/v1/responses");
    const std::string anthropic = R"({"model":"m","max_tokens":64,"messages":)" + tiny + "}";
    measure(anthropic, static_cast<double>(anthropic.size()), "tiny messages", "Messages API",
            "/v1/messages");
  }
  if (only.empty() || only == "memory") {
    // Four bodies at once: what they hold together, against the bytes the
    // body budget counts for them (-max-body-memory).
    const size_t each = (quick ? 8 : 32) * kMiB;
    const std::string body =
        R"({"messages":[{"role":"user","content":")" + std::string(each, 'a') + R"("}]})";
    Tavrin t(bin, space.Port(), tavrinArgs);
    roundTrip(t.Port(), post("/v1/chat/completions", chatBody("plain", false)));
    std::this_thread::sleep_for(100ms);
    t.ResetPeak();
    long before = t.Status("VmHWM:");
    std::vector<std::thread> four;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
      four.emplace_back([&] {
        if (roundTrip(t.Port(), post("/v1/chat/completions", body)).status == 200) ++ok;
      });
    }
    for (auto& th : four) th.join();
    double growth = static_cast<double>(t.Status("VmHWM:") - before) * 1024;
    std::printf("%-15s %-15s %10.1f %8.2f  %d of 4 answered 200\n",
                ("4 x " + std::to_string(each >> 20) + " MiB").c_str(), "whole", growth / kMiB,
                growth / static_cast<double>(4 * body.size()), ok.load());
    std::fflush(stdout);
  }
  if (only.empty() || only == "memory" || only == "snapshot") {
    std::printf("\n(c) a whole answer's peak RSS growth / its snapshot (%zu MiB)\n", snapshotMiB);
    measure(chatBody("snapshot", false), static_cast<double>(snapshotMiB * kMiB), "snapshot",
            "whole");
    measure(chatBody("snapshot", true), static_cast<double>(snapshotMiB * kMiB), "snapshot",
            "streamed");
  }
  return 0;
}
