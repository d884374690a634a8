#include "gateway/startup.hpp"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "gateway/body_memory.hpp"
#include "gateway/command_line.hpp"
#include "gateway/endpoints.hpp"
#include "gateway/metrics.hpp"
#include "gateway/metrics_registry.hpp"
#include "gateway/settings.hpp"
#include "http_server/connection_stream.hpp"
#include "http_server/server.hpp"
#include "http_server/server_metrics.hpp"
#include "socks/host_port.hpp"
#include "socks/socks5_url.hpp"
#include "store/open_store.hpp"
#include "store/redis_store.hpp"
#include "upstream/qwen_service.hpp"
#include "upstream/space_api_check.hpp"

namespace tavrin::gateway {
namespace {

std::chrono::milliseconds limitOf(int64_t n) {
  // 0 (or less) means no limit.
  if (n <= 0) return http_server::ConnectionStream::kUnlimited;
  return std::chrono::seconds(std::min<int64_t>(n, int64_t{1} << 31));
}

// Seconds settings (the cooldown, the check interval) are taken up to a
// year: longer means "never" in practice and stays far from overflow.
constexpr int64_t kMaxPause = int64_t{365} * 24 * 3600;

http_server::ServerOptions serverOptions(const Options& o) {
  http_server::ServerOptions so;
  so.timeouts.header = limitOf(o.headerTimeout);
  so.timeouts.body = limitOf(o.bodyTimeout);
  so.timeouts.idle = limitOf(o.keepAliveTimeout);
  so.sendTimeout = limitOf(o.sendTimeout);
  so.maxConnections = o.maxConnections > 0 ? static_cast<size_t>(o.maxConnections) : 0;
  so.bodyBudget = o.maxBodyMemory == kMaxBodyMemoryDerived
                      ? DefaultBodyMemory()
                      : static_cast<uint64_t>(std::max<int64_t>(o.maxBodyMemory, 0)) << 20;
  so.bodyCost = RequestBodyCost;
  so.loopThreads = static_cast<size_t>(std::clamp<int64_t>(o.loopThreads, 0, 1024));
  return so;
}

// The signals that end the process: the first drains, a second one ends it
// at once. SIGHUP (a closed terminal, or a reload by habit) does not end it.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Waits for the stop signals on a thread of its own (every other thread has
// them blocked) and turns the first SIGTERM or SIGINT into a drain.
void watchSignals(http_server::HttpServer* server, int64_t drainSeconds) {
  std::thread([server, drainSeconds] {
    const sigset_t set = stopSignals();
    bool draining = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      const std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
      if (sig == SIGHUP) {
        base::Log("Received SIGHUP: ignored");
        continue;
      }
      if (!draining) {
        draining = true;
        base::Log("Received " + name + ": draining; requests in flight get " +
                  std::to_string(drainSeconds) + "s to finish (a second signal ends at once)");
        server->Drain();
        continue;
      }
      base::Log("Received " + name + " again: exiting at once");
      ::_exit(128 + sig);
    }
  }).detach();
}

// The metrics listener's host and port from -metrics-addr ("host:port",
// "[v6]:port" or ":port" for every address).
Result<std::pair<std::string, int64_t>> metricsAddress(std::string_view addr) {
  auto hp = socks::SplitHostPort(addr);
  if (!hp) return hp.error();
  const std::string& p = hp->port;
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(p) > 65535) {
    return Error("address " + std::string(addr) + ": invalid port");
  }
  return std::make_pair(hp->host, static_cast<int64_t>(std::stoi(p)));
}

