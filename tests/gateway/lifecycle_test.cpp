// The tavrin executable holding a public port: a flood of idle and trickling
// connections under a small descriptor limit, request framing that never
// grows memory, and the graceful drain on SIGTERM. Each test starts its own
// gateway (and fake Space) as child processes on 127.0.0.1 and stops them by
// PID.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "support/fake_space.hpp"
#include "support/local_http_server.hpp"
#include "support/raw_client.hpp"

extern char** environ;

namespace tavrin::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using base::UniqueFd;

// Every wait gives up after this, so a faulty gateway fails its test instead
// of hanging the suite.
constexpr auto kPatience = 30s;

using testsupport::RawClient;

// A client whose every read gives up after patience.
RawClient connectTo(int port, std::chrono::milliseconds patience = kPatience) {
  testsupport::RawClientOptions o;
  o.patience = patience;
  return RawClient(static_cast<uint16_t>(port), o);
}

std::string chatRequest(bool stream) {
  std::string body = std::string(R"({"stream":)") + (stream ? "true" : "false") +
                     R"(,"messages":[{"role":"user","content":"hi"}]})";
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kHealth = "GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

// tavrin as a child process, its standard error collected on a thread.
class Gateway {
 public:
  // Starts tavrin on a free port against space; descriptorLimit > 0 sets the
  // child's RLIMIT_NOFILE (the child's alone). Waits until /healthz answers.
  Gateway(const std::string& space, uint64_t descriptorLimit = 0,
          std::vector<std::string> extraArgs = {})
      : port_(testsupport::UnusedPort()) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
    UniqueFd readEnd(pipefd[0]), writeEnd(pipefd[1]);
    std::vector<std::string> args = {TAVRIN_BIN, "-port", std::to_string(port_), "-endpoint",
                                     space};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (entry.find("PROXY=") != std::string::npos || entry.find("proxy=") != std::string::npos)
        continue;  // the machine's proxy must not leak in
      envStore.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (descriptorLimit > 0) {
        rlimit r{descriptorLimit, descriptorLimit};
        ::setrlimit(RLIMIT_NOFILE, &r);
      }
      ::dup2(writeEnd.get(), STDERR_FILENO);
      ::execve(TAVRIN_BIN, argv.data(), envp.data());
      ::_exit(127);
    }
    writeEnd.reset();
    reader_ = std::thread([this, fd = std::move(readEnd)] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<size_t>(n));
      }
    });
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline && !Healthy()) std::this_thread::sleep_for(20ms);
  }

  ~Gateway() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  bool Healthy() {
    RawClient c = connectTo(port_, 5s);
    if (!c.Connected() || !c.Send(kHealth)) return false;
    return c.ReadAll().starts_with("HTTP/1.1 200 OK");
  }

  // The exit status (128 + signal for a signal), or -1 when the process
  // has not ended by the deadline.
  int Wait(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::string Stderr() {
    std::lock_guard lock(mu_);
    return err_;
  }

  // The process's resident memory and its peak, in KiB (from /proc).
  std::pair<long, long> Memory() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    long rss = 0, hwm = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
      if (line.starts_with("VmHWM:")) hwm = std::stol(line.substr(6));
    }
    return {rss, hwm};
  }

 private:
  int port_;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::string err_;
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsupport::FakeSpace::Start();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    space_ = std::make_unique<testsupport::FakeSpace>(std::move(s).value());
  }
  std::unique_ptr<testsupport::FakeSpace> space_;
};

