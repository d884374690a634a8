// A real Prometheus (Debian's prometheus package) scraping a real tavrin:
// both run as child processes on 127.0.0.1 (free ports, a temporary storage
// directory, a 1 s scrape interval), tavrin answers a few chats through the
// fake Space (a whole one, a streamed one, one whose Space refuses every
// join), and Prometheus's query API must then hold the expected series with
// the expected values. Every wait is bounded; the children are stopped by PID.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "support/fake_space.hpp"
#include "support/raw_client.hpp"

namespace tavrin::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kPatience = 60s;

int freePort() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process whose standard output and error go to a file; killed (and
// reaped) by PID when the object goes.
class Child {
 public:
  Child(std::vector<std::string> args, fs::path log) : log_(std::move(log)) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string Output() const { return readFile(log_); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out.push_back(ch);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// The value of a PromQL query that gives one series (or a scalar sum), as
// Prometheus answers it right now; nothing when it gives none.
std::optional<double> query(int port, const std::string& promql) {
  auto a = testsupport::Exchange(
      static_cast<uint16_t>(port),
      testsupport::RawRequest("GET", "/api/v1/query?query=" + percentEncode(promql)));
  if (a.status != 200) return std::nullopt;
  boost::system::error_code ec;
  auto doc = boost::json::parse(a.body, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const auto* result = doc.as_object().at("data").as_object().if_contains("result");
  if (result == nullptr || !result->is_array() || result->as_array().size() != 1) {
    return std::nullopt;
  }
  const auto& v = result->as_array()[0].as_object().at("value").as_array();
  return std::strtod(v[1].as_string().c_str(), nullptr);
}

TEST(PrometheusTest, APrometheusScrapesTheExpectedSeriesAfterAFewChats) {
  ASSERT_EQ(std::system("command -v prometheus >/dev/null"), 0)
      << "prometheus is not installed: run scripts/install-deps.sh";
  const fs::path dir = fs::temp_directory_path() / ("tavrin-prom-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};

  auto space = testsupport::FakeSpace::Start();
  ASSERT_TRUE(space.ok()) << space.error().Message();
  ASSERT_TRUE(
      space->Script(R"({"pieces":["Hel","lo"],"byMessage":{"fail":{"joinStatus":503}}})").ok());

  const int port = freePort();
  Child gateway({TAVRIN_BIN, "-port", std::to_string(port), "-endpoint", space->BaseUrl(),
                 "-metrics-addr", "127.0.0.1:0"},
                dir / "tavrin.log");
  // The metrics port, from the gateway's start-up line.
  int metricsPort = 0;
  const std::regex serving("Serving metrics on 127\\.0\\.0\\.1:([0-9]+)/metrics");
  for (auto deadline = Clock::now() + kPatience; Clock::now() < deadline && metricsPort == 0;) {
    std::smatch m;
    std::string out = gateway.Output();
    if (std::regex_search(out, m, serving)) {
      metricsPort = std::stoi(m[1]);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_NE(metricsPort, 0) << gateway.Output();

  const int promPort = freePort();
  std::ofstream(dir / "prometheus.yml")
      << "global:\n  scrape_interval: 1s\n"
      << "scrape_configs:\n  - job_name: tavrin\n"
      << "    static_configs:\n      - targets: ['127.0.0.1:" << metricsPort << "']\n";
  Child prometheus({"prometheus", "--config.file=" + (dir / "prometheus.yml").string(),
                    "--storage.tsdb.path=" + (dir / "data").string(),
                    "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                   dir / "prometheus.log");

  auto chat = [&](std::string_view message, bool stream) {
    std::string body = std::string(R"({"stream":)") + (stream ? "true" : "false") +
                       R"(,"messages":[{"role":"user","content":")" + std::string(message) +
                       "\"}]}";
    return testsupport::Exchange(static_cast<uint16_t>(port),
                                 testsupport::RawRequest("POST", "/v1/chat/completions", body));
  };
  // The gateway is up once its health line answers.
  for (auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
    if (testsupport::Exchange(static_cast<uint16_t>(port),
                              testsupport::RawRequest("GET", "/healthz"))
            .status == 200)
      break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(chat("hi", false).status, 200) << gateway.Output();
  auto streamed = chat("hi", true);
  EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos) << streamed.body;
  // The Space refuses every join: five attempts (with the 1, 1, 2, 3 s
  // pauses between them), then 502.
  EXPECT_EQ(chat("fail", false).status, 502);

  struct Want {
    std::string promql;
    double value;
  };
  const std::vector<Want> wants = {
      {R"(up{job="tavrin"})", 1},
      {R"(sum(tavrin_http_requests_total{route="/v1/chat/completions",status="200"}))", 2},
      {R"(tavrin_http_requests_total{route="/v1/chat/completions",status="502"})", 1},
      {R"(tavrin_chat_answers_total{finish_reason="stop"})", 2},
      {R"(tavrin_chat_answers_total{finish_reason="error"})", 1},
      {R"(tavrin_upstream_failures_total{kind="http_status"})", 1},
      {R"(tavrin_upstream_retries_total{request="join",cause="status",code="503"})", 4},
      {R"(tavrin_upstream_attempts_total{request="join"})", 7},
      {"tavrin_stream_first_chunk_seconds_count", 1},
      {"tavrin_streams_in_flight", 0},
      {R"(tavrin_build_info{version!=""})", 1},
      {"process_resident_memory_bytes > 0", -1},  // any value: the series is there
      {"process_open_fds > 0", -1},
  };
  // Scrapes come every second; the values settle once one follows the chats.
  std::vector<std::string> missing;
  for (auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
    missing.clear();
    for (const auto& w : wants) {
      auto v = query(promPort, w.promql);
      if (!v || (w.value >= 0 && *v != w.value)) {
        missing.push_back(w.promql + " = " + (v ? std::to_string(*v) : "none"));
      }
    }
    if (missing.empty()) break;
    std::this_thread::sleep_for(500ms);
  }
  std::string all;
  for (const auto& m : missing) all += m + "\n";
  EXPECT_TRUE(missing.empty()) << all << "--- prometheus:\n"
                               << prometheus.Output() << "--- tavrin:\n"
                               << gateway.Output();
}

}  // namespace
}  // namespace tavrin::gateway