// The response store -responses-store names, with its bound, age and times
// from the other -responses-store flags (each at least 1, the cool-off at
// least 0), or nullptr for
// "off"; logs where responses are kept.
Result<std::unique_ptr<store::ResponseStore>> openStore(const Options& o, const base::Env& env,
                                                        store::StoreMetrics* metrics) {
  store::StoreSettings ss;
  ss.where = o.responsesStore;
  ss.limits.maxBytes = static_cast<size_t>(std::clamp<int64_t>(o.responsesStoreMiB, 1, 1 << 20))
                       << 20;
  ss.limits.maxAge = std::chrono::seconds(std::clamp<int64_t>(o.responsesStoreTTL, 1, 1LL << 31));
  ss.redisConnectTimeout =
      std::chrono::milliseconds(std::clamp<int64_t>(o.responsesStoreTimeout, 1, 600000));
  ss.redisCommandTimeout = ss.redisConnectTimeout;
  ss.redisCoolOff =
      std::chrono::milliseconds(std::clamp<int64_t>(o.responsesStoreCoolOff, 0, 3600000));
  ss.redisPassword = env("TAVRIN_REDIS_PASSWORD");
  auto opened = store::OpenResponseStore(ss, metrics);
  if (!opened) return opened;
  if (*opened == nullptr) {
    base::Log("Responses are not stored (-responses-store off)");
  } else if (auto* redis = dynamic_cast<store::RedisStore*>(opened->get())) {
    base::Log("Storing responses in Redis at " + redis->Settings().address.Text() + " for " +
              std::to_string(ss.limits.maxAge.count()) + "s");
    // Only said: a Redis that is down now may be up by the first request.
    if (Status st = redis->Ping(); !st) {
      base::Log("Response store not reachable yet: " + st.error().Message());
    }
  } else {
    base::Log("Storing responses in the process: up to " +
              std::to_string(ss.limits.maxBytes >> 20) + " MiB for " +
              std::to_string(ss.limits.maxAge.count()) + "s each");
  }
  return opened;
}

bool startsWithHttpScheme(std::string_view url) {
  std::string lower = base::ToLower(url.substr(0, 8));
  return base::HasPrefix(lower, "http://") || base::HasPrefix(lower, "https://");
}

// The Qwen service over the configured Spaces; with the tokenizer, its
// usage counts, read at once on a thread of its own: read on first use, it
// would hold that request's loop, and every connection on it, for its 0.2 s.
std::shared_ptr<upstream::QwenService> newService(const Config& cfg, const Options& o,
                                                  const std::string& tokenizerPath,
                                                  bool haveTokenizer) {
  auto service =
      upstream::NewQwenService(cfg.endpoint, cfg.modelFlag, cfg.socksProxy, cfg.thinking,
                               o.upstreamIdle > 0 ? static_cast<size_t>(o.upstreamIdle) : 0);
  if (haveTokenizer) {
    auto usage = std::make_shared<const tokenizer::UsageCounter>(tokenizerPath);
    std::thread([usage] { usage->Count("", ""); }).detach();
    service->usage = std::move(usage);
  }
  std::vector<std::string> spaceList = {cfg.endpoint};
  spaceList.insert(spaceList.end(), cfg.fallbackEndpoints.begin(), cfg.fallbackEndpoints.end());
  service->spaces = std::make_shared<upstream::SpacePool>(
      std::move(spaceList), std::chrono::seconds(std::min<int64_t>(cfg.spaceCooldown, kMaxPause)));
  return service;
}

// The metrics, when the operator asks for them: one registry for every layer,
// served on a listener of its own so that the public port never shows it.
struct MetricsSetup {
  std::unique_ptr<gateway::MetricsRegistry> registry;
  std::shared_ptr<GatewayMetrics> gateway;
  std::optional<http_server::BackgroundServer> server;
};