TEST_F(LifecycleTest, SigtermLetsThreeStreamsFinishThenExitsZero) {
  ASSERT_TRUE(space_->Script(R"({"pieces":["a","b","c","d","e"],"delayMs":300})").ok());
  Gateway gw(space_->BaseUrl());
  ASSERT_TRUE(gw.Healthy()) << gw.Stderr();

  // SIGHUP does not end the process.
  gw.Signal(SIGHUP);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(gw.Healthy()) << gw.Stderr();

  std::vector<RawClient> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(connectTo(gw.Port()));
    ASSERT_TRUE(streams.back().Send(chatRequest(true)));
  }
  for (auto& s : streams) ASSERT_TRUE(s.WaitFor("\"content\":\"a\""));

  gw.Signal(SIGTERM);
  // The listener closes at once: a new client is refused, not left waiting.
  const auto refusedBy = Clock::now() + 5s;
  while (connectTo(gw.Port()).Connected() && Clock::now() < refusedBy) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(connectTo(gw.Port()).Connected()) << "still accepting after SIGTERM";

  for (auto& stream : streams) {
    std::string all = stream.ReadAll();
    EXPECT_NE(all.find("\"content\":\"e\""), std::string::npos) << all;
    EXPECT_NE(all.find("data: [DONE]\n\n"), std::string::npos) << all;
    EXPECT_TRUE(all.ends_with("\r\n0\r\n\r\n")) << all;  // the chunked body ended properly
  }
  EXPECT_EQ(gw.Wait(Clock::now() + kPatience), 0) << gw.Stderr();
  EXPECT_NE(gw.Stderr().find("Received SIGHUP: ignored"), std::string::npos) << gw.Stderr();
  EXPECT_NE(gw.Stderr().find("Drained: every request finished"), std::string::npos) << gw.Stderr();
}

TEST_F(LifecycleTest, ASecondSignalEndsTheDrainAtOnce) {
  ASSERT_TRUE(space_->Script(R"({"pieces":["a","b"],"stallAfter":1})").ok());
  Gateway gw(space_->BaseUrl());
  ASSERT_TRUE(gw.Healthy()) << gw.Stderr();
  RawClient stream = connectTo(gw.Port());
  ASSERT_TRUE(stream.Send(chatRequest(true)));
  ASSERT_TRUE(stream.WaitFor("\"content\":\"a\""));
  gw.Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gw.Wait(Clock::now() + 100ms), -1) << "the drain waits for the stream";
  gw.Signal(SIGINT);
  EXPECT_EQ(gw.Wait(Clock::now() + 5s), 128 + SIGINT) << gw.Stderr();
}

TEST_F(LifecycleTest, TheDrainDeadlineEndsWhatIsLeftWithExitZero) {
  ASSERT_TRUE(space_->Script(R"({"pieces":["a","b"],"stallAfter":1})").ok());
  Gateway gw(space_->BaseUrl(), 0, {"-drain-timeout", "1"});
  ASSERT_TRUE(gw.Healthy()) << gw.Stderr();
  RawClient stream = connectTo(gw.Port());
  ASSERT_TRUE(stream.Send(chatRequest(true)));
  ASSERT_TRUE(stream.WaitFor("\"content\":\"a\""));
  const auto start = Clock::now();
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(Clock::now() + kPatience), 0) << gw.Stderr();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_NE(gw.Stderr().find("Drain deadline passed with 1 connection(s) still open"),
            std::string::npos)
      << gw.Stderr();
}

