// The tavrin executable's start: usage, exit codes and start-up log lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "base/fd.hpp"
#include "gateway/command_line.hpp"

extern char** environ;

namespace tavrin::gateway {
namespace {

struct ProcessRun {
  int exitCode = -1;
  std::string err;
};

// Runs tavrin with args and extra environment entries, collecting standard
// error, and kills it if it has not ended after ten seconds.
ProcessRun runTavrin(const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  base::UniqueFd readEnd(pipefd[0]), writeEnd(pipefd[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclose(&fa, readEnd.get());

  std::vector<std::string> argvStore = {TAVRIN_BIN};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // The proxy variables of the machine running the tests must not leak in.
    if (entry.find("PROXY=") != std::string::npos || entry.find("proxy=") != std::string::npos)
      continue;
    envStore.push_back(entry);
  }
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, TAVRIN_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  writeEnd.reset();

  ProcessRun r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{readEnd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n <= 0) break;
    r.err.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A port that is in use for as long as the returned socket lives.
std::pair<base::UniqueFd, int> busyPort() {
  base::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return {std::move(fd), ntohs(addr.sin6_port)};
}

const std::string kStartLine = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Starting tavrin gateway on )";

TEST(Startup, HelpAndCommandLineFaults) {
  ProcessRun help = runTavrin({"-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, CommandLineUsage(TAVRIN_BIN));

  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-thinking=maybe"}, "invalid boolean value \"maybe\" for -thinking: parse error"},
      {{"-model"}, "flag needs an argument: -model"},
  };
  for (const auto& c : cases) {
    ProcessRun r = runTavrin(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.firstLine;
    EXPECT_EQ(r.err, c.firstLine + "\n" + CommandLineUsage(TAVRIN_BIN));
  }
}

TEST(Startup, ListenFailuresComeAfterTheStartLine) {
  auto [holder, port] = busyPort();
  for (const std::string& p : {std::to_string(port), std::string("-1"), std::string("70000")}) {
    ProcessRun r = runTavrin({"-port", p, "-endpoint", "http://127.0.0.1:9"});
    EXPECT_EQ(r.exitCode, 1) << p;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("^" + kStartLine + ":" + p + R"( -> http://127\.0\.0\.1:9\n)" +
                          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Server failed: .+\n$)")))
        << r.err;
  }
}

TEST(Startup, FallbackSpacesAreLoggedWithoutCredentials) {
  auto [holder, port] = busyPort();
  ProcessRun r = runTavrin({"-port", std::to_string(port), "-fallback-endpoints",
                            "https://user:s3cret@a.example/x?k=1,http://b.example"});
  EXPECT_NE(r.err.find("Fallback Spaces, in order: https://a.example/x, http://b.example\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
}

TEST(Startup, ANamedTokenizerMustBeReadable) {
  ProcessRun r = runTavrin({"-port", "0", "-tokenizer", "/nonexistent/tokenizer.json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Tokenizer failed: cannot read )"
                        R"(/nonexistent/tokenizer\.json\n$)")))
      << r.err;
}

TEST(Startup, ProxyIsLoggedWithoutCredentials) {
  auto [holder, port] = busyPort();
  ProcessRun flag = runTavrin({"-port", std::to_string(port), "-socks", "socks5://u:p@127.0.0.1:1",
                               "-proxy", "socks5://user:s3cret@127.0.0.3:1080"});
  EXPECT_NE(flag.err.find("Routing through SOCKS5 proxy: socks5://127.0.0.3:1080\n"),
            std::string::npos)
      << flag.err;
  EXPECT_EQ(flag.err.find("s3cret"), std::string::npos);

  ProcessRun env = runTavrin({"-port", std::to_string(port)},
                             {"SOCKS5_PROXY=socks5://b:x@127.0.0.2:1",
                              "all_proxy=socks5://a:y@127.0.0.4:1", "ALL_PROXY="});
  EXPECT_NE(env.err.find("Routing through SOCKS5 proxy: socks5://127.0.0.4:1\n"), std::string::npos)
      << env.err;

  ProcessRun none = runTavrin({"-port", std::to_string(port)});
  EXPECT_EQ(none.err.find("Routing through"), std::string::npos);
}

// Settings that cannot work get one line each at start, naming what is
// wrong (and nothing of a proxy's credentials); tavrin still goes on to
// listen, here on a busy port, so it ends with the listener's failure.
TEST(Startup, SettingsThatCannotWorkAreNamedAtStart) {
  auto [holder, port] = busyPort();
  const std::string p = std::to_string(port);
  struct Case {
    std::string note;
    std::vector<std::string> args, env;
    std::string line;  // "" when no warning is due
  } cases[] = {
      {"an endpoint without its scheme",
       {"-endpoint", "qwen.hf.space"},
       {},
       "Endpoint \"qwen.hf.space\" does not begin with http:// or https://: every chat request "
       "will fail\n"},
      {"an HTTP proxy from a shell's environment",
       {},
       {"ALL_PROXY=http://u:s3cret@127.0.0.1:3128"},
       "Proxy setting (from the environment): the proxy URL's scheme \"http\" is not socks5 or "
       "socks5h: only a SOCKS5 proxy can be used (write socks5://host:port or "
       "socks5h://host:port); every upstream request will fail\n"},
      {"an HTTPS proxy flag",
       {"-socks", "HTTPS://127.0.0.1:3128"},
       {},
       "Proxy setting (-socks): the proxy URL's scheme \"HTTPS\" is not socks5"},
      {"good settings",
       {"-endpoint", "HTTPS://qwen.hf.space", "-socks", "socks5h://127.0.0.1:1"},
       {},
       ""},
      {"a proxy without a scheme, read as SOCKS5", {"-socks", "127.0.0.1:1080"}, {}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-port", p};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessRun r = runTavrin(args, c.env);
    EXPECT_EQ(r.exitCode, 1) << c.note;  // listening failed, after the start lines
    EXPECT_NE(r.err.find("Server failed"), std::string::npos) << c.note << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << c.note;
    if (c.line.empty()) {
      EXPECT_EQ(r.err.find("will fail"), std::string::npos) << c.note << r.err;
    } else {
      EXPECT_NE(r.err.find(c.line), std::string::npos) << c.note << r.err;
    }
  }
}

}  // namespace
}  // namespace tavrin::gateway