// Registers every layer's metrics and starts their listener; false (logged)
// when that fails.
bool startMetrics(const Options& o, const Config& cfg, upstream::QwenService& service,
                  http_server::ServerOptions& so, MetricsSetup& m) {
  auto where = metricsAddress(o.metricsAddr);
  if (!where) {
    base::Log("Metrics failed: -metrics-addr: " + where.error().Message());
    return false;
  }
  m.registry = std::make_unique<gateway::MetricsRegistry>(TAVRIN_VERSION);
  m.gateway = std::make_shared<GatewayMetrics>(m.registry->Registry());
  service.metrics =
      std::make_shared<upstream::UpstreamMetrics>(m.registry->Registry(), !cfg.socksProxy.empty());
  service.spaces->AttachMetrics(m.registry->Registry());
  so.metrics = std::make_shared<http_server::ServerMetrics>(m.registry->Registry());
  auto started = http_server::BackgroundServer::Start(where->first, where->second,
                                                      gateway::NewMetricsRouter(*m.registry));
  if (!started) {
    base::Log("Metrics failed: " + started.error().Message());
    return false;
  }
  m.server.emplace(std::move(started).value());
  base::Log("Serving metrics on " + socks::JoinHostPort(where->first, m.server->Port()) +
            "/metrics");
  return true;
}

// The start lines: where tavrin listens and what it calls, and the settings
// that cannot work, named at once while tavrin still starts (the operator
// may be fixing the Space's side); every request then fails with the same
// words.
void logStart(const Config& cfg, const Options& o, const std::string& tokenizerPath,
              bool haveTokenizer) {
  std::string addr = ":";
  addr += std::to_string(cfg.port);
  base::Log("Starting tavrin gateway on " + addr + " -> " + cfg.endpoint);
  if (!cfg.socksProxy.empty()) {
    base::Log("Routing through SOCKS5 proxy: " + RedactProxyURL(cfg.socksProxy));
  }
  if (!cfg.fallbackEndpoints.empty()) {
    std::string list;
    for (const auto& e : cfg.fallbackEndpoints)
      list += (list.empty() ? "" : ", ") + upstream::SpaceLabel(e);
    base::Log("Fallback Spaces, in order: " + list);
  }
  if (!startsWithHttpScheme(cfg.endpoint)) {
    base::Log("Endpoint " + base::Quote(cfg.endpoint) +
              " does not begin with http:// or https://: every chat request will fail");
  }
  if (std::string problem = socks::SOCKS5SchemeProblem(cfg.socksProxy); !problem.empty()) {
    base::Log(std::string("Proxy setting (") +
              (o.socksProxy.empty() ? "from the environment" : "-socks") + "): " + problem +
              "; every upstream request will fail");
  }
  if (!haveTokenizer) {
    base::Log("No tokenizer at " + tokenizerPath +
              " (scripts/fetch-tokenizer.sh fetches it): usage counts are 0");
  }
}

// After Serve has returned for a drain: waits up to the drain timeout for
// the requests still being served, then ends the process.
[[noreturn]] void finishDrain(http_server::HttpServer& server, int64_t drainTimeout) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(drainTimeout, 0));
  if (server.WaitConnections(deadline)) {
    base::Log("Drained: every request finished; exiting");
    // Without destroying the server: the signal watcher holds it and may
    // still be inside Drain (it sets the flag that ended Serve, then wakes).
    std::fflush(stderr);
    ::_exit(0);
  }
  base::Log("Drain deadline passed with " + std::to_string(server.OpenConnections()) +
            " connection(s) still open; exiting");
  // Their handlers may still wait on the Space; the process ends without
  // waiting for them.
  std::fflush(stderr);
  ::_exit(0);
}

// Serves until a signal's drain or a failure ends serving; the process ends
// there, so this never returns.
[[noreturn]] void serveToTheEnd(http_server::HttpServer& server, const http_server::Router& mux,
                                std::optional<upstream::SpaceApiChecker>& apiChecker,
                                int64_t drainTimeout) {
  watchSignals(&server, std::max<int64_t>(drainTimeout, 0));
  Status st = server.Serve(mux);
  if (!server.Draining()) {
    if (apiChecker) apiChecker->Stop();
    base::Log("Server failed: " + (st ? std::string("server stopped") : st.error().Message()));
    // End at once, like a fatal log: destroying the server would wait for
    // every request still being served.
    std::exit(1);
  }
  if (apiChecker) apiChecker->Stop();
  finishDrain(server, drainTimeout);
}

}  // namespace