// 2,000 connections that send nothing or trickle their headers, against a
// gateway allowed 1,024 descriptors: a well-behaved client is still served
// within a second, over and over.
TEST_F(LifecycleTest, AFloodOfIdleAndTricklingConnectionsLeavesRoomForOthers) {
  constexpr int kFlood = 2000;
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < kFlood + 200) GTEST_SKIP() << "this process may not open " << kFlood;
  // The test's own client sockets need room (this process only).
  rlimit raised{std::min<rlim_t>(own.rlim_max, 8192), own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  struct restore {
    rlimit r;
    ~restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } back{own};

  Gateway gw(space_->BaseUrl(), 1024);
  ASSERT_TRUE(gw.Healthy()) << gw.Stderr();
  {
    // One chat first: what is set up once (the tokenizer, read at start on a
    // thread of its own) is no part of what the flood costs.
    RawClient warm = connectTo(gw.Port());
    ASSERT_TRUE(warm.Send(chatRequest(false)));
    ASSERT_TRUE(warm.ReadAll().starts_with("HTTP/1.1 200 OK"));
  }

  std::vector<RawClient> flood;
  for (int i = 0; i < kFlood; ++i) {
    RawClient c = connectTo(gw.Port());
    if (!c.Connected()) continue;
    // Half of them start a request and trickle it on; half send nothing.
    if (i % 2 == 0) c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n");
    ::fcntl(c.Fd(), F_SETFL, O_NONBLOCK);
    flood.push_back(std::move(c));
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (size_t i = 0; i < flood.size() && !stop; i += 2) {
        [[maybe_unused]] ssize_t n = ::send(flood[i].Fd(), "X: 1\r\n", 6, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  struct stopper {
    std::atomic<bool>& s;
    std::thread& t;
    ~stopper() {
      s = true;
      t.join();
    }
  } stopTrickle{stop, trickle};

  auto slowest = Clock::duration::zero();
  std::string rounds;
  for (int round = 0; round < 15; ++round) {
    const auto start = Clock::now();
    RawClient c = connectTo(gw.Port(), round == 0 ? std::chrono::milliseconds(kPatience) : 5s);
    ASSERT_TRUE(c.Connected()) << "round " << round;
    ASSERT_TRUE(c.Send(round % 3 == 2 ? chatRequest(false) : kHealth));
    std::string answer = c.ReadAll();
    const auto took = Clock::now() - start;
    slowest = std::max(slowest, took);
    rounds +=
        " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << "round " << round << ": " << answer;
    // The first client also waits while the gateway takes the flood's own
    // connections from the listen queue (starting a thread for each of the
    // first few hundred: slow under the sanitizers); from then on every one
    // is served within a second while the flood holds on.
    if (round > 0) {
      EXPECT_LT(took, 1s) << "round " << round;
    }
    std::this_thread::sleep_for(100ms);
  }
  size_t answered503 = 0, closed = 0, open = 0;
  for (auto& c : flood) {
    char buf[512];
    ssize_t n = ::recv(c.Fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 503")) {
      ++answered503;
    } else if (n == 0 || (n < 0 && errno != EAGAIN)) {
      ++closed;
    } else {
      ++open;
    }
  }
  std::printf(
      "flood of %zu: %zu answered 503, %zu closed to make room, %zu still open; "
      "well-behaved answers took (ms):%s\n",
      flood.size(), answered503, closed, open, rounds.c_str());
  EXPECT_LE(open, 1024u);
  EXPECT_TRUE(gw.Healthy()) << gw.Stderr();
}

// A chunk-size line or a trailer section that never ends is refused once it
// passes the header limit; the gateway's memory does not follow it.
TEST_F(LifecycleTest, EndlessChunkLinesAndTrailersAreBoundedInMemory) {
  Gateway gw(space_->BaseUrl());
  ASSERT_TRUE(gw.Healthy()) << gw.Stderr();
  {
    // One chat first: what is set up once (the tokenizer, read at start on a
    // thread of its own) is no part of what the endless lines cost.
    RawClient warm = connectTo(gw.Port());
    ASSERT_TRUE(warm.Send(chatRequest(false)));
    ASSERT_TRUE(warm.ReadAll().starts_with("HTTP/1.1 200 OK"));
  }
  const long before = gw.Memory().second;
  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;
    char fill;
  } cases[] = {
      {"chunk extension", "4;e=", 'a'},
      {"chunk-size digits", "", '0'},
      {"trailers", "0\r\nT: ", 'v'},
  };
  for (const auto& c : cases) {
    RawClient conn = connectTo(gw.Port());
    ASSERT_TRUE(conn.Send(head + c.start));
    const std::string block(1 << 20, c.fill);
    size_t sent = 0;
    // Up to 64 MiB, or until the gateway answers and stops reading.
    while (sent < (64u << 20) && conn.Send(block)) {
      sent += block.size();
      pollfd p{conn.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;
    }
    std::string answer = conn.ReadAll();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400") || answer.starts_with("HTTP/1.1 431"))
        << c.name << ": " << answer.substr(0, 80);
    // What was sent beyond the header limit sits in the sockets' buffers,
    // which the system sizes; the gateway stopped reading long before the end.
    EXPECT_LT(sent, 32u << 20) << c.name << ": the gateway read on and on";
  }
  const long after = gw.Memory().second;
  std::printf("peak resident memory: %ld KiB before, %ld KiB after (+%ld KiB)\n", before, after,
              after - before);
#if defined(__SANITIZE_THREAD__)
  constexpr long kAllowedKiB = 4 * 16 * 1024;  // TSan shadows every byte, its fibers' stacks too
#else
  constexpr long kAllowedKiB = 16 * 1024;
#endif
  EXPECT_LT(after - before, kAllowedKiB) << "KiB";
  EXPECT_TRUE(gw.Healthy());
}

}  // namespace
}  // namespace tavrin::gateway
