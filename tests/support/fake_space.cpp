#include "support/fake_space.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#ifndef TAVRIN_FAKE_SPACE_JS
#error "TAVRIN_FAKE_SPACE_JS must name tests/support/fake_space.js"
#endif
#ifndef TAVRIN_NODE_EXECUTABLE
#define TAVRIN_NODE_EXECUTABLE "node"
#endif

namespace tavrin::testsupport {
namespace {

// Node starts in well under a second; a loaded CI machine gets ample slack.
constexpr int kStartTimeoutMs = 20000;
// Control calls are answered at once; the bound only keeps a wedged fake
// Space from hanging the test.
constexpr long kControlTimeoutMs = 10000;
// How long a SIGTERM gets before SIGKILL: node exits on SIGTERM at once.
constexpr auto kStopGrace = std::chrono::seconds(5);

Error errnoError(const char* what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

// Reads the child's first line ("listening PORT\n") within the start timeout.
Result<std::string> readFirstLine(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("fake space did not start in time");
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("poll");
    if (n == 0) continue;
    char buf[256];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errnoError("read");
    if (got == 0) return Error("fake space exited before listening: got \"" + line + "\"");
    line.append(buf, static_cast<size_t>(got));
  }
  return line.substr(0, line.find('\n'));
}

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<FakeSpace> FakeSpace::Start(const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args = {TAVRIN_NODE_EXECUTABLE, TAVRIN_FAKE_SPACE_JS, "--port", "0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe2");
  platform::UniqueFd readEnd(fds[0]);
  platform::UniqueFd writeEnd(fds[1]);

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return errnoError("fork");
  if (pid == 0) {
    // Only async-signal-safe calls until exec: the test process has threads.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // dies with a crashed test process
    if (::getppid() != parent) ::_exit(127);
    if (::dup2(writeEnd.get(), STDOUT_FILENO) < 0) ::_exit(127);
    ::close_range(3, ~0U, 0);  // the test's own sockets stay out of the child
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  writeEnd.reset();

  FakeSpace space(pid, std::move(readEnd), 0);
  Result<std::string> line = readFirstLine(space.out_.get());
  if (!line.ok()) return Error::Wrap("starting " TAVRIN_FAKE_SPACE_JS, std::move(line).error());
  std::string_view text = *line;
  constexpr std::string_view kPrefix = "listening ";
  int port = 0;
  if (text.substr(0, kPrefix.size()) != kPrefix ||
      std::from_chars(text.data() + kPrefix.size(), text.data() + text.size(), port).ec !=
          std::errc() ||
      port <= 0) {
    return Error("fake space: unexpected first line \"" + *line + "\"");
  }
  space.port_ = port;
  return space;
}

FakeSpace::FakeSpace(FakeSpace&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), out_(std::move(o.out_)), port_(o.port_) {}

FakeSpace& FakeSpace::operator=(FakeSpace&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = std::exchange(o.pid_, -1);
    out_ = std::move(o.out_);
    port_ = o.port_;
  }
  return *this;
}

FakeSpace::~FakeSpace() { stop(); }

void FakeSpace::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::string FakeSpace::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

Result<std::string> FakeSpace::control(const char* method, std::string_view path,
                                       std::string_view body) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error("curl_easy_init failed");
  std::string url = BaseUrl() + std::string(path);
  std::string payload(body);
  std::string reply;
  std::unique_ptr<curl_slist, CurlDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // never through a proxy from the environment
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kControlTimeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  if (std::string_view(method) == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }
  std::string context = std::string("fake space ") + method + " " + std::string(path);
  if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
    return Error::Wrap(context, Error(curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return Error::Wrap(context, Error("HTTP status " + std::to_string(status) + ": " + reply));
  }
  return reply;
}

Status FakeSpace::Script(std::string_view scriptJson) {
  Result<std::string> r = control("POST", "/__script", scriptJson);
  if (!r.ok()) return std::move(r).error();
  return Status::Ok();
}

Result<std::string> FakeSpace::Requests() { return control("GET", "/__requests", ""); }

Status FakeSpace::Reset() {
  Result<std::string> r = control("POST", "/__reset", "");
  if (!r.ok()) return std::move(r).error();
  return Status::Ok();
}

}  // namespace tavrin::testsupport