int Run(const std::string& programName, const std::vector<std::string>& args) {
  auto cl = ParseCommandLine(args);
  if (cl.outcome == base::ParseOutcome::kHelp) {
    std::fputs(CommandLineUsage(programName).c_str(), stderr);
    return 0;
  }
  if (cl.outcome == base::ParseOutcome::kError) {
    std::fputs((cl.message + "\n" + CommandLineUsage(programName)).c_str(), stderr);
    return 2;
  }
  // Blocks of 1 MiB and more (a long body, its records, the Space's input
  // list, a long answer) get pages of their own, which go back to the system
  // as the block is freed: otherwise the allocator raises this bound to the
  // largest block freed so far and keeps later ones in its heap, where their
  // pages stay resident once freed unless a malloc_trim walks the whole heap
  // (580 ms on a loop thread for a fragmented 2 GiB heap). Set before any
  // thread starts.
  constexpr int kOwnPagesFrom = 1 << 20;
  mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
  // Before any thread starts, so that all of them inherit the mask and the
  // signal watcher alone receives these.
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const Options& o = cl.options;
  Config config = NewConfig(o);
  if (Status st = LoadAccessKeys(o, config.env, config); !st) {
    base::Log("Access keys failed: " + st.error().Message());
    return 1;
  }
  auto cfg = std::make_shared<const Config>(std::move(config));

  // The tokenizer is read on first use; here only whether its file is there.
  // One named on the command line must be; without one, counts are 0.
  std::string tokenizerPath =
      cfg->tokenizer.empty() ? std::string(kDefaultTokenizerPath) : cfg->tokenizer;
  bool haveTokenizer = std::ifstream(tokenizerPath).is_open();
  if (!haveTokenizer && !cfg->tokenizer.empty()) {
    base::Log("Tokenizer failed: cannot read " + tokenizerPath);
    return 1;
  }

  auto service = newService(*cfg, o, tokenizerPath, haveTokenizer);
  MetricsSetup metrics;
  http_server::ServerOptions so = serverOptions(o);
  if (!o.metricsAddr.empty() && !startMetrics(o, *cfg, *service, so, metrics)) return 1;
  std::shared_ptr<const upstream::QwenService> svc = std::move(service);
  logStart(*cfg, o, tokenizerPath, haveTokenizer);

  // A client that goes away mid-answer must cost a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto server = http_server::HttpServer::Listen("", cfg->port, so);
  if (!server) {
    base::Log("Server failed: " + server.error().Message());
    return 1;
  }
  // The Spaces' API, checked at once (once listening, so that the start
  // lines come first) and then every -api-check-interval seconds on a thread
  // of its own; stopped when the drain begins.
  std::optional<upstream::SpaceApiChecker> apiChecker;
  if (cfg->apiCheckInterval > 0) {
    apiChecker.emplace(svc->client, svc->spaces, cfg->ResolveRequestSettings(nullptr, "", ""),
                       std::chrono::seconds(std::min<int64_t>(cfg->apiCheckInterval, kMaxPause)),
                       [](const std::string& line) { base::Log(line); });
    apiChecker->Start();
  }
  http_server::HttpServer* serving = &*server;
  std::unique_ptr<store::StoreMetrics> storeMetrics;
  if (metrics.registry) {
    storeMetrics = std::make_unique<store::StoreMetrics>(metrics.registry->Registry());
  }
  auto responseStore = openStore(o, cfg->env, storeMetrics.get());
  if (!responseStore) {
    base::Log("Response store failed: " + responseStore.error().Message());
    return 1;
  }
  http_server::Router mux = NewRouter(
      svc, cfg, metrics.gateway, [serving] { return !serving->Draining(); },
      ResponseStoreRef{responseStore->get(), storeMetrics.get()});
  serveToTheEnd(*server, mux, apiChecker, o.drainTimeout);
}

}  // namespace tavrin::gateway
