// Measures the upstream HTTP client alone (and, while there were two,
// compared libcurl's with Beast's in one run) against bench/fast_space: each
// request is the Space's two calls, the join POST and the stream GET read to
// its end, made through the client's Do as QwenService makes them. Engines
// alternate within every round, and each
// figure is printed as the median and range over the rounds.
//
//   client_bench --port N [--rounds 5] [--seconds 2] [--conc 1,64,256] [--hold 200]
//
// Per engine and concurrency: requests/s and the process's CPU time per
// request (user + system, all threads); then, with --hold streams open at
// once (pieces a second apart), the descriptors each open stream costs.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_client/beast_client.hpp"

namespace {

using namespace tavrin;

http_client::ClientHooks sinkTo(http_client::BodySink sink) {
  http_client::ClientHooks hooks;
  hooks.onBody = std::move(sink);
  return hooks;
}
using Clock = std::chrono::steady_clock;

struct Engine {
  const char* name;
  std::function<std::unique_ptr<http_client::HttpClient>()> make;
};

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 3;  // ".", ".." and the directory's own descriptor
}

// One request: join, then the event stream to its end. False on any failure.
bool chatOnce(http_client::HttpClient& client, const std::string& base) {
  std::string join;
  auto j = client.Do({"POST",
                      base + "/gradio_api/call/chat_response",
                      {{"Content-Type", "application/json"}, {"User-Agent", "bench"}},
                      R"({"data":["hi",[],"",null,null,null,null,null,null,null,null,null,null]})"},
                     sinkTo([&](std::string_view p) { join += p; }));
  if (!j || j->status != 200 || j->bodyError) return false;
  size_t at = join.find("\"event_id\":\"");
  if (at == std::string::npos) return false;
  at += 12;
  std::string id = join.substr(at, join.find('"', at) - at);
  size_t bytes = 0;
  auto s = client.Do({"GET", base + "/gradio_api/call/chat_response/" + id, {}, ""},
                     sinkTo([&](std::string_view p) { bytes += p.size(); }));
  return s && s->status == 200 && !s->bodyError && bytes > 0;
}

struct Figure {
  double rps = 0, cpuUs = 0;
  long failed = 0;
};

Figure saturate(http_client::HttpClient& client, const std::string& base, int conc,
                double seconds) {
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  // A short warm-up fills the pool, as a running gateway's would be.
  for (int i = 0; i < std::min(conc, 64); ++i) chatOnce(client, base);
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < conc; ++i) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (chatOnce(client, base)) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;
  Figure f;
  f.rps = static_cast<double>(done) / wall;
  f.cpuUs = done > 0 ? 1e6 * cpu / static_cast<double>(done) : 0;
  f.failed = failed;
  return f;
}

// Descriptors per stream while hold streams are open at once.
double descriptorsPerStream(http_client::HttpClient& client, int port, int hold) {
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/r/4/16/1000/0";
  int before = openFds();
  std::atomic<int> open{0};
  std::atomic<int> peakFds{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < hold; ++i) {
    threads.emplace_back([&] {
      std::string join;
      auto j = client.Do({"POST", base + "/gradio_api/call/chat_response", {}, "{}"},
                         sinkTo([&](std::string_view p) { join += p; }));
      if (!j || j->status != 200) return;
      size_t at = join.find("\"event_id\":\"") + 12;
      std::string id = join.substr(at, join.find('"', at) - at);
      bool counted = false;
      auto s = client.Do({"GET", base + "/gradio_api/call/chat_response/" + id, {}, ""},
                         sinkTo([&](std::string_view) {
                           if (!counted) {
                             counted = true;
                             ++open;
                           }
                         }));
      (void)s;
    });
  }
  // Every stream is open between its first piece (at once) and its last (3 s).
  auto until = Clock::now() + std::chrono::seconds(2);
  while (open < hold && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  peakFds = openFds();
  int opened = open;
  for (auto& t : threads) t.join();
  return opened > 0 ? static_cast<double>(peakFds - before) / opened : 0;
}

std::string span(std::vector<double> v, const char* fmt) {
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, v[v.size() / 2], v.front(), v.back());
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, rounds = 5, hold = 200;
  double seconds = 2;
  std::vector<int> concs{1, 64, 256};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") {
      port = std::atoi(v.c_str());
    } else if (a == "--rounds") {
      rounds = std::atoi(v.c_str());
    } else if (a == "--seconds") {
      seconds = std::atof(v.c_str());
    } else if (a == "--hold") {
      hold = std::atoi(v.c_str());
    } else if (a == "--conc") {
      concs.clear();
      for (size_t p = 0; p < v.size();) {
        size_t q = v.find(',', p);
        concs.push_back(std::atoi(v.substr(p, q - p).c_str()));
        p = q == std::string::npos ? v.size() : q + 1;
      }
    }
  }
  if (port == 0) {
    std::fprintf(stderr,
                 "usage: client_bench --port N [--rounds 5] [--seconds 2] [--conc 1,64,256] "
                 "[--hold 200]\n");
    return 2;
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/r/8/16/0/0";
  std::vector<Engine> engines{
      {"beast", [] { return std::make_unique<http_client::BeastClient>(); }},
  };
  // [engine][conc] -> per-round figures
  std::vector<std::vector<std::vector<Figure>>> figs(
      engines.size(), std::vector<std::vector<Figure>>(concs.size()));
  std::vector<std::vector<double>> fds(engines.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < engines.size(); ++k) {
      // Alternate which engine goes first.
      size_t e = (k + static_cast<size_t>(r)) % engines.size();
      auto client = engines[e].make();
      for (size_t c = 0; c < concs.size(); ++c) {
        figs[e][c].push_back(saturate(*client, base, concs[c], seconds));
      }
      client.reset();
      // A fresh client, so no pooled connection is counted or reused.
      if (hold > 0) fds[e].push_back(descriptorsPerStream(*engines[e].make(), port, hold));
      std::fprintf(stderr, "round %d %s done\n", r + 1, engines[e].name);
    }
  }
  std::printf("upstream client engines, %d rounds of %.1f s, median (min-max)\n", rounds, seconds);
  std::printf("%-8s %6s %28s %28s %8s\n", "engine", "conc", "requests/s", "CPU us/request",
              "failed");
  for (size_t c = 0; c < concs.size(); ++c) {
    std::vector<double> ratios;  // of the second engine to the first, when there are two
    for (int r = 0; engines.size() == 2 && r < rounds; ++r) {
      ratios.push_back(figs[1][c][r].rps / figs[0][c][r].rps);
    }
    for (size_t e = 0; e < engines.size(); ++e) {
      std::vector<double> rps, cpu;
      long failed = 0;
      for (const auto& f : figs[e][c]) {
        rps.push_back(f.rps);
        cpu.push_back(f.cpuUs);
        failed += f.failed;
      }
      std::printf("%-8s %6d %28s %28s %8ld\n", engines[e].name, concs[c],
                  span(rps, "%.0f (%.0f-%.0f)").c_str(), span(cpu, "%.1f (%.1f-%.1f)").c_str(),
                  failed);
    }
    std::printf("%-8s %6d %28s\n", "beast/curl", concs[c],
                span(ratios, "%.2f (%.2f-%.2f)").c_str());
  }
  if (hold > 0) {
    for (size_t e = 0; e < engines.size(); ++e) {
      std::printf("%-8s descriptors per open stream (%d held): %s\n", engines[e].name, hold,
                  span(fds[e], "%.2f (%.2f-%.2f)").c_str());
    }
  }
}
